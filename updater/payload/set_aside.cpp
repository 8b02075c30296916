#include "payload/set_aside.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "qlibc_entry.h"
#include "base/log.h"
#include "qlibc_entry.h"
#include "qlibc_number.h"
#include "qlibc_proc.h"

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
    }
    return "?";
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

}  // namespace

int UPDTEntryMove(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EXDEV) return 1;
    const int rc = QLIBCExec("/bin/mv", "-T", from.c_str(), to.c_str(), nullptr);
    return rc < 0 ? 1 : rc;
}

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
        if (l.kind == UPDTAsideLine::Kept) line.fields.push_back(KindWord(l.was));
        if (l.kind == UPDTAsideLine::Moved || (l.kind == UPDTAsideLine::Kept && l.was == UPDTAsideLine::Moved)) {
            line.fields.push_back(std::to_string(l.dev));
            line.fields.push_back(std::to_string(l.ino));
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
            if (line.word == "aside" && f.size() == 1) l.kind = UPDTAsideLine::Aside;
            else if (line.word == "moved" && f.size() == 4) l.kind = UPDTAsideLine::Moved;
            else if (line.word == "made" && f.size() == 2) l.kind = UPDTAsideLine::Made;
            else if (line.word == "kept" && f.size() == 3 && f[2] == "made") l.kind = UPDTAsideLine::Kept;
            else if (line.word == "kept" && f.size() == 5 && f[2] == "moved") l.kind = UPDTAsideLine::Kept, l.was = UPDTAsideLine::Moved;
            else return false;
            l.name = f[0];
            if (f.size() > 1) l.source = f[1];
            const size_t idAt = l.kind == UPDTAsideLine::Kept ? 3 : 2;
            if ((l.kind == UPDTAsideLine::Moved || l.was == UPDTAsideLine::Moved) &&
                (!Number(f[idAt], &l.dev) || !Number(f[idAt + 1], &l.ino)))
                return false;
            // Names are entries of one directory, never a path.
            if (l.name.empty() || l.name.find('/') != std::string::npos || l.name == "." || l.name == "..")
                return false;
            r.lines.push_back(l);
        }
    }
    *pRecord = r;
    return true;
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

bool UPDTAsideCommittedBy(const std::string &path, const std::string &runId)
{
    const UPDTJournal journal(path, "set-aside", kInProgress, kCommitted);
    UPDTJournalLines lines;
    UPDTAsideRecord r;
    return !runId.empty() && journal.Read(UPDTJournalFile::Committed, &lines) == UPDTJournalRead::Read &&
           UPDTAsideRecordFromLines(lines, UPDTAsideRecord::Committed, &r) && r.run == runId;
}

UPDTAside::UPDTAside(std::string dir, std::string aside, std::span<const UPDTAsideName> names, bool bKeepRecord)
    : dir_(std::move(dir)), aside_(std::move(aside)), names_(names.begin(), names.end()), bKeepRecord_(bKeepRecord)
{
}

void UPDTAside::Join(std::string runId, std::string follows)
{
    run_ = std::move(runId);
    follows_ = std::move(follows);
}

// Old("") and Work("") name the directories themselves.
std::string UPDTAside::Old(const std::string &name) const
{
    return aside_ + "/" + kOld + (name.empty() ? "" : "/" + name);
}
std::string UPDTAside::Work(const char *szName) const
{
    return aside_ + "/" + kNew + (szName && *szName ? std::string("/") + szName : "");
}

UPDTJournal UPDTAside::Journal()
{
    if (!asideFd_) OpenAside();
    return UPDTJournal(asideFd_.get(), aside_, "set-aside", kInProgress, kCommitted);
}

bool UPDTAside::OpenAside()
{
    asideFd_.reset(UPDTDirOpenOwn(AT_FDCWD, aside_.c_str()));
    return static_cast<bool>(asideFd_);
}

bool UPDTAside::Write(const UPDTAsideRecord &r)
{
    return Journal().Write(UPDTJournalFile::InProgress, UPDTAsideRecordLines(r));
}

bool UPDTAside::ReadCommitted(UPDTAsideRecord *pRecord)
{
    UPDTJournalLines lines;
    return Journal().Read(UPDTJournalFile::Committed, &lines) == UPDTJournalRead::Read &&
           UPDTAsideRecordFromLines(lines, UPDTAsideRecord::Committed, pRecord);
}

void UPDTAside::Tidy(bool bMadeDir)
{
    QLIBCEntryRemove(Old("").c_str());
    QLIBCEntryRemove(Work("").c_str());
    // Nothing left to tell the next run: the directory goes, as it was not
    // there before the first run.
    UPDTAsideRecord committed;
    if (!bKeepRecord_ || !ReadCommitted(&committed)) {
        asideFd_.reset();
        QLIBCEntryRemove(aside_.c_str());
    }
    // Only an empty one: it held nothing before the run that made it.
    if (bMadeDir) rmdir(dir_.c_str());
}

