/*
 * Keeps the flash journal in /var for a run that rewrites files of the second boot partition, and
 * puts those files back from the run's image backup. Begin writes the in-progress record once the
 * backup is held. Commit turns it into the committed record, Done removes that, and PutBack
 * restores the files and then removes the in-progress record. UPDTBootFlashSettle deals with
 * records other runs left: undo restores from the backup found for that run unless the payload
 * commit it follows names it, and finish removes the backup and the committed record.
 */
#include "boot/image_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_copy.h"
#include "base/held_dir.h"
#include "base/journal.h"
#include "base/log.h"
#include "boot/replace_set.h"
#include "boot/replace_set_internal.h"
#include "kova_boot.h"
#include "payload/set_aside.h"
#include "qlibc_number.h"
#include "qlibc_path.h"

namespace {

constexpr const char *kRecordDir = "/var";
constexpr const char *kInProgress = ".updater_kovaboot2.flash";
constexpr const char *kCommitted = ".updater_kovaboot2.flash.done";
constexpr const char *kBackupName = "kovab@ckup";

UPDTJournal Journal() { return UPDTJournal(kRecordDir, "flash", kInProgress, kCommitted); }

std::string RecordPath() { return std::string(kRecordDir) + "/" + kInProgress; }

struct FlashRecord {
    std::string run, follows, backup;
    std::vector<std::string> images;
};

bool Absolute(const std::string &path) { return path.size() > 1 && path[0] == '/' && updtreplace::Clean(path, 1); }

bool PlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Only image may repeat. Any unknown, repeated or malformed line rejects the whole record, and the
// backup is taken only when its last path part is kBackupName.
bool Parse(const UPDTJournalLines &lines, FlashRecord *pOut)
{
    FlashRecord r;
    for (const UPDTJournalLine &l : lines) {
        const std::vector<std::string> &f = l.fields;
        if (l.word == "run" && f.size() == 1 && r.run.empty()) {
            // The run id must parse as a number, or the record is not ours.
            if (!qlibc::ParseNumber(f[0], {}).ok()) return false;
            r.run = f[0];
        } else if (l.word == "follows" && f.size() == 1 && r.follows.empty() && Absolute(f[0])) {
            r.follows = f[0];
        } else if (l.word == "backup" && f.size() == 1 && r.backup.empty() && Absolute(f[0]) &&
                   qlibc::SplitPath(f[0]).base == kBackupName) {
            r.backup = f[0];
        } else if (l.word == "image" && f.size() == 1 && PlainName(f[0])) {
            r.images.push_back(f[0]);
        } else {
            return false;
        }
    }
    // A record without a run or a backup cannot be settled, so it counts as not ours.
    if (r.run.empty() || r.backup.empty()) return false;
    *pOut = std::move(r);
    return true;
}

}  // namespace

bool UPDTBootPutBackFrom(const UPDTBootBackupRecord &backup, const std::vector<std::string> &names)
{
    std::vector<UPDTReplaceItem> items;
    // The descriptors stay open until UPDTReplaceFiles runs, because each item's copy reads from
    // its fd.
    std::vector<qlibc::UniqueFd> saved;
    for (const std::string &name : names) {
        const std::string target = std::string(KOVA_BOOT_MOUNT_POINT) + "/" + name;
        struct stat st;
        if (!backup.Saved(name)) {
            // Not there before the flash: it must not stay.
            if (lstat(target.c_str(), &st) == 0) items.push_back(UPDTReplaceRemoval(target));
            continue;
        }
        qlibc::UniqueFd fd = backup.OpenUnchanged(name);
        if (!fd || fstat(fd.get(), &st) != 0) {
            // Nothing goes back then: some files put back beside one that
            // cannot be would make another set no patch had.
            UPDT_LOG(LOG_ERR, "%s:%d backup [%s/%s] is not the file saved, not restored", backup.Path().c_str(),
                     name.c_str());
            return false;
        }
        // A target already equal to the saved bytes is left alone, and its descriptor closes here.
        if (updtreplace::SameBytes(target.c_str(), nullptr, fd.get())) continue;
        UPDTReplaceItem item = UPDTReplaceFromFd(target, fd.get(), st.st_mode);
        items.push_back(std::move(item));
        saved.push_back(std::move(fd));
    }
    // An empty set means every file already matches and nothing needs removing.
    return items.empty() || UPDTReplaceFiles(UPDTBootPart::Second, items).ok();
}

