#include "qlibc_fd.h"
#include "payload/set_aside.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>

#include "base/held_dir.h"
#include "base/log.h"
#include "base/file_copy.h"
#include "qlibc_entry.h"
#include "qlibc_number.h"
#include "qlibc_path.h"
#include "qlibc_raii.h"

namespace {

constexpr const char *kInProgress = "record.run";
constexpr const char *kCommitted = "record";
constexpr const char *kOld = "old";
constexpr const char *kNew = "new";

const char *KindWord(UPDTAsideLine::Kind k)
{
    switch (k) {
    case UPDTAsideLine::Aside: return "aside";
    case UPDTAsideLine::Moved: return "moved";
    case UPDTAsideLine::Made: return "made";
    case UPDTAsideLine::Kept: return "kept";
    case UPDTAsideLine::Copied: return "copied";
    }
    return "?";
}

bool Staged(UPDTAsideLine::Kind k)
{
    return k == UPDTAsideLine::Moved || k == UPDTAsideLine::Made || k == UPDTAsideLine::Copied;
}

// A number of the record: digits to the end of the field.
template <typename T>
bool Number(const std::string &field, T *pValue)
{
    qlibc::NumberRule rule;
    rule.minus = std::is_signed_v<T>;
    const qlibc::Number n = qlibc::ParseNumber(field, rule);
    if (!n.ok()) return false;
    *pValue = static_cast<T>(n.negative ? -static_cast<int64_t>(n.magnitude) : static_cast<int64_t>(n.magnitude));
    return true;
}

// The identities that follow a line's source for a kind: a copied part's in
// the patch, then the entry's at the name (required for a moved part, known
// for a made or copied one once it is complete).
void AppendIds(std::vector<std::string> &f, UPDTAsideLine::Kind k, const UPDTAsideLine &l)
{
    if (k == UPDTAsideLine::Copied) {
        f.push_back(std::to_string(l.srcDev));
        f.push_back(std::to_string(l.srcIno));
    }
    if (k == UPDTAsideLine::Moved || l.dev != 0 || l.ino != 0) {
        f.push_back(std::to_string(l.dev));
        f.push_back(std::to_string(l.ino));
    }
}

bool ReadIds(const std::vector<std::string> &f, size_t at, UPDTAsideLine::Kind k, UPDTAsideLine *pLine)
{
    if (k == UPDTAsideLine::Copied) {
        if (f.size() < at + 2 || !Number(f[at], &pLine->srcDev) || !Number(f[at + 1], &pLine->srcIno)) return false;
        at += 2;
    }
    if (f.size() == at) return k != UPDTAsideLine::Moved;
    return f.size() == at + 2 && Number(f[at], &pLine->dev) && Number(f[at + 1], &pLine->ino);
}

bool WasWord(const std::string &word, UPDTAsideLine::Kind *pKind)
{
    for (UPDTAsideLine::Kind k : {UPDTAsideLine::Moved, UPDTAsideLine::Made, UPDTAsideLine::Copied})
        if (word == KindWord(k)) return *pKind = k, true;
    return false;
}

bool ExistsAt(int dirFd, const std::string &name)
{
    struct stat st;
    return dirFd >= 0 && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The entry at the name is the one of that identity (an unknown identity is
// none).
bool SameAt(int dirFd, const std::string &name, dev_t dev, ino_t ino)
{
    struct stat st;
    return dirFd >= 0 && (dev != 0 || ino != 0) && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == dev && st.st_ino == ino;
}

// The patch directory of the record, opened, when it is still the same
// directory holding the same unpacked patch; -1 otherwise.
int PatchDirOpen(const UPDTPatchDirId &id)
{
    if (id.path.empty() || id.path[0] != '/') return -1;
    qlibc::UniqueFd fd(open(id.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st, version;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino) return -1;
    UPDTPatchDirId now;
    if (fstatat(fd.get(), "VERSION", &version, AT_SYMLINK_NOFOLLOW) == 0) {
        now.versionDev = version.st_dev;
        now.versionIno = version.st_ino;
        now.versionSize = version.st_size;
        now.versionMtime = static_cast<long long>(version.st_mtim.tv_sec) * 1000000000LL + version.st_mtim.tv_nsec;
    }
    if (now.versionDev != id.versionDev || now.versionIno != id.versionIno || now.versionSize != id.versionSize ||
        now.versionMtime != id.versionMtime)
        return -1;
    return fd.release();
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

UPDTJournalLines UPDTAsideRecordLines(const UPDTAsideRecord &r)
{
    UPDTJournalLines out;
    if (r.state == UPDTAsideRecord::Undoing) out.push_back({"undoing", {}});
    if (!r.run.empty()) out.push_back({"run", {r.run}});
    if (!r.follows.empty()) out.push_back({"follows", {r.follows}});
    if (!r.patch.path.empty())
        out.push_back({"patch",
                       {std::to_string(r.patch.dev), std::to_string(r.patch.ino), std::to_string(r.patch.versionDev),
                        std::to_string(r.patch.versionIno), std::to_string(r.patch.versionSize),
                        std::to_string(r.patch.versionMtime), r.patch.path}});
    if (r.bMadeDir) out.push_back({"madedir", {}});
    for (const auto &l : r.lines) {
        UPDTJournalLine line{KindWord(l.kind), {l.name}};
        if (l.kind != UPDTAsideLine::Aside) line.fields.push_back(l.source);
        if (l.kind == UPDTAsideLine::Kept) {
            line.fields.push_back(KindWord(l.was));
            AppendIds(line.fields, l.was, l);
        } else if (l.kind != UPDTAsideLine::Aside) {
            AppendIds(line.fields, l.kind, l);
        }
        out.push_back(std::move(line));
    }
    return out;
}

bool UPDTAsideRecordFromLines(const UPDTJournalLines &lines, UPDTAsideRecord::State state, UPDTAsideRecord *pRecord)
{
    if (!pRecord) return false;
    UPDTAsideRecord r;
    r.state = state;
    for (const UPDTJournalLine &line : lines) {
        const std::vector<std::string> &f = line.fields;
        if (line.word == "undoing" && f.empty() && state != UPDTAsideRecord::Committed) {
            r.state = UPDTAsideRecord::Undoing;
        } else if (line.word == "run" && f.size() == 1 && !f[0].empty() && r.run.empty() &&
                   f[0].find_first_not_of("0123456789") == std::string::npos) {
            r.run = f[0];
        } else if (line.word == "follows" && f.size() == 1 && f[0].size() > 1 && f[0][0] == '/' && r.follows.empty()) {
            r.follows = f[0];
        } else if (line.word == "madedir" && f.empty()) {
            r.bMadeDir = true;
        } else if (line.word == "patch" && f.size() == 7) {
            if (!Number(f[0], &r.patch.dev) || !Number(f[1], &r.patch.ino) || !Number(f[2], &r.patch.versionDev) ||
                !Number(f[3], &r.patch.versionIno) || !Number(f[4], &r.patch.versionSize) ||
                !Number(f[5], &r.patch.versionMtime) || f[6].empty())
                return false;
            r.patch.path = f[6];
        } else {
            UPDTAsideLine l{};
            if (line.word == "aside" && f.size() == 1) {
                l.kind = UPDTAsideLine::Aside;
            } else if (WasWord(line.word, &l.kind) && f.size() >= 2) {
                if (!ReadIds(f, 2, l.kind, &l)) return false;
            } else if (line.word == "kept" && f.size() >= 3 && WasWord(f[2], &l.was)) {
                l.kind = UPDTAsideLine::Kept;
                if (!ReadIds(f, 3, l.was, &l)) return false;
            } else {
                return false;
            }
            l.name = f[0];
            if (f.size() > 1) l.source = f[1];
            // Names are entries of one directory, never a path.
            if (l.name.empty() || l.name.find('/') != std::string::npos || l.name == "." || l.name == "..")
                return false;
            r.lines.push_back(l);
        }
    }
    *pRecord = r;
    return true;
}

bool UPDTAsideRecordSane(UPDTAsideRecord *pRecord, std::span<const UPDTAsideName> names, const std::string &shown)
{
    bool bSane = true;
    std::vector<UPDTAsideLine> valid;
    std::set<std::string> asideOrKept, staged, kept;
    for (const UPDTAsideLine &l : pRecord->lines) {
        const auto n = std::find_if(names.begin(), names.end(),
                                    [&](const UPDTAsideName &n) { return l.name == n.szName; });
        bool bValid = n != names.end();
        if (bValid && l.kind == UPDTAsideLine::Aside) {
            bValid = l.source.empty() && asideOrKept.insert(l.name).second;
        } else if (bValid) {
            // A part of the patch that this name is staged from, and no
            // other: a source never names anything outside the patch.
            bValid = l.source == (n->szSource ? n->szSource : "");
            if (l.kind == UPDTAsideLine::Kept)
                bValid = bValid && !staged.count(l.name) && asideOrKept.insert(l.name).second && kept.insert(l.name).second;
            else
                bValid = bValid && !kept.count(l.name) && staged.insert(l.name).second;
        }
        if (!bValid) {
            UPDT_LOG(LOG_ERR, "%s:%d the record %s is damaged: \"%s %s\" not acted on", shown.c_str(),
                     KindWord(l.kind), l.name.c_str());
            bSane = false;
            continue;
        }
        valid.push_back(l);
    }
    if (!pRecord->patch.path.empty() && pRecord->patch.path[0] != '/') {
        UPDT_LOG(LOG_ERR, "%s:%d the record %s is damaged: its patch directory %s not acted on", shown.c_str(),
                 pRecord->patch.path.c_str());
        pRecord->patch = {};
        bSane = false;
    }
    pRecord->lines = std::move(valid);
    return bSane;
}

std::string UPDTRunIdMake(void)
{
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec)) ^
            (static_cast<uint64_t>(getpid()) << 40);
    }
    return std::to_string(v);
}

namespace {

// The journal's committed record names the run.
bool CommittedIn(const UPDTJournal &journal, const std::string &runId)
{
    UPDTJournalLines lines;
    UPDTAsideRecord r;
    return !runId.empty() && journal.Read(UPDTJournalFile::Committed, &lines) == UPDTJournalRead::Read &&
           UPDTAsideRecordFromLines(lines, UPDTAsideRecord::Committed, &r) && r.run == runId;
}

}  // namespace

bool UPDTAsideCommittedBy(const std::string &path, const std::string &runId)
{
    return CommittedIn(UPDTJournal(path, "set-aside", kInProgress, kCommitted), runId);
}

UPDTAside::UPDTAside(std::string dir, std::string aside, std::span<const UPDTAsideName> names, bool bKeepRecord)
    : dir_(std::move(dir)), aside_(std::move(aside)), asideName_(qlibc::SplitPath(aside_).base),
      names_(names.begin(), names.end()), bKeepRecord_(bKeepRecord)
{
}

void UPDTAside::Join(std::string runId, std::string follows)
{
    run_ = std::move(runId);
    follows_ = std::move(follows);
}

void UPDTAside::Release()
{
    newFd_.reset();
    oldFd_.reset();
    asideFd_.reset();
    dirFd_.reset();
}

bool UPDTAside::OpenDir()
{
    if (!dirFd_) dirFd_.reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return static_cast<bool>(dirFd_);
}

// The aside directory found at its name, when it is ours; from then on
// reached only through the descriptor, as are "old/" and "new/" in it.
bool UPDTAside::OpenAside()
{
    if (asideFd_) return true;
    if (!OpenDir()) return false;
    asideFd_.reset(UPDTDirOpenOwn(dirFd_.get(), asideName_.c_str()));
    if (!asideFd_) return false;
    oldFd_.reset(UPDTDirOpenOwn(asideFd_.get(), kOld));
    newFd_.reset(UPDTDirOpenOwn(asideFd_.get(), kNew));
    return true;
}

// A new aside directory, made and held before it takes its name, whatever
// another user put at the name meanwhile.
bool UPDTAside::MakeAside()
{
    char szTemp[NAME_MAX + 1];
    qlibc::UniqueFd fd(QLIBCDirCreateTempAt(dirFd_.get(), asideName_.c_str(), 0700, szTemp, sizeof szTemp));
    if (!fd) return false;
    if (QLIBCEntryLandAt(dirFd_.get(), szTemp, dirFd_.get(), asideName_.c_str()) != 0) {
        const int err = errno;
        unlinkat(dirFd_.get(), szTemp, AT_REMOVEDIR);
        errno = err;
        return false;
    }
    asideFd_ = std::move(fd);
    return true;
}

UPDTJournal UPDTAside::Journal()
{
    OpenAside();
    return UPDTJournal(asideFd_.get(), aside_, "set-aside", kInProgress, kCommitted);
}

bool UPDTAside::Write(const UPDTAsideRecord &r)
{
    return Journal().Write(UPDTJournalFile::InProgress, UPDTAsideRecordLines(r));
}

bool UPDTAside::ReadCommitted(UPDTAsideRecord *pRecord)
{
    UPDTJournal journal = Journal();
    UPDTJournalLines lines;
    if (journal.Read(UPDTJournalFile::Committed, &lines) != UPDTJournalRead::Read ||
        !UPDTAsideRecordFromLines(lines, UPDTAsideRecord::Committed, pRecord))
        return false;
    UPDTAsideRecordSane(pRecord, names_, journal.PathOf(UPDTJournalFile::Committed));
    return true;
}

bool UPDTAside::CommittedBy(const std::string &runId) const
{
    if (!asideFd_) return UPDTAsideCommittedBy(aside_, runId);
    return CommittedIn(UPDTJournal(asideFd_.get(), aside_, "set-aside", kInProgress, kCommitted), runId);
}

void UPDTAside::Tidy(bool bMadeDir)
{
    if (asideFd_) {
        newFd_.reset();
        oldFd_.reset();
        UPDTAsideRecord committed;
        const bool bKeep = bKeepRecord_ && ReadCommitted(&committed);
        // What was set aside, the run's own directory and whatever was moved
        // out of the way into the aside directory: each first out of the way
        // under a temporary name, then removed.
        for (const std::string &name : qlibc::DirNames(asideFd_.get())) {
            if ((bKeep && name == kCommitted) || name == kInProgress) continue;
            if (name == kOld || name == kNew)
                QLIBCEntryDiscardAt(asideFd_.get(), name.c_str(), asideFd_.get());
            else
                QLIBCEntryRemoveAt(asideFd_.get(), name.c_str());
        }
        // Nothing left to tell the next run: the directory goes, as it was
        // not there before the first run; from its name only while that
        // still holds it.
        if (!bKeep) {
            struct stat held, at;
            if (dirFd_ && fstat(asideFd_.get(), &held) == 0 &&
                fstatat(dirFd_.get(), asideName_.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == at.st_dev &&
                held.st_ino == at.st_ino)
                unlinkat(dirFd_.get(), asideName_.c_str(), AT_REMOVEDIR);
            asideFd_.reset();
        }
    }
    // Only an empty one: it held nothing before the run that made it.
    if (bMadeDir) {
        dirFd_.reset();
        rmdir(dir_.c_str());
    }
}

int UPDTAside::Settle()
{
    if (!OpenDir()) return errno == ENOENT ? 0 : -1;
    if (!asideFd_) {
        struct stat st;
        if (fstatat(dirFd_.get(), asideName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
        // Not made by a run of ours: nothing to undo, only a name to clear;
        // whatever another user keeps doing there never fails the run.
        if (!OpenAside()) {
            if (errno != EPERM && errno != ELOOP && errno != ENOTDIR && errno != ENOENT) return -1;
            QLIBCEntryRemoveAt(dirFd_.get(), asideName_.c_str());
            return 0;
        }
    }
    const UPDTJournal journal = Journal();
    bool bMadeDir = false;
    // The record this one follows committed the run: it succeeded there.
    auto committedThere = [&](const UPDTAsideRecord &r) {
        if (r.state != UPDTAsideRecord::Staging || r.follows.empty()) return false;
        if (leader_ && r.follows == leader_->AsideDir()) return leader_->CommittedBy(r.run);
        return UPDTAsideCommittedBy(r.follows, r.run);
    };
    auto undo = [&](const UPDTJournalLines *pLines) {
        UPDTAsideRecord r;
        const bool bRecord = pLines && UPDTAsideRecordFromLines(*pLines, UPDTAsideRecord::Staging, &r);
        if (bRecord) UPDTAsideRecordSane(&r, names_, journal.PathOf(UPDTJournalFile::InProgress));
        const bool bForward = bRecord && committedThere(r);
        if (!bForward) UPDT_LOG(LOG_ERR, "%s:%d undo the unfinished run found at %s", aside_.c_str());
        if (!bRecord) {
            // Nothing in it can be believed: an earlier entry waiting aside
            // comes back only where its name is free.
            for (const UPDTAsideName &n : names_)
                if (ExistsAt(oldFd_.get(), n.szName))
                    renameat2(oldFd_.get(), n.szName, dirFd_.get(), n.szName, RENAME_NOREPLACE);
            return true;
        }
        // Finished here too, whichever file system was ahead.
        if (bForward) {
            UPDT_LOG(LOG_ERR, "%s:%d the run committed at %s: finished", r.follows.c_str());
            return FinishForward(journal);
        }
        bMadeDir = r.bMadeDir;
        return Undo(r);
    };
    auto finish = [&](const UPDTJournalLines *pLines) {
        UPDTAsideRecord r;
        if (!pLines || !UPDTAsideRecordFromLines(*pLines, UPDTAsideRecord::Committed, &r))
            journal.Remove(UPDTJournalFile::Committed);
        return Finish();
    };
    const int rc = journal.Settle(undo, finish);
    if (rc == 0) Tidy(bMadeDir);
    return rc == 0 && !(asideFd_ && (ExistsAt(asideFd_.get(), kOld) || ExistsAt(asideFd_.get(), kNew))) ? 0 : -1;
}

bool UPDTAside::FinishForward(const UPDTJournal &journal) { return journal.Commit() && Finish(); }

// The parts a committed run copied out of its patch directory go from it,
// when that is still the same directory and the part the same entry: each
// first under a temporary name, so a run killed meanwhile leaves nothing
// that looks like the part.
void UPDTAside::RemoveCopiedParts(const UPDTAsideRecord &r)
{
    if (std::none_of(r.lines.begin(), r.lines.end(),
                     [](const UPDTAsideLine &l) { return l.kind == UPDTAsideLine::Copied; }))
        return;
    qlibc::UniqueFd patch(PatchDirOpen(r.patch));
    if (!patch) return;
    for (const UPDTAsideLine &l : r.lines) {
        if (l.kind != UPDTAsideLine::Copied) continue;
        char szTemp[NAME_MAX + 1];
        if (SameAt(patch.get(), l.source, l.srcDev, l.srcIno) &&
            QLIBCEntryRenameTempAt(patch.get(), l.source.c_str(), patch.get(), l.source.c_str(), szTemp,
                                   sizeof szTemp) == 0 &&
            QLIBCEntryRemoveAt(patch.get(), szTemp) != 0)
            UPDT_LOG(LOG_ERR, "%s:%d remove %s/%s fail [%m]", r.patch.path.c_str(), szTemp);
        QLIBCTempsRemoveAllAt(patch.get(), l.source.c_str());
    }
}

bool UPDTAside::Finish()
{
    const UPDTJournal journal = Journal();
    UPDTAsideRecord r;
    if (!ReadCommitted(&r)) return journal.Remove(UPDTJournalFile::Committed);
    RemoveCopiedParts(r);
    if (!bKeepRecord_) return journal.Remove(UPDTJournalFile::Committed);
    // The plain form: each name as the run that staged it recorded it, in
    // the order of the names.
    UPDTAsideRecord plain;
    plain.state = UPDTAsideRecord::Committed;
    plain.run = r.run;
    plain.patch = r.patch;
    for (const UPDTAsideName &n : names_) {
        for (UPDTAsideLine l : r.lines) {
            if (l.kind == UPDTAsideLine::Aside || l.name != n.szName) continue;
            if (l.kind == UPDTAsideLine::Kept) l.kind = l.was;
            l.was = UPDTAsideLine::Made;
            plain.lines.push_back(l);
        }
    }
    const UPDTJournalLines lines = UPDTAsideRecordLines(plain);
    UPDTJournalLines now;
    if (journal.Read(UPDTJournalFile::Committed, &now) == UPDTJournalRead::Read &&
        UPDTJournalText("", now) == UPDTJournalText("", lines))
        return true;
    return journal.Write(UPDTJournalFile::Committed, lines);
}

bool UPDTAside::Undo(UPDTAsideRecord r)
{
    if (r.state == UPDTAsideRecord::Staging) {
        // The run's own entries: at the names once published, else still in
        // its own directory. At a name whose earlier entry the run recorded
        // as set aside, the run's entry stands only once that one is in
        // "old/"; at any other name nothing of ours stood before the run.
        // The identity tells it too, should that earlier entry be gone.
        // What the run moved out of its patch directory goes back there, when
        // that is still the same directory and holds nothing of the name;
        // wherever else it is, it goes. A copied part never left the patch.
        qlibc::UniqueFd patch(PatchDirOpen(r.patch));
        auto ours = [&](const UPDTAsideLine &l) {
            const bool bAside = std::any_of(r.lines.begin(), r.lines.end(), [&](const UPDTAsideLine &a) {
                return a.kind == UPDTAsideLine::Aside && a.name == l.name;
            });
            return ExistsAt(dirFd_.get(), l.name) &&
                   (SameAt(dirFd_.get(), l.name, l.dev, l.ino) || !bAside || ExistsAt(oldFd_.get(), l.name));
        };
        for (const auto &l : r.lines) {
            if (!Staged(l.kind)) continue;
            const bool bAtName = ours(l);
            if (l.kind != UPDTAsideLine::Moved) {
                if (bAtName) QLIBCEntryDiscardAt(dirFd_.get(), l.name.c_str(), asideFd_.get());
                continue;
            }
            const int at = bAtName ? dirFd_.get() : SameAt(newFd_.get(), l.name, l.dev, l.ino) ? newFd_.get() : -1;
            if (at < 0) continue;
            const bool bBack = patch && SameAt(at, l.name, l.dev, l.ino);
            if (bBack && renameat2(at, l.name.c_str(), patch.get(), l.source.c_str(), RENAME_NOREPLACE) == 0) continue;
            if (bBack && errno != EEXIST)
                UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", l.name.c_str(), (r.patch.path + "/" + l.source).c_str());
            QLIBCEntryDiscardAt(at, l.name.c_str(), asideFd_.get());
        }
        // The rest of what the run prepared goes with its directory.
        if (newFd_) {
            newFd_.reset();
            QLIBCEntryDiscardAt(asideFd_.get(), kNew, asideFd_.get());
        }
        // From here on only what was set aside is put back: a run killed
        // meanwhile must never take a restored entry for this run's work.
        r.state = UPDTAsideRecord::Undoing;
        r.lines.erase(std::remove_if(r.lines.begin(), r.lines.end(),
                                     [](const UPDTAsideLine &l) { return l.kind != UPDTAsideLine::Aside; }),
                      r.lines.end());
        if (!Write(r)) return false;
    }
    for (const auto &l : r.lines) {
        if (l.kind != UPDTAsideLine::Aside || !ExistsAt(oldFd_.get(), l.name)) continue;
        if (QLIBCEntryLandAt(oldFd_.get(), l.name.c_str(), dirFd_.get(), l.name.c_str()) != 0)
            UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", (aside_ + "/" + kOld + "/" + l.name).c_str(),
                     (dir_ + "/" + l.name).c_str());
    }
    return true;
}

int UPDTAside::Begin(const UPDTPatchDirId &patch, bool bMakeDir)
{
    held_ = false;
    if (Settle() != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to settle %s", aside_.c_str());
        return -1;
    }
    bool bMadeDir = false;
    if (!OpenDir() && errno == ENOENT && bMakeDir && mkdir(dir_.c_str(), 0755) == 0) bMadeDir = OpenDir();
    struct stat st;
    if (!dirFd_ || fstat(dirFd_.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        UPDT_LOG(LOG_ERR, "%s:%d %s is not a directory", dir_.c_str());
        return -1;
    }

    UPDTAsideRecord prev;
    const bool bPrev = OpenAside() && ReadCommitted(&prev);
    record_ = {};
    record_.run = run_;
    record_.follows = follows_;
    record_.patch = patch;
    record_.bMadeDir = bMadeDir;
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
            const UPDTAsideLine *pWas = n.szSource && strcmp(n.szSource, szSource) == 0 ? earlier(n) : nullptr;
            if (!pWas) continue;
            if (!QLIBCEntryIsOwnAt(dirFd_.get(), n.szName)) return false;
            bAny = true;
        }
        return bAny;
    };
    for (const UPDTAsideName &n : names_) {
        const UPDTAsideLine *pWas = earlier(n);
        if (pWas && keeps(n.szSource)) {
            // As the run that staged it recorded it, however many runs ago.
            UPDTAsideLine kept = *pWas;
            kept.was = pWas->kind == UPDTAsideLine::Kept ? pWas->was : pWas->kind;
            kept.kind = UPDTAsideLine::Kept;
            record_.lines.push_back(kept);
            continue;
        }
        if (QLIBCEntryIsOwnAt(dirFd_.get(), n.szName))
            record_.lines.push_back({UPDTAsideLine::Aside, n.szName, "", 0, 0, UPDTAsideLine::Made});
    }

    // Ours since the settling, or made now and held before it takes its
    // name: a directory another user put there meanwhile is never written in.
    if (!asideFd_ && !MakeAside()) {
        UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", aside_.c_str());
        if (bMadeDir) Tidy(true);
        return -1;
    }
    if (!Write(record_)) {
        if (!bPrev) Tidy(bMadeDir);
        return -1;
    }
    held_ = true;
    bool bDone = mkdirat(asideFd_.get(), kOld, 0700) == 0 && mkdirat(asideFd_.get(), kNew, 0700) == 0;
    if (bDone) {
        oldFd_.reset(UPDTDirOpenOwn(asideFd_.get(), kOld));
        newFd_.reset(UPDTDirOpenOwn(asideFd_.get(), kNew));
        bDone = oldFd_ && newFd_;
    }
    if (!bDone) {
        UPDT_LOG(LOG_ERR, "%s:%d mkdir under %s fail [%m]", aside_.c_str());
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

// Written before the step it describes takes effect at a name; a second
// note of the same name's new entry replaces the first.
bool UPDTAside::Note(UPDTAsideLine line)
{
    if (!held_) return false;
    UPDTAsideRecord next = record_;
    next.lines.erase(std::remove_if(next.lines.begin(), next.lines.end(),
                                    [&](const UPDTAsideLine &l) { return Staged(l.kind) && l.name == line.name; }),
                     next.lines.end());
    next.lines.push_back(std::move(line));
    if (!Write(next)) return false;
    record_ = std::move(next);
    return true;
}

int UPDTAside::TakePart(const char *szName, const char *szSource)
{
    if (!held_ || !newFd_) return 1;
    const std::string from = record_.patch.path + "/" + szSource;
    struct stat src, work;
    if (lstat(from.c_str(), &src) != 0 || fstat(newFd_.get(), &work) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to stat %s, err=%m", from.c_str());
        return 1;
    }
    if (src.st_dev == work.st_dev) {
        // Recorded before it leaves the patch directory: a run killed after
        // the move puts it back.
        if (!Note({UPDTAsideLine::Moved, szName, szSource, src.st_dev, src.st_ino, UPDTAsideLine::Made}))
            return 1;
        if (renameat2(AT_FDCWD, from.c_str(), newFd_.get(), szName, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EXDEV) return 1;
    }
    // Another file system: the patch keeps its part until the run has
    // committed, and the run works on a copy of its own, recorded once whole.
    struct stat copy;
    if (!UPDTTreeCopyAt(AT_FDCWD, from.c_str(), newFd_.get(), szName)) {
        UPDT_LOG(LOG_ERR, "%s:%d copy %s to %s fail [%m]", from.c_str(), (dir_ + "/" + szName).c_str());
        return 1;
    }
    if (fstatat(newFd_.get(), szName, &copy, AT_SYMLINK_NOFOLLOW) != 0 ||
        !Note({UPDTAsideLine::Copied, szName, szSource, copy.st_dev, copy.st_ino, UPDTAsideLine::Made, src.st_dev,
               src.st_ino})) {
        QLIBCEntryRemoveAt(newFd_.get(), szName);
        return 1;
    }
    return 0;
}

bool UPDTAside::NoteMade(const char *szName, const char *szSource)
{
    struct stat st;
    if (!held_ || fstatat(newFd_.get(), szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to stat %s, err=%m", (aside_ + "/" + kNew + "/" + szName).c_str());
        return false;
    }
    return Note({UPDTAsideLine::Made, szName, szSource ? szSource : "", st.st_dev, st.st_ino, UPDTAsideLine::Made});
}

bool UPDTAside::Publish(std::vector<std::string> *pUnlanded)
{
    // Found again after a release (another mount of the installed root).
    if (!held_ || !OpenAside() || !oldFd_ || !newFd_) return false;
    bool bSetAside = true;
    for (const UPDTAsideName &n : names_) {
        if (Kept(n.szName)) continue;
        const std::string at = dir_ + "/" + n.szName;
        const bool bAside = std::any_of(record_.lines.begin(), record_.lines.end(), [&](const UPDTAsideLine &l) {
            return l.kind == UPDTAsideLine::Aside && l.name == n.szName;
        });
        struct stat st;
        if (fstatat(dirFd_.get(), n.szName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // The earlier entry waits aside for the end of the run; anything
            // else is never kept, moved into or written through: it goes.
            if (!bAside || !QLIBCEntryIsOwn(&st)) {
                QLIBCEntryDiscardAt(dirFd_.get(), n.szName, asideFd_.get());
            } else if (renameat2(dirFd_.get(), n.szName, oldFd_.get(), n.szName, RENAME_NOREPLACE) != 0) {
                UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", at.c_str(),
                         (aside_ + "/" + kOld + "/" + n.szName).c_str());
                bSetAside = false;
                if (pUnlanded) pUnlanded->push_back(n.szName);
                continue;
            }
        }
        if (!ExistsAt(newFd_.get(), n.szName)) continue;
        if (QLIBCEntryLandAt(newFd_.get(), n.szName, dirFd_.get(), n.szName) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", (aside_ + "/" + kNew + "/" + n.szName).c_str(),
                     at.c_str());
            if (pUnlanded) pUnlanded->push_back(n.szName);
        }
    }
    // The names as they are now, on disk before anything is reported done.
    if (fsync(dirFd_.get()) != 0 || fsync(oldFd_.get()) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to sync %s [%m]", dir_.c_str());
        return false;
    }
    return bSetAside;
}

bool UPDTAside::Commit()
{
    // The record in progress names everything the committed one must tell a
    // later run: what this patch staged, moved, copied, made or kept.
    return held_ && Journal().Commit();
}

void UPDTAside::Drop()
{
    if (!held_) return;
    held_ = false;
    Finish();
    Tidy(false);
}

void UPDTAside::Restore()
{
    if (!held_) return;
    held_ = false;
    const UPDTJournal journal = Journal();
    UPDTJournalLines lines;
    UPDTAsideRecord r;
    if (journal.Read(UPDTJournalFile::InProgress, &lines) != UPDTJournalRead::Read ||
        !UPDTAsideRecordFromLines(lines, UPDTAsideRecord::Staging, &r)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to read the record %s", journal.PathOf(UPDTJournalFile::InProgress).c_str());
        return;
    }
    UPDTAsideRecordSane(&r, names_, journal.PathOf(UPDTJournalFile::InProgress));
    OpenDir();
    if (Undo(r) && journal.Remove(UPDTJournalFile::InProgress)) Tidy(r.bMadeDir);
}
