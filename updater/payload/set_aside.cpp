#include "payload/set_aside.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "qlibc_fd.h"
#include "qlibc_proc.h"
#include "base/durable.h"
#include "base/log.h"
#include "base/entries.h"

namespace {

constexpr const char *kHeader = "kovaupdate set-aside record";
constexpr const char *kRecord = "record";
constexpr const char *kOld = "old";
constexpr const char *kNew = "new";
// A record is a few hundred bytes; anything far larger is none of ours.
constexpr off_t kMaxRecordBytes = 1 << 20;

const char *StateWord(UPDTAsideRecord::State s)
{
    return s == UPDTAsideRecord::Committed ? "committed" : s == UPDTAsideRecord::Undoing ? "undoing" : "staging";
}

const char *KindWord(UPDTAsideLine::Kind k)
{
    switch (k) {
    case UPDTAsideLine::Aside: return "aside";
    case UPDTAsideLine::Moved: return "moved";
    case UPDTAsideLine::Made: return "made";
    case UPDTAsideLine::Kept: return "kept";
    }
    return "?";
}

// A path may hold blanks and line feeds: it is kept as hexadecimal.
std::string Hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool Unhex(const std::string &hex, std::string *pOut)
{
    if (hex.size() % 2) return false;
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    *pOut = out;
    return true;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool SameEntry(const std::string &path, dev_t dev, ino_t ino)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A move back into a patch directory, never over an entry there: a rename,
// or "/bin/mv" where the two lie on different file systems.
bool MoveBack(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EXDEV && QLIBCExec("/bin/mv", "-T", from.c_str(), to.c_str(), nullptr) == 0) return true;
    UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", from.c_str(), to.c_str());
    return false;
}

}  // namespace

bool UPDTPatchDirIdGet(const std::string &path, UPDTPatchDirId *pId)
{
    struct stat st, version;
    if (!pId || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    UPDTPatchDirId id;
    // Absolute: the run changes directories while the record is in use.
    char *szReal = realpath(path.c_str(), nullptr);
    if (!szReal) return false;
    id.path = szReal;
    free(szReal);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    if (lstat((path + "/VERSION").c_str(), &version) == 0) {
        id.versionDev = version.st_dev;
        id.versionIno = version.st_ino;
        id.versionSize = version.st_size;
        id.versionMtime = static_cast<long long>(version.st_mtim.tv_sec) * 1000000000LL + version.st_mtim.tv_nsec;
    }
    *pId = id;
    return true;
}

bool UPDTPatchDirIdSame(const UPDTPatchDirId &a, const UPDTPatchDirId &b)
{
    return !a.path.empty() && a.path == b.path && a.dev == b.dev && a.ino == b.ino && a.versionDev == b.versionDev &&
           a.versionIno == b.versionIno && a.versionSize == b.versionSize && a.versionMtime == b.versionMtime;
}

std::string UPDTAsideRecordText(const UPDTAsideRecord &r)
{
    std::ostringstream out;
    out << kHeader << "\n" << "state " << StateWord(r.state) << "\n";
    if (!r.patch.path.empty())
        out << "patch " << r.patch.dev << " " << r.patch.ino << " " << r.patch.versionDev << " " << r.patch.versionIno
            << " " << r.patch.versionSize << " " << r.patch.versionMtime << " " << Hex(r.patch.path) << "\n";
    if (r.bMadeDir) out << "madedir\n";
    for (const auto &l : r.lines) {
        out << "line " << KindWord(l.kind) << " " << l.name;
        if (l.kind != UPDTAsideLine::Aside) out << " " << (l.source.empty() ? "-" : l.source);
        if (l.kind == UPDTAsideLine::Moved) out << " " << l.dev << " " << l.ino;
        out << "\n";
    }
    for (const auto &p : r.prev) out << "prev " << p << "\n";
    out << "end\n";
    return out.str();
}

bool UPDTAsideRecordParse(const std::string &text, UPDTAsideRecord *pRecord)
{
    if (!pRecord) return false;
    UPDTAsideRecord r;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    bool bState = false, bEnd = false;
    while (!bEnd && std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "prev") {
            r.prev.push_back(line.size() > 5 ? line.substr(5) : "");
            continue;
        }
        if (word == "end") {
            bEnd = true;
        } else if (word == "state") {
            words >> word;
            if (word == "staging") r.state = UPDTAsideRecord::Staging;
            else if (word == "undoing") r.state = UPDTAsideRecord::Undoing;
            else if (word == "committed") r.state = UPDTAsideRecord::Committed;
            else return false;
            bState = true;
        } else if (word == "madedir") {
            r.bMadeDir = true;
        } else if (word == "patch") {
            std::string hex;
            unsigned long long dev = 0, ino = 0, vdev = 0, vino = 0;
            long long vsize = 0, vmtime = 0;
            if (!(words >> dev >> ino >> vdev >> vino >> vsize >> vmtime >> hex) || !Unhex(hex, &r.patch.path) ||
                r.patch.path.empty())
                return false;
            r.patch.dev = static_cast<dev_t>(dev);
            r.patch.ino = static_cast<ino_t>(ino);
            r.patch.versionDev = static_cast<dev_t>(vdev);
            r.patch.versionIno = static_cast<ino_t>(vino);
            r.patch.versionSize = static_cast<off_t>(vsize);
            r.patch.versionMtime = vmtime;
        } else if (word == "line") {
            UPDTAsideLine l{};
            std::string kind;
            if (!(words >> kind >> l.name)) return false;
            if (kind == "aside") l.kind = UPDTAsideLine::Aside;
            else if (kind == "moved") l.kind = UPDTAsideLine::Moved;
            else if (kind == "made") l.kind = UPDTAsideLine::Made;
            else if (kind == "kept") l.kind = UPDTAsideLine::Kept;
            else return false;
            if (l.kind != UPDTAsideLine::Aside && !(words >> l.source)) return false;
            if (l.source == "-") l.source.clear();
            if (l.kind == UPDTAsideLine::Moved) {
                unsigned long long dev = 0, ino = 0;
                if (!(words >> dev >> ino)) return false;
                l.dev = static_cast<dev_t>(dev);
                l.ino = static_cast<ino_t>(ino);
            }
            // Names are entries of one directory, never a path.
            if (l.name.empty() || l.name.find('/') != std::string::npos || l.name == "." || l.name == "..")
                return false;
            r.lines.push_back(l);
        } else {
            return false;
        }
        if (words >> word) return false;  // nothing may follow a line's fields
    }
    if (!bState || !bEnd) return false;
    *pRecord = r;
    return true;
}

