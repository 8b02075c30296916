// The record of a set of boot files being replaced, and the settling of one
// that a killed run left: the old files put back, or, once the set was in,
// only its leftovers removed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_fd.h"
#include "base/durable.h"
#include "base/log.h"
#include "base/entries.h"
#include "boot/replace_set_internal.h"

namespace updtreplace {

namespace {

constexpr size_t kRecordLimit = 64 << 10;

std::string Beside(const std::string &target, const char *szSuffix)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return dir + "." + target.substr(slash == std::string::npos ? 0 : slash + 1) + szSuffix;
}

std::string BaseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool Clean(const std::string &path, size_t at)
{
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

bool Below(const std::string &path, const std::string &dir)
{
    return !dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/' && Clean(path, dir.size() + 1);
}

namespace {

std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return out;
        at = tab + 1;
    }
}

bool ReadSmallOwnFile(const char *szPath, std::string &out)
{
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !UPDTEntryIsOwn(st) ||
        static_cast<size_t>(st.st_size) > kRecordLimit)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > kRecordLimit) return false;
    }
}

// Up to cb bytes, fewer only at the end of the file; -1 on a read error.
ssize_t ReadFull(int fd, char *buf, size_t cb)
{
    size_t got = 0;
    while (got < cb) {
        ssize_t n = read(fd, buf + got, cb - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool RemoveAndSync(const std::string &path)
{
    bool bGone = UPDTPlantedRemove(path.c_str()) == 0;
    UPDTSyncParent(path.c_str());
    return bGone;
}

}  // namespace

std::string TempOf(const std::string &target) { return Beside(target, ".tmp"); }
std::string OldOf(const std::string &target) { return Beside(target, ".old"); }
std::string DoneOf(const std::string &record) { return record + ".done"; }

std::string RecordText(const Record &r)
{
    std::string text;
    if (!r.saveDir.empty()) text += "saved\t" + r.saveDir + "\n";
    for (const Entry &e : r.entries) {
        switch (e.keep) {
        case Keep::None:
            text += "none\t" + e.target + "\n";
            break;
        case Keep::Beside:
            text += "beside\t" + e.target + "\n";
            break;
        case Keep::Volume:
            text += "volume\t" + e.target + "\t" + e.saved + "\n";
            break;
        }
    }
    return text;
}

bool RecordRead(const char *szPath, const UPDTReplacePlace &place, Record &out)
{
    std::string text;
    if (!ReadSmallOwnFile(szPath, text) || text.empty() || text.back() != '\n') return false;
    out = Record();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::vector<std::string> f = Fields(text.substr(at, end - at));
        at = end + 1;
        if (f[0] == "saved" && f.size() == 2 && out.saveDir.empty() && out.entries.empty()) {
            // Only a directory of the name this place uses, whatever volume
            // the run that wrote it was given.
            if (f[1].size() < 2 || f[1][0] != '/' || !Clean(f[1], 1) || BaseName(f[1]) != BaseName(place.saveDir))
                return false;
            out.saveDir = f[1];
            continue;
        }
        Entry e;
        if (f.size() < 2 || !Below(f[1], place.root)) return false;
        e.target = f[1];
        if (f[0] == "none" && f.size() == 2) {
            e.keep = Keep::None;
        } else if (f[0] == "beside" && f.size() == 2) {
            e.keep = Keep::Beside;
        } else if (f[0] == "volume" && f.size() == 3 && !out.saveDir.empty() && Below(f[2], out.saveDir) &&
                   f[2].find('/', out.saveDir.size() + 1) == std::string::npos) {
            e.keep = Keep::Volume;
            e.saved = f[2];
        } else {
            return false;
        }
        out.entries.push_back(e);
    }
    return true;
}

bool SameBytes(const char *szPath, const char *szOther)
{
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    qlibc::UniqueFd other(open(szOther, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || !other || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::vector<char> a(64 << 10), b(64 << 10);
    for (;;) {
        ssize_t n = ReadFull(fd.get(), a.data(), a.size());
        ssize_t m = ReadFull(other.get(), b.data(), b.size());
        if (n < 0 || m != n || memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) return false;
        if (n == 0) return true;
    }
}

bool CopyBytes(const char *szFrom, const char *szTo, mode_t mode, bool bOverwrite)
{
    qlibc::UniqueFd in(open(szFrom, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    qlibc::UniqueFd out = bOverwrite
                              ? qlibc::UniqueFd(open(szTo, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
                              : UPDTFileCreateNew(szTo, mode & 07777);
    bool bDone = out && fstat(out.get(), &st) == 0 && S_ISREG(st.st_mode) && UPDTEntryIsOwn(st);
    char buf[64 << 10];
    while (bDone) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bDone = n == 0;
            break;
        }
        bDone = qlibc::WriteAll(out.get(), buf, static_cast<size_t>(n));
    }
    // The mode exactly, whatever the umask.
    bDone = bDone && fchmod(out.get(), mode & 07777) == 0 && fsync(out.get()) == 0;
    if (out && close(out.release()) != 0) bDone = false;
    if (!bDone && !bOverwrite) unlink(szTo);
    return bDone;
}

namespace {

// An old file saved on the volume, back at its target: over the temporary
// file when there is one (the blocks it holds are the room the old file
// takes back), else in a new one once what stands at the target is gone.
bool PutBackSaved(const Entry &e)
{
    const std::string temp = TempOf(e.target);
    const std::string dir = e.saved.substr(0, e.saved.rfind('/'));
    struct stat st, at;
    // A saved copy is believed only when it and its directory are ours.
    if (!UPDTPlantedIsOwn(dir.c_str()) || lstat(e.saved.c_str(), &st) != 0 || !UPDTEntryIsOwn(st) ||
        !S_ISREG(st.st_mode))
        return false;
    if (SameBytes(e.target.c_str(), e.saved.c_str())) {
        // Never moved: the target is the old file.
        return UPDTPlantedRemove(temp.c_str()) == 0;
    }
    if (lstat(temp.c_str(), &at) == 0 && S_ISREG(at.st_mode) && UPDTEntryIsOwn(at)) {
        if (!CopyBytes(e.saved.c_str(), temp.c_str(), st.st_mode, true)) return false;
    } else if (UPDTPlantedRemove(temp.c_str()) != 0 || UPDTPlantedRemove(e.target.c_str()) != 0 ||
               !CopyBytes(e.saved.c_str(), temp.c_str(), st.st_mode, false)) {
        return false;
    }
    return rename(temp.c_str(), e.target.c_str()) == 0;
}

}  // namespace

bool PutBack(const Record &r, size_t count)
{
    bool bBack = true;
    for (size_t i = count; i-- > 0;) {
        const Entry &e = r.entries[i];
        const std::string temp = TempOf(e.target);
        switch (e.keep) {
        case Keep::None:
            bBack = UPDTPlantedRemove(temp.c_str()) == 0 && UPDTPlantedRemove(e.target.c_str()) == 0 && bBack;
            break;
        case Keep::Beside: {
            UPDTPlantedRemove(temp.c_str());
            const std::string old = OldOf(e.target);
            struct stat st;
            if (lstat(old.c_str(), &st) != 0) break;  // never moved: the target is the old file
            if (rename(old.c_str(), e.target.c_str()) != 0 &&
                (UPDTPlantedRemove(e.target.c_str()) != 0 || rename(old.c_str(), e.target.c_str()) != 0)) {
                UPDT_LOG(LOG_ERR, "%s:%d cannot put back %s [%m]", e.target.c_str());
                bBack = false;
            }
            break;
        }
        case Keep::Volume:
            if (!PutBackSaved(e)) {
                UPDT_LOG(LOG_ERR, "%s:%d cannot put back %s from %s", e.target.c_str(), e.saved.c_str());
                bBack = false;
            }
            break;
        }
        UPDTSyncParent(e.target.c_str());
    }
    return bBack;
}

void Finish(const Record &r)
{
    for (const Entry &e : r.entries) {
        UPDTPlantedRemove(TempOf(e.target).c_str());
        if (e.keep == Keep::Beside) UPDTPlantedRemove(OldOf(e.target).c_str());
        UPDTSyncParent(e.target.c_str());
    }
    if (!r.saveDir.empty()) RemoveAndSync(r.saveDir);
}

}  // namespace updtreplace

using namespace updtreplace;

bool UPDTReplaceSettleAt(const UPDTReplacePlace &place)
{
    // A write of the record that was killed before its rename.
    UPDTPlantedRemove((place.record + ".new").c_str());

    const std::string done = DoneOf(place.record);
    struct stat st;
    if (lstat(done.c_str(), &st) == 0) {
        Record r;
        if (RecordRead(done.c_str(), place, r)) Finish(r);
        RemoveAndSync(done);
    }
    if (lstat(place.record.c_str(), &st) != 0) return errno == ENOENT;

    Record r;
    if (!RecordRead(place.record.c_str(), place, r)) {
        // Nothing of a record that is not ours, or not one we write, is acted on.
        UPDT_LOG(LOG_ERR, "%s:%d %s is not a record of ours, removed", place.record.c_str());
        return RemoveAndSync(place.record);
    }
    if (!PutBack(r, r.entries.size())) {
        UPDT_LOG(LOG_ERR, "%s:%d cannot undo the replacement recorded in %s", place.record.c_str());
        return false;
    }
    Finish(r);
    UPDT_LOG(LOG_ERR, "%s:%d replacement recorded in %s undone", place.record.c_str());
    return RemoveAndSync(place.record);
}