bool UPDTBootFlash::Begin(const std::string &runId, const std::string &follows, const UPDTBootBackupRecord &backup,
                          std::vector<std::string> names)
{
    // Nothing is recorded unless the backup is held.
    if (!backup.Held()) return false;
    UPDTJournalLines lines = {{"run", {runId}}};
    if (!follows.empty()) lines.push_back({"follows", {follows}});
    // The backup's own record names the run too: that is how a later run
    // tells it from any other directory, wherever another user moved it.
    lines.push_back({"backup", {backup.Path()}});
    for (const std::string &name : names) lines.push_back({"image", {name}});
    // names_ and bActive_ change only after the record is on disk, so a failed write leaves the
    // object inactive and PutBack with nothing to do.
    if (!Journal().Write(UPDTJournalFile::InProgress, lines)) return false;
    names_ = std::move(names);
    bActive_ = true;
    return true;
}

bool UPDTBootFlash::Commit()
{
    // With no active record there is nothing to commit, and true is returned.
    if (!bActive_) return true;
    if (!Journal().Commit()) return false;
    bActive_ = false;
    bCommitted_ = true;
    return true;
}

void UPDTBootFlash::Done()
{
    // Only a record this object committed is removed.
    if (bCommitted_) Journal().Remove(UPDTJournalFile::Committed);
    bCommitted_ = false;
}

bool UPDTBootFlash::PutBack(const UPDTBootBackupRecord &backup)
{
    if (!bActive_) return true;
    if (!UPDTBootPutBackFrom(backup, names_)) {
        UPDT_LOG(LOG_ERR, "%s:%d flash update recorded in %s left to the next run", RecordPath().c_str());
        return false;
    }
    // bActive_ clears only once the in-progress record is gone; if that removal fails, PutBack
    // returns false and the object stays active.
    if (Journal().Remove(UPDTJournalFile::InProgress)) bActive_ = false;
    return !bActive_;
}

int UPDTBootFlashSettle(const std::string &ownRun)
{
    const UPDTJournal journal = Journal();
    UPDTJournalLines lines;
    FlashRecord own;
    // This run's own flash is its own to commit or roll back.
    if (!ownRun.empty() && journal.Read(UPDTJournalFile::InProgress, &lines) == UPDTJournalRead::Read &&
        Parse(lines, &own) && own.run == ownRun)
        return 0;

    // undo receives another run's in-progress record. True lets the record go, and false keeps it
    // for a later run. A record that does not parse is dropped.
    auto undo = [&](const UPDTJournalLines *pLines) {
        FlashRecord r;
        if (!pLines || !Parse(*pLines, &r)) {
            UPDT_LOG(LOG_ERR, "%s:%d %s is not a record of ours, removed", RecordPath().c_str());
            return true;
        }
        UPDTBootBackupRecord backup;
        // The backup is looked up before the commit check, so a finished run's backup is removed
        // as well.
        const bool bBackup = backup.Find(r.backup, r.run);
        // When the aside commit names this run, the run finished: its files stay as they are, and
        // only the backup goes.
        if (!r.follows.empty() && UPDTAsideCommittedBy(r.follows, r.run)) {
            UPDT_LOG(LOG_ERR, "%s:%d the run committed at %s: its flash update is finished", r.follows.c_str());
        } else if (!bBackup) {
            // Nothing to put back from: the sets left the partition whole,
            // as the run that was stopped left it.
            UPDT_LOG(LOG_ERR, "%s:%d no image backup of ours at %s: the flash update recorded in %s stays",
                     r.backup.c_str(), RecordPath().c_str());
            return true;
        } else if (!UPDTBootPutBackFrom(backup, r.images)) {
            UPDT_LOG(LOG_ERR, "%s:%d cannot undo the flash update recorded in %s", RecordPath().c_str());
            return false;
        } else {
            UPDT_LOG(LOG_ERR, "%s:%d flash update recorded in %s undone", RecordPath().c_str());
        }
        if (bBackup) backup.Remove();
        return true;
    };
    // finish receives a committed record: the run succeeded, so only its backup, when found for
    // that run, and the record itself go.
    auto finish = [&](const UPDTJournalLines *pLines) {
        FlashRecord r;
        UPDTBootBackupRecord backup;
        if (pLines && Parse(*pLines, &r) && backup.Find(r.backup, r.run)) backup.Remove();
        return journal.Remove(UPDTJournalFile::Committed);
    };
    return journal.Settle(undo, finish);
}

bool UPDTBootFlashPending(void)
{
    // Any read result other than Absent counts as pending, not only a record that reads whole.
    return Journal().Read(UPDTJournalFile::InProgress, nullptr) != UPDTJournalRead::Absent;
}