UPDTAside::UPDTAside(std::string dir, std::string aside, std::span<const UPDTAsideName> names, bool bKeepRecord)
    : dir_(std::move(dir)), aside_(std::move(aside)), names_(names.begin(), names.end()), bKeepRecord_(bKeepRecord)
{
}

std::string UPDTAside::RecordPath() const { return aside_ + "/" + kRecord; }
// Old("") and Work("") name the directories themselves.
std::string UPDTAside::Old(const std::string &name) const
{
    return aside_ + "/" + kOld + (name.empty() ? "" : "/" + name);
}
std::string UPDTAside::Work(const char *szName) const
{
    return aside_ + "/" + kNew + (szName && *szName ? std::string("/") + szName : "");
}

bool UPDTAside::Write(const UPDTAsideRecord &r) const
{
    if (UPDTFileWriteDurable(RecordPath().c_str(), UPDTAsideRecordText(r), 0600)) return true;
    UPDT_LOG(LOG_ERR, "%s:%d Failed to write the record %s [%m]", RecordPath().c_str());
    return false;
}

bool UPDTAside::Read(UPDTAsideRecord *pRecord) const
{
    const std::string path = RecordPath();
    qlibc::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !UPDTEntryIsOwn(st) ||
        st.st_size > kMaxRecordBytes)
        return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = pread(fd.get(), text.data(), text.size(), 0);
    if (n != static_cast<ssize_t>(text.size())) return false;
    return UPDTAsideRecordParse(text, pRecord);
}

