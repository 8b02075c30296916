#include "boot/replace_set.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "kova_boot.h"
#include "qlibc_fd.h"
#include "base/file_copy.h"
#include "base/durable.h"
#include "base/log.h"
#include "qlibc_entry.h"
#include "boot/image_flash.h"
#include "boot/replace_set_internal.h"
#include "qlibc_path.h"
#include "base/settings.h"
#include "base/shell.h"

using namespace updtreplace;

namespace {

constexpr unsigned long kExt2Magic = 0xEF53;

// Blocks a file of size bytes takes: its data, and on ext2 the indirect
// blocks that map it (twelve direct pointers in the inode).
uint64_t BlocksFor(uint64_t size, uint64_t unit, bool bExt2)
{
    uint64_t data = (size + unit - 1) / unit;
    if (!bExt2) return data;
    const uint64_t per = unit / 4;
    uint64_t rest = data > 12 ? data - 12 : 0, meta = 0;
    if (rest > 0) {
        meta += 1;
        rest = rest > per ? rest - per : 0;
    }
    if (rest > 0) {
        uint64_t n = std::min(rest, per * per);
        meta += 1 + (n + per - 1) / per;
        rest -= n;
    }
    if (rest > 0) meta += 1 + (rest + per * per - 1) / (per * per) + (rest + per - 1) / per;
    return data + meta;
}

bool Plain(const std::string &s) { return s.find_first_of("\t\n") == std::string::npos; }

// Decides where each old file stays while the set goes in. Keeping it beside
// the target needs room for both; saving it on the volume needs room for
// the new file alone, as a copy in place did. False with the index of the
// first item that cannot go in.
bool Plan(const UPDTReplacePlace &place, const std::vector<UPDTReplaceItem> &items, bool bPreferBeside,
          Record &plan, size_t &refused)
{
    struct statvfs vfs;
    struct statfs fs;
    const bool bKnown = statvfs(place.root.c_str(), &vfs) == 0;
    const uint64_t unit = bKnown && vfs.f_frsize ? vfs.f_frsize : 1024;
    const bool bExt2 = statfs(place.root.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kExt2Magic;
    // Root may take the reserved blocks too.
    int64_t room = bKnown ? static_cast<int64_t>(vfs.f_bfree) : INT64_MAX / 2;
    const bool bCanSave = !place.saveDir.empty() && Plain(place.saveDir);

    plan = Record();
    for (size_t i = 0; i < items.size(); ++i) {
        refused = i;
        const UPDTReplaceItem &item = items[i];
        if (!Below(item.target, place.root)) return false;
        struct stat st;
        // A source that is not there leaves its failure to the copy; a
        // removal needs no room.
        const bool bSource = item.sourceFd >= 0 ? fstat(item.sourceFd, &st) == 0 : stat(item.source.c_str(), &st) == 0;
        uint64_t size = item.copy && bSource && S_ISREG(st.st_mode) ? st.st_size : 0;
        const int64_t need = static_cast<int64_t>(BlocksFor(size, unit, bExt2));
        Entry e;
        e.target = item.target;
        if (lstat(item.target.c_str(), &st) != 0) {
            if (errno != ENOENT || need > room) return false;
            e.keep = Keep::None;
            room -= need;
        } else if (S_ISDIR(st.st_mode)) {
            // A file cannot take a directory's place.
            return false;
        } else {
            const int64_t old = static_cast<int64_t>(static_cast<uint64_t>(st.st_blocks) * 512 / unit);
            if ((bPreferBeside || !item.copy || !S_ISREG(st.st_mode) || !bCanSave) && need <= room) {
                e.keep = Keep::Beside;
                room -= need;
            } else if (S_ISREG(st.st_mode) && bCanSave && need <= room + old) {
                e.keep = Keep::Volume;
                e.saved = place.saveDir + "/" + std::to_string(i);
                plan.saveDir = place.saveDir;
                room += old - need;
            } else {
                return false;
            }
        }
        plan.entries.push_back(e);
    }
    return true;
}

// The file at szPath is a whole copy of the item's source, on disk with the
// partition's maps (an fsync of the file alone would write its inode and
// leave the block and inode maps of ext2 behind).
bool WholeCopyOf(const char *szPath, const UPDTReplaceItem &item)
{
    return SameBytes(szPath, item.source.c_str(), item.sourceFd) && UPDTSyncFs(szPath);
}

// The old file kept beside the target under a second name; where the file
// system has no hard links, moved there (the name is then missing until the
// new file comes).
bool KeepBeside(const Entry &e)
{
    const std::string old = OldOf(e.target);
    if (QLIBCEntryRemove(old.c_str()) != 0) return false;
    if (link(e.target.c_str(), old.c_str()) == 0) return true;
    return (errno == EPERM || errno == EOPNOTSUPP) && rename(e.target.c_str(), old.c_str()) == 0;
}

// One item into its target's place, its old file where the plan keeps it.
int Place(const UPDTReplaceItem &item, const Entry &e)
{
    const std::string temp = TempOf(e.target);
    if (QLIBCEntryRemove(temp.c_str()) != 0) return UPDT_REPLACE_FAILED;
    if (!item.copy) {
        // A removal: the old file goes to its second name in one step.
        if (e.keep == Keep::Beside && rename(e.target.c_str(), OldOf(e.target).c_str()) != 0) return UPDT_REPLACE_FAILED;
        SyncPartitionOf(e.target);
        return 0;
    }
    if (e.keep == Keep::Volume) {
        // Saved on the volume: the old file's own blocks take the new bytes.
        // It moves to the temporary name, which the copy writes over, so the
        // target is never a cut file and no other writer can take the room
        // between the old file going and the new one coming.
        if (rename(e.target.c_str(), temp.c_str()) != 0) return UPDT_REPLACE_FAILED;
        SyncPartitionOf(e.target);
    }
    int rc = item.copy(temp.c_str());
    if (rc != 0) return rc;
    if (!WholeCopyOf(temp.c_str(), item)) return UPDT_REPLACE_FAILED;
    if (e.keep == Keep::Beside && !KeepBeside(e)) return UPDT_REPLACE_FAILED;
    if (rename(temp.c_str(), e.target.c_str()) != 0) return UPDT_REPLACE_FAILED;
    SyncPartitionOf(e.target);
    return 0;
}

// The set failed at item count - 1: what it changed goes back.
void Undo(const UPDTReplacePlace &place, const UPDTJournal &journal, const Record &plan, size_t count, int saveFd)
{
    if (!PutBack(plan, count, saveFd)) {
        // The record stays: the next run that mounts the partition tries again.
        UPDT_LOG(LOG_ERR, "%s:%d replacement recorded in %s left to the next run", place.record.c_str());
        return;
    }
    Finish(plan, saveFd);
    journal.Remove(UPDTJournalFile::InProgress);
}

}  // namespace

UPDTReplaceItem UPDTReplaceShell(const char *szCopy, const char *szSource, std::string target)
{
    std::string copy = szCopy, source = szSource;
    return {std::move(target), source, [copy, source](const char *szDest) {
                std::string cmd = copy + " " + UPDTShellQuote(source) + " " + UPDTShellQuote(szDest);
                return UPDTShellSystem(cmd.c_str());
            }};
}

UPDTReplaceItem UPDTReplaceFromFd(std::string target, int fd, mode_t mode)
{
    mode &= 07777;
    auto copy = [fd, mode](const char *szDest) {
        qlibc::UniqueFd out(open(szDest, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
        bool bDone = out && UPDTFileCopyFd(fd, out.get()) && fchmod(out.get(), mode) == 0;
        if (out && close(out.release()) != 0) bDone = false;
        return bDone ? 0 : UPDT_REPLACE_FAILED;
    };
    return {std::move(target), "", copy, fd};
}

UPDTReplaceItem UPDTReplaceRemoval(std::string target) { return {std::move(target), "", nullptr}; }

UPDTReplaceResult UPDTReplaceFilesAt(const UPDTReplacePlace &place, const std::vector<UPDTReplaceItem> &items)
{
    if (items.empty()) return {0, 0};
    if (!UPDTReplaceSettleAt(place)) return {0, UPDT_REPLACE_FAILED};
    for (size_t i = 0; i < items.size(); ++i)
        if (!Plain(items[i].target)) return {i, UPDT_REPLACE_FAILED};

    Record plan;
    size_t refused = 0;
    if (!Plan(place, items, true, plan, refused) && !Plan(place, items, false, plan, refused)) {
        // A directory in a target's place is that target's failure; a set
        // short of room could not copy anything, from its first file on (the
        // caller logs the failure it names).
        struct stat st;
        if (lstat(items[refused].target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return {refused, UPDT_REPLACE_FAILED};
        return {0, UPDT_REPLACE_FAILED};
    }

    // The old files the partition has no room to keep are on the volume, on
    // disk, before the record names them. The save directory is held from
    // its making on: another user may rename it, never slip theirs in.
    qlibc::UniqueFd saveFd;
    if (!plan.saveDir.empty()) {
        saveFd.reset(UPDTHeldDirMake(plan.saveDir.c_str(), 0700));
        UPDTDirId id;
        if (!saveFd || !UPDTHeldDirId(saveFd.get(), &id)) {
            UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", plan.saveDir.c_str());
            return {0, UPDT_REPLACE_FAILED};
        }
        plan.saveIno = id.ino;
        for (size_t i = 0; i < plan.entries.size(); ++i) {
            const Entry &e = plan.entries[i];
            if (e.keep != Keep::Volume) continue;
            qlibc::UniqueFd old(open(e.target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (!old || fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                !UPDTFileCopyInto(old.get(), saveFd.get(), qlibc::SplitPath(e.saved).base.c_str(), st.st_mode)) {
                UPDT_LOG(LOG_ERR, "%s:%d cannot save %s in %s", e.target.c_str(), plan.saveDir.c_str());
                UPDTHeldDirRemove(saveFd.get(), plan.saveDir.c_str());
                return {i, UPDT_REPLACE_FAILED};
            }
        }
        syncfs(saveFd.get());
    }
    const UPDTJournal journal = JournalOf(place);
    if (!journal.Write(UPDTJournalFile::InProgress, RecordLines(plan))) {
        UPDT_LOG(LOG_ERR, "%s:%d cannot write %s [%m]", place.record.c_str());
        if (saveFd) UPDTHeldDirRemove(saveFd.get(), plan.saveDir.c_str());
        return {0, UPDT_REPLACE_FAILED};
    }

    for (size_t i = 0; i < items.size(); ++i) {
        int rc = Place(items[i], plan.entries[i]);
        if (rc != 0) {
            Undo(place, journal, plan, i + 1, saveFd.get());
            return {i, rc};
        }
        if (items[i].placed) items[i].placed();
    }

    // The set is in once its record says so; only then do the old files go.
    if (!journal.Commit()) {
        Undo(place, journal, plan, items.size(), saveFd.get());
        return {items.size() - 1, UPDT_REPLACE_FAILED};
    }
    Finish(plan, saveFd.get());
    journal.Remove(UPDTJournalFile::Committed);
    return {items.size(), 0};
}

UPDTReplacePlace UPDTReplacePlaceOf(UPDTBootPart part)
{
    const int n = static_cast<int>(part);
    UPDTReplacePlace place;
    place.root = KOVA_BOOT_MOUNT_POINT;
    place.record = "/var/.updater_kovaboot" + std::to_string(n) + ".replace";
    place.saveDir = std::string(szVolume) + "/kovab@saved" + std::to_string(n);
    return place;
}

UPDTReplaceResult UPDTReplaceFiles(UPDTBootPart part, const std::vector<UPDTReplaceItem> &items)
{
    return UPDTReplaceFilesAt(UPDTReplacePlaceOf(part), items);
}

int UPDTBootMountSettled(UPDTBootPart part, const std::string &ownRun)
{
    int rc = part == UPDTBootPart::Factory ? KOVABootPartition1Mount() : KOVABootPartition2Mount();
    if (rc != 0) return rc;
    UPDTReplaceSettleAt(UPDTReplacePlaceOf(part));
    if (part == UPDTBootPart::Second) UPDTBootFlashSettle(ownRun);
    return rc;
}
