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
#include "qlibc_number.h"
#include "qlibc_path.h"
#include "base/held_dir.h"
#include "base/file_copy.h"
#include "base/durable.h"
#include "base/log.h"
#include "qlibc_entry.h"
#include "boot/replace_set_internal.h"

namespace updtreplace {

namespace {

std::string Beside(const std::string &target, const char *szSuffix)
{
    const qlibc::PathParts parts = qlibc::SplitPath(target);
    return parts.dir + "/." + parts.base + szSuffix;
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

std::string TempOf(const std::string &target) { return Beside(target, ".tmp"); }
std::string OldOf(const std::string &target) { return Beside(target, ".old"); }

UPDTJournal JournalOf(const UPDTReplacePlace &place)
{
    const qlibc::PathParts parts = qlibc::SplitPath(place.record);
    return UPDTJournal(parts.dir, "boot-files", parts.base, parts.base + ".done");
}

UPDTJournalLines RecordLines(const Record &r)
{
    UPDTJournalLines lines;
    if (!r.saveDir.empty())
        lines.push_back({"saved", {r.saveDir, std::to_string(r.saveIno)}});
    for (const Entry &e : r.entries) {
        switch (e.keep) {
        case Keep::None:
            lines.push_back({"none", {e.target}});
            break;
        case Keep::Beside:
            lines.push_back({"beside", {e.target}});
            break;
        case Keep::Volume:
            lines.push_back({"volume", {e.target, e.saved}});
            break;
        }
    }
    return lines;
}

bool RecordFromLines(const UPDTJournalLines &lines, const UPDTReplacePlace &place, Record &out)
{
    out = Record();
    for (const UPDTJournalLine &l : lines) {
        const std::vector<std::string> &f = l.fields;
        if (l.word == "saved" && f.size() == 2 && out.saveDir.empty() && out.entries.empty()) {
            // Only a directory of the name this place uses, whatever volume
            // the run that wrote it was given, found again by its inode.
            if (f[0].size() < 2 || f[0][0] != '/' || !Clean(f[0], 1) ||
                qlibc::SplitPath(f[0]).base != qlibc::SplitPath(place.saveDir).base)
                return false;
            const qlibc::Number ino = qlibc::ParseNumber(f[1], {});
            if (!ino.ok() || ino.magnitude == 0) return false;
            out.saveIno = static_cast<ino_t>(ino.magnitude);
            out.saveDir = f[0];
            continue;
        }
        Entry e;
        if (f.empty() || !Below(f[0], place.root)) return false;
        e.target = f[0];
        if (l.word == "none" && f.size() == 1) {
            e.keep = Keep::None;
        } else if (l.word == "beside" && f.size() == 1) {
            e.keep = Keep::Beside;
        } else if (l.word == "volume" && f.size() == 2 && !out.saveDir.empty() && Below(f[1], out.saveDir) &&
                   f[1].find('/', out.saveDir.size() + 1) == std::string::npos) {
            e.keep = Keep::Volume;
            e.saved = f[1];
        } else {
            return false;
        }
        out.entries.push_back(e);
    }
    return true;
}

bool SameBytes(const char *szPath, const char *szOther, int otherFd)
{
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    qlibc::UniqueFd opened(otherFd < 0 && szOther ? open(szOther, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    const int other = otherFd >= 0 ? otherFd : opened.get();
    struct stat st;
    if (!fd || other < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::vector<char> a(64 << 10), b(64 << 10);
    for (off_t at = 0;;) {
        ssize_t n = qlibc::ReadFull(fd.get(), a.data(), a.size());
        ssize_t m = pread(other, b.data(), b.size(), at);
        // A short read of the other file is read on, as ReadFull would.
        while (m > 0 && m < n) {
            ssize_t more = pread(other, b.data() + m, b.size() - static_cast<size_t>(m), at + m);
            if (more <= 0) break;
            m += more;
        }
        if (n < 0 || m != n || memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) return false;
        if (n == 0) return true;
        at += n;
    }
}

bool CopyBytes(int fromFd, const char *szTo, mode_t mode, bool bOverwrite)
{
    struct stat st;
    if (fromFd < 0 || fstat(fromFd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    qlibc::UniqueFd out = bOverwrite
                              ? qlibc::UniqueFd(open(szTo, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
                              : qlibc::UniqueFd(QLIBCFileCreateNew(szTo, mode & 07777));
    bool bDone = out && fstat(out.get(), &st) == 0 && S_ISREG(st.st_mode) && QLIBCEntryIsOwn(&st);
    // The mode exactly, whatever the umask.
    bDone = bDone && UPDTFileCopyFd(fromFd, out.get()) && fchmod(out.get(), mode & 07777) == 0;
    if (out && close(out.release()) != 0) bDone = false;
    if (!bDone && !bOverwrite) unlink(szTo);
    return bDone;
}

int SaveDirFind(const Record &r)
{
    if (r.saveDir.empty()) return -1;
    return UPDTHeldDirFind(r.saveDir.c_str(), UPDTHeldDirInode(r.saveIno));
}

void SyncPartitionOf(const std::string &target) { UPDTSyncFs(qlibc::SplitPath(target).dir.c_str()); }

namespace {

// An old file saved on the volume, back at its target: over the temporary
// file when there is one (the blocks it holds are the room the old file
// takes back), else in a new one once what stands at the target is gone.
// The saved copy is read through the held save directory only.
bool PutBackSaved(const Entry &e, int saveFd)
{
    const std::string temp = TempOf(e.target);
    const std::string name = qlibc::SplitPath(e.saved).base;
    struct stat st, at;
    // A saved copy is believed only when it is ours.
    qlibc::UniqueFd saved(UPDTHeldDirIsOwn(saveFd) ? UPDTHeldFileOpen(saveFd, name.c_str(), &st) : -1);
    if (!saved) return false;
    if (SameBytes(e.target.c_str(), nullptr, saved.get())) {
        // Never moved: the target is the old file.
        return QLIBCEntryRemove(temp.c_str()) == 0;
    }
    if (lstat(temp.c_str(), &at) == 0 && S_ISREG(at.st_mode) && QLIBCEntryIsOwn(&at)) {
        if (!CopyBytes(saved.get(), temp.c_str(), st.st_mode, true)) return false;
    } else if (QLIBCEntryRemove(temp.c_str()) != 0 || QLIBCEntryRemove(e.target.c_str()) != 0 ||
               !CopyBytes(saved.get(), temp.c_str(), st.st_mode, false)) {
        return false;
    }
    return rename(temp.c_str(), e.target.c_str()) == 0;
}

}  // namespace

bool PutBack(const Record &r, size_t count, int saveFd)
{
    bool bBack = true;
    for (size_t i = count; i-- > 0;) {
        const Entry &e = r.entries[i];
        const std::string temp = TempOf(e.target);
        switch (e.keep) {
        case Keep::None:
            bBack = QLIBCEntryRemove(temp.c_str()) == 0 && QLIBCEntryRemove(e.target.c_str()) == 0 && bBack;
            break;
        case Keep::Beside: {
            QLIBCEntryRemove(temp.c_str());
            const std::string old = OldOf(e.target);
            struct stat st;
            if (lstat(old.c_str(), &st) != 0) break;  // never moved: the target is the old file
            // One step: the name never goes missing. (Where the second name
            // was made and the new file had not come yet, both names are the
            // old file: the rename leaves them, and the finish removes ".old".)
            if (rename(old.c_str(), e.target.c_str()) != 0 &&
                (QLIBCEntryRemove(e.target.c_str()) != 0 || rename(old.c_str(), e.target.c_str()) != 0)) {
                UPDT_LOG(LOG_ERR, "%s:%d cannot put back %s [%m]", e.target.c_str());
                bBack = false;
            }
            break;
        }
        case Keep::Volume:
            if (!PutBackSaved(e, saveFd)) {
                UPDT_LOG(LOG_ERR, "%s:%d cannot put back %s from %s", e.target.c_str(), e.saved.c_str());
                bBack = false;
            }
            break;
        }
    }
    if (count > 0) SyncPartitionOf(r.entries[0].target);
    return bBack;
}

void Finish(const Record &r, int saveFd)
{
    for (const Entry &e : r.entries) {
        QLIBCEntryRemove(TempOf(e.target).c_str());
        if (e.keep == Keep::Beside) QLIBCEntryRemove(OldOf(e.target).c_str());
    }
    if (!r.entries.empty()) SyncPartitionOf(r.entries[0].target);
    if (saveFd >= 0) UPDTHeldDirRemove(saveFd, r.saveDir.c_str());
}

}  // namespace updtreplace

using namespace updtreplace;

bool UPDTReplaceSettleAt(const UPDTReplacePlace &place)
{
    const UPDTJournal journal = JournalOf(place);
    // A set that was in: only its leftovers go.
    auto finish = [&](const UPDTJournalLines *pLines) {
        Record r;
        if (pLines && RecordFromLines(*pLines, place, r)) Finish(r, qlibc::UniqueFd(SaveDirFind(r)).get());
        return journal.Remove(UPDTJournalFile::Committed);
    };
    auto undo = [&](const UPDTJournalLines *pLines) {
        Record r;
        // Nothing of a record that is not ours, or not one we write, is acted on.
        if (!pLines || !RecordFromLines(*pLines, place, r)) {
            UPDT_LOG(LOG_ERR, "%s:%d %s is not a record of ours, removed", place.record.c_str());
            return true;
        }
        const qlibc::UniqueFd saveFd(SaveDirFind(r));
        if (!PutBack(r, r.entries.size(), saveFd.get())) {
            UPDT_LOG(LOG_ERR, "%s:%d cannot undo the replacement recorded in %s", place.record.c_str());
            return false;
        }
        Finish(r, saveFd.get());
        UPDT_LOG(LOG_ERR, "%s:%d replacement recorded in %s undone", place.record.c_str());
        return true;
    };
    return journal.Settle(undo, finish) == 0;
}