int UPDTAside::Settle()
{
    struct stat st;
    if (lstat(aside_.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    UPDTAsideRecord r;
    // Not made by a run of ours, or made and left before anything was
    // recorded: nothing to undo, only a name to clear.
    if (!S_ISDIR(st.st_mode) || !UPDTEntryIsOwn(st) || !Read(&r)) return UPDTPlantedRemove(aside_.c_str());
    if (r.state == UPDTAsideRecord::Committed) {
        Finish(r);
    } else {
        UPDT_LOG(LOG_ERR, "%s:%d undo the unfinished run found at %s", aside_.c_str());
        Undo(r);
    }
    return Exists(aside_ + "/" + kOld) || Exists(aside_ + "/" + kNew) ? -1 : 0;
}

void UPDTAside::Finish(const UPDTAsideRecord &)
{
    if (!bKeepRecord_) {
        UPDTPlantedRemove(aside_.c_str());
        return;
    }
    UPDTPlantedRemove(Old("").c_str());
    UPDTPlantedRemove(Work("").c_str());
}

void UPDTAside::Undo(UPDTAsideRecord r)
{
    if (r.state == UPDTAsideRecord::Staging) {
        // What the run moved out of its patch directory goes back there,
        // when that is still the same directory and holds nothing of the
        // name; wherever else it is, it goes.
        UPDTPatchDirId now;
        const bool bSameDir = UPDTPatchDirIdGet(r.patch.path, &now) && UPDTPatchDirIdSame(now, r.patch);
        for (const auto &l : r.lines) {
            if (l.kind != UPDTAsideLine::Moved) continue;
            for (const std::string &at : {dir_ + "/" + l.name, Work(l.name.c_str())}) {
                if (!SameEntry(at, l.dev, l.ino)) continue;
                const std::string home = r.patch.path + "/" + l.source;
                if (!bSameDir || l.source.empty() || Exists(home) || !MoveBack(at, home)) UPDTPlantedRemove(at.c_str());
                break;
            }
        }
        // The run's own work at the names; a name whose earlier entry never
        // reached the aside directory still holds that entry.
        for (const auto &l : r.lines) {
            bool bOurs = l.kind == UPDTAsideLine::Moved || l.kind == UPDTAsideLine::Made ||
                         (l.kind == UPDTAsideLine::Aside && Exists(Old(l.name)));
            if (bOurs) UPDTPlantedRemove((dir_ + "/" + l.name).c_str());
        }
        UPDTPlantedRemove(Work("").c_str());
        // From here on only what was set aside is put back: a run killed
        // meanwhile must never take a restored entry for this run's work.
        r.state = UPDTAsideRecord::Undoing;
        r.lines.erase(std::remove_if(r.lines.begin(), r.lines.end(),
                                     [](const UPDTAsideLine &l) { return l.kind != UPDTAsideLine::Aside; }),
                      r.lines.end());
        if (!Write(r)) return;
    }
    for (const auto &l : r.lines)
        if (l.kind == UPDTAsideLine::Aside && Exists(Old(l.name)))
            UPDTEntryPublish(Old(l.name).c_str(), (dir_ + "/" + l.name).c_str());

    // The record of the run before, or none, as before this run.
    UPDTAsideRecord prev;
    std::string prevText;
    for (const auto &p : r.prev) prevText += p + "\n";
    if (!r.prev.empty() && UPDTAsideRecordParse(prevText, &prev) && Write(prev)) {
        UPDTPlantedRemove(Old("").c_str());
        UPDTPlantedRemove(Work("").c_str());
    } else {
        UPDTPlantedRemove(aside_.c_str());
    }
    // Only an empty one: it held nothing before the run.
    if (r.bMadeDir) rmdir(dir_.c_str());
}

int UPDTAside::Begin(const UPDTPatchDirId &patch, bool bMakeDir)
{
    held_ = false;
    if (Settle() != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to settle %s", aside_.c_str());
        return -1;
    }
    struct stat st;
    const bool bMadeDir = lstat(dir_.c_str(), &st) != 0 && errno == ENOENT && bMakeDir && mkdir(dir_.c_str(), 0755) == 0;
    if (lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        UPDT_LOG(LOG_ERR, "%s:%d %s is not a directory", dir_.c_str());
        return -1;
    }

    UPDTAsideRecord prev;
    const bool bPrev = Read(&prev);
    record_ = {};
    keptFrom_.clear();
    record_.patch = patch;
    record_.bMadeDir = bMadeDir;
    if (bPrev) {
        std::istringstream in(UPDTAsideRecordText(prev));
        for (std::string line; std::getline(in, line);) record_.prev.push_back(line);
    }
    const bool bSamePatch = bPrev && UPDTPatchDirIdSame(prev.patch, patch);
    // Staged by this patch directory before and no longer in it: the same
    // patch run again keeps what its first run moved out. The names of one
    // part (the archive and its checksum file) are kept together or not at
    // all, so a kept archive never lacks the line that describes it.
    auto earlier = [&](const UPDTAsideName &n) -> const UPDTAsideLine * {
        if (!bSamePatch || !n.szSource) return nullptr;
        for (const auto &l : prev.lines)
            if (l.kind != UPDTAsideLine::Aside && l.name == n.szName && l.source == n.szSource) return &l;
        return nullptr;
    };
    auto keeps = [&](const char *szSource) {
        if (!szSource || access((patch.path + "/" + szSource).c_str(), F_OK) == 0) return false;
        bool bAny = false;
        for (const UPDTAsideName &n : names_) {
            if (!n.szSource || strcmp(n.szSource, szSource) != 0 || !earlier(n)) continue;
            if (!UPDTPlantedIsOwn((dir_ + "/" + n.szName).c_str())) return false;
            bAny = true;
        }
        return bAny;
    };
    std::vector<std::string> replaced;
    for (const UPDTAsideName &n : names_) {
        const UPDTAsideLine *pKept = earlier(n);
        if (pKept && keeps(n.szSource)) {
            record_.lines.push_back({UPDTAsideLine::Kept, n.szName, n.szSource, 0, 0});
            keptFrom_.push_back(*pKept);
            continue;
        }
        replaced.push_back(n.szName);
        if (UPDTPlantedIsOwn((dir_ + "/" + n.szName).c_str()))
            record_.lines.push_back({UPDTAsideLine::Aside, n.szName, "", 0, 0});
    }

    // Ours since the settling, or made now: another user may have put a
    // directory of theirs at the name meanwhile, which is never written in.
    if (!UPDTPlantedIsOwn(aside_.c_str()) && UPDTDirCreateOwn(aside_.c_str(), 0700) != 0) return -1;
    if (!Write(record_)) {
        if (!bPrev) UPDTPlantedRemove(aside_.c_str());
        if (bMadeDir) rmdir(dir_.c_str());
        return -1;
    }
    held_ = true;
    bool bDone = mkdir(Old("").c_str(), 0700) == 0 && mkdir(Work("").c_str(), 0700) == 0;
    if (!bDone) UPDT_LOG(LOG_ERR, "%s:%d mkdir under %s fail [%m]", aside_.c_str());
    for (size_t i = 0; bDone && i < replaced.size(); ++i) {
        const std::string path = dir_ + "/" + replaced[i];
        if (!Exists(path)) continue;
        auto l = std::find_if(record_.lines.begin(), record_.lines.end(), [&](const UPDTAsideLine &l) {
            return l.kind == UPDTAsideLine::Aside && l.name == replaced[i];
        });
        // Anything not of our own kind is never kept, moved into or written
        // through: it goes.
        if (l == record_.lines.end()) {
            bDone = UPDTPlantedRemove(path.c_str()) == 0;
        } else if (rename(path.c_str(), Old(replaced[i]).c_str()) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", path.c_str(), Old(replaced[i]).c_str());
            bDone = false;
        }
    }
    if (!bDone) {
        Restore();
        return -1;
    }
    return 0;
}

bool UPDTAside::Kept(const char *szName) const
{
    return std::any_of(record_.lines.begin(), record_.lines.end(),
                       [&](const UPDTAsideLine &l) { return l.kind == UPDTAsideLine::Kept && l.name == szName; });
}

bool UPDTAside::Note(UPDTAsideLine line)
{
    if (!held_) return false;
    record_.lines.push_back(std::move(line));
    if (Write(record_)) return true;
    record_.lines.pop_back();
    return false;
}

bool UPDTAside::NoteMoved(const char *szName, const char *szSource)
{
    struct stat st;
    const std::string source = record_.patch.path + "/" + szSource;
    if (lstat(source.c_str(), &st) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to stat %s, err=%m", source.c_str());
        return false;
    }
    return Note({UPDTAsideLine::Moved, szName, szSource, st.st_dev, st.st_ino});
}

bool UPDTAside::NoteMade(const char *szName, const char *szSource)
{
    return Note({UPDTAsideLine::Made, szName, szSource ? szSource : "", 0, 0});
}

bool UPDTAside::Publish(const char *szName) const
{
    return UPDTEntryPublish(Work(szName).c_str(), (dir_ + "/" + szName).c_str()) == 0;
}

bool UPDTAside::Commit()
{
    if (!held_) return false;
    UPDTAsideRecord done;
    done.state = UPDTAsideRecord::Committed;
    done.patch = record_.patch;
    // A name kept from the earlier run is recorded as that run had it: what
    // this patch directory staged, however many runs ago.
    for (const auto &l : record_.lines)
        if (l.kind == UPDTAsideLine::Moved || l.kind == UPDTAsideLine::Made) done.lines.push_back(l);
    done.lines.insert(done.lines.end(), keptFrom_.begin(), keptFrom_.end());
    // In the order of the names, so a record tells the same whichever run
    // staged which name.
    auto rank = [&](const UPDTAsideLine &l) {
        return std::find_if(names_.begin(), names_.end(), [&](const UPDTAsideName &n) { return l.name == n.szName; }) -
               names_.begin();
    };
    std::stable_sort(done.lines.begin(), done.lines.end(),
                     [&](const UPDTAsideLine &a, const UPDTAsideLine &b) { return rank(a) < rank(b); });
    return Write(done);
}

void UPDTAside::Drop()
{
    if (!held_) return;
    held_ = false;
    Finish(record_);
}

void UPDTAside::Restore()
{
    if (!held_) return;
    held_ = false;
    UPDTAsideRecord r;
    if (Read(&r))
        Undo(r);
    else
        UPDT_LOG(LOG_ERR, "%s:%d Failed to read the record %s", RecordPath().c_str());
}