int UPDTAside::Settle()
{
    struct stat st;
    if (lstat(aside_.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    // Not made by a run of ours: nothing to undo, only a name to clear.
    if (!S_ISDIR(st.st_mode) || !QLIBCEntryIsOwn(&st) || !OpenAside()) return QLIBCEntryRemove(aside_.c_str());
    const UPDTJournal journal = Journal();
    bool bMadeDir = false;
    auto undo = [&](const UPDTJournalLines *pLines) {
        UPDTAsideRecord r;
        const bool bRecord = pLines && UPDTAsideRecordFromLines(*pLines, UPDTAsideRecord::Staging, &r);
        // The run committed where this record follows: it succeeded there,
        // so it is finished here too, whichever file system was ahead.
        if (bRecord && r.state == UPDTAsideRecord::Staging && !r.follows.empty() &&
            UPDTAsideCommittedBy(r.follows, r.run)) {
            UPDT_LOG(LOG_ERR, "%s:%d the run committed at %s: finished", r.follows.c_str());
            return FinishForward(journal);
        }
        UPDT_LOG(LOG_ERR, "%s:%d undo the unfinished run found at %s", aside_.c_str());
        // Made and left before anything could be recorded: its work goes.
        if (!bRecord) return true;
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
    return rc == 0 && !Exists(Old("")) && !Exists(Work("")) ? 0 : -1;
}

bool UPDTAside::FinishForward(const UPDTJournal &journal) { return journal.Commit() && Finish(); }

bool UPDTAside::Finish()
{
    const UPDTJournal journal = Journal();
    if (!bKeepRecord_) return journal.Remove(UPDTJournalFile::Committed);
    UPDTAsideRecord r;
    if (!ReadCommitted(&r)) return journal.Remove(UPDTJournalFile::Committed);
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
                bool bBack = bSameDir && !l.source.empty() && !Exists(home);
                if (bBack && UPDTEntryMove(at, home) != 0) {
                    UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", at.c_str(), home.c_str());
                    bBack = false;
                }
                if (!bBack) QLIBCEntryRemove(at.c_str());
                break;
            }
        }
        // The run's own work at the names; a name whose earlier entry never
        // reached the aside directory still holds that entry.
        for (const auto &l : r.lines) {
            bool bOurs = l.kind == UPDTAsideLine::Moved || l.kind == UPDTAsideLine::Made ||
                         (l.kind == UPDTAsideLine::Aside && Exists(Old(l.name)));
            if (bOurs) QLIBCEntryRemove((dir_ + "/" + l.name).c_str());
        }
        QLIBCEntryRemove(Work("").c_str());
        // From here on only what was set aside is put back: a run killed
        // meanwhile must never take a restored entry for this run's work.
        r.state = UPDTAsideRecord::Undoing;
        r.lines.erase(std::remove_if(r.lines.begin(), r.lines.end(),
                                     [](const UPDTAsideLine &l) { return l.kind != UPDTAsideLine::Aside; }),
                      r.lines.end());
        if (!Write(r)) return false;
    }
    for (const auto &l : r.lines) {
        if (l.kind != UPDTAsideLine::Aside || !Exists(Old(l.name))) continue;
        if (QLIBCEntryLand(Old(l.name).c_str(), (dir_ + "/" + l.name).c_str()) != 0)
            UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", Old(l.name).c_str(), (dir_ + "/" + l.name).c_str());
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
    struct stat st;
    const bool bMadeDir = lstat(dir_.c_str(), &st) != 0 && errno == ENOENT && bMakeDir && mkdir(dir_.c_str(), 0755) == 0;
    if (lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        UPDT_LOG(LOG_ERR, "%s:%d %s is not a directory", dir_.c_str());
        return -1;
    }

    UPDTAsideRecord prev;
    const bool bPrev = QLIBCEntryIsOwnAt(AT_FDCWD, aside_.c_str()) && OpenAside() && ReadCommitted(&prev);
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
            if (!n.szSource || strcmp(n.szSource, szSource) != 0 || !earlier(n)) continue;
            if (!QLIBCEntryIsOwnAt(AT_FDCWD, (dir_ + "/" + n.szName).c_str())) return false;
            bAny = true;
        }
        return bAny;
    };
    std::vector<std::string> replaced;
    for (const UPDTAsideName &n : names_) {
        const UPDTAsideLine *pWas = earlier(n);
        if (pWas && keeps(n.szSource)) {
            // As the run that staged it recorded it, however many runs ago.
            const UPDTAsideLine::Kind was = pWas->kind == UPDTAsideLine::Kept ? pWas->was : pWas->kind;
            record_.lines.push_back({UPDTAsideLine::Kept, n.szName, n.szSource, pWas->dev, pWas->ino, was});
            continue;
        }
        replaced.push_back(n.szName);
        if (QLIBCEntryIsOwnAt(AT_FDCWD, (dir_ + "/" + n.szName).c_str()))
            record_.lines.push_back({UPDTAsideLine::Aside, n.szName, "", 0, 0, UPDTAsideLine::Made});
    }

    // Ours since the settling, or made now: another user may have put a
    // directory of theirs at the name meanwhile, which is never written in.
    if (!QLIBCEntryIsOwnAt(AT_FDCWD, aside_.c_str()) && QLIBCDirCreateNew(aside_.c_str(), 0700) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", aside_.c_str());
        return -1;
    }
    if (!OpenAside() || !Write(record_)) {
        if (!bPrev) {
            asideFd_.reset();
            QLIBCEntryRemove(aside_.c_str());
        }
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
            bDone = QLIBCEntryRemove(path.c_str()) == 0;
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
    return Note({UPDTAsideLine::Moved, szName, szSource, st.st_dev, st.st_ino, UPDTAsideLine::Made});
}

bool UPDTAside::NoteMade(const char *szName, const char *szSource)
{
    return Note({UPDTAsideLine::Made, szName, szSource ? szSource : "", 0, 0, UPDTAsideLine::Made});
}

bool UPDTAside::Land(const char *szName) const
{
    const std::string to = dir_ + "/" + szName;
    if (QLIBCEntryLand(Work(szName).c_str(), to.c_str()) == 0) return true;
    UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", Work(szName).c_str(), to.c_str());
    return false;
}

bool UPDTAside::Commit()
{
    // The record in progress names everything the committed one must tell a
    // later run: what this patch staged, moved, made or kept.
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
    if (Undo(r) && journal.Remove(UPDTJournalFile::InProgress)) Tidy(r.bMadeDir);
}
