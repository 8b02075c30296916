// The upgrade run: start, analysis, the patch's own program and marker, the
// post-action, the completion and the rollback. The flash update and the
// ending of a run live in files of their own.
#include "run/upgrade.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kova_boot.h"
#include "qlibc_conf.h"
#include "qlibc_entry.h"
#include "qlibc_file.h"
#include "qlibc_proc.h"
#include "boot/bios.h"
#include "base/durable.h"
#include "boot/boot_images.h"
#include "base/log.h"
#include "payload/payload.h"
#include "payload/recovery_patch.h"
#include "base/mounts.h"
#include "base/settings.h"
#include "checks/space.h"
#include "base/state_files.h"
#include "run/upgrade_run.h"

namespace {

constexpr UpgradeOutcome Fail(int code, char stage, bool bRollback = false) { return {code, stage, bRollback}; }

// The patch directory is the program's own directory; a program started
// without one is looked for in the volume's "upd@te". A directory that does
// not fit the setting is refused rather than cut, since a cut name is
// another directory.
UpgradeOutcome EnterPatchDir(const char *szProgram)
{
    const char *slash = szProgram ? strrchr(szProgram, '/') : nullptr;
    int err = 0;
    if (!slash) {
        snprintf(szPatchDir, sizeof szPatchDir, "%s/upd@te", szVolume);
    } else if (static_cast<size_t>(slash - szProgram) >= sizeof szPatchDir) {
        err = ENAMETOOLONG;
    } else {
        snprintf(szPatchDir, sizeof szPatchDir, "%.*s", static_cast<int>(slash - szProgram), szProgram);
    }
    if (err == 0 && chdir(szPatchDir) != 0) err = errno;
    // Every later path of the patch is built from the absolute name.
    if (err == 0 && !getcwd(szPatchDir, sizeof szPatchDir)) err = errno;
    if (err != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(3, 'A');
    }
    return {};
}

// A small update only makes sure the patch belongs to this platform.
bool SmallUpdateUniqueMatches()
{
    SysVersionInfo sys;
    int err = 0;
    if (UPDTGetSysVersionInfo("/", &sys, &err) != 0) return false;

    std::string path = std::string(szPatchDir) + "/" + "VERSION";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
        UPDT_LOG(LOG_ERR, "%s:%d the file [%s] is not exist", path.c_str());
        return false;
    }
    char szUnique[129] = {};
    if (QLIBCFileGetKeyValue(path.c_str(), "unique", szUnique, sizeof szUnique, 0) <= 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Fail to Read Patch Unique");
        return false;
    }
    if (strncasecmp(sys.unique, szUnique, 128) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", sys.unique, szUnique);
        return false;
    }
    return true;
}

UpgradeOutcome Analyze(UpgradeRun &run)
{
    if (run.flags.bSmallUpdate) {
        if (SmallUpdateUniqueMatches()) return {};
        UPDT_LOG(LOG_ERR, "%s:%d fail to analyze smallupdate Unique");
        return Fail(12, 'A');
    }
    if (bGroupUpdate) return {};
    int code = CheckPackageSize(bNoInitrd, &run.patch);
    if (code != 0) {
        int err = errno;
        UPDT_LOG(LOG_ERR, "%s:%d fail to analyze, error = %d, %s", code, strerror(err));
        return Fail(code, 'A');
    }
    return {};
}

// The patch's own program runs before anything is changed; what it returns
// is only logged.
void RunPatchProgram()
{
    const char *const kName = "updater_manutil";
    std::string path = std::string(szPatchDir) + "/" + kName;
    if (access(path.c_str(), F_OK) != 0) return;
    UPDT_LOG(LOG_ERR, "%s:%d %s exist, execute %s", kName, kName);
    if (QLIBCExec(path.c_str(), szPatchDir, szVolume, nullptr, nullptr) != 0)
        UPDT_LOG(LOG_ERR, "%s:%d Fail to execute %s", path.c_str());
}

// What the payload staging takes from the run.
UPDTPayloadInput PayloadInput(const UpgradeRun &run)
{
    return {run.patch.extractsize, run.patch.packageextractsize, run.patch.indexdbextractsize,
            run.patch.kovahdpackimgextractsize, run.flags.bDecompress != 0};
}

UpgradeOutcome PostAction(UpgradeRun &run)
{
    UPDTProgressSet('C', 0);
    if (!bGroupUpdate) {
        if (run.flags.bBackupAlways || !run.flags.bSmallUpdate) {
            // A single-head system migrates without the copy.
            if (UPDTMigrationBackup(run.recovery) != 0 && QLIBCConfSupportDualHead()) {
                UPDT_LOG(LOG_ERR, "%s:%d Failed to backup image");
                return Fail(61, 'C', true);
            }
        }
        if (!run.flags.bSmallUpdate && UPDTPayloadStage(run.payload, PayloadInput(run)) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!");
            return Fail(26, 'C', true);
        }
        // The new recovery patch takes its name only once the new payload
        // has taken theirs: both change within a few renames of the commit.
        if (!UPDTRecoveryPublish(run.recovery)) {
            UPDTRecoveryRestore(run.recovery);
            if (QLIBCConfSupportDualHead()) {
                UPDT_LOG(LOG_ERR, "%s:%d Failed to backup image");
                return Fail(61, 'C', true);
            }
        }
    }
    UPDTProgressSet('C', 100);
    UPDT_LOG(LOG_ERR, "%s:%d ==== Finish updater post-action ====");
    return {};
}

// The staged payload and the recovery patch as the run found them.
void PutBackWhatWasReplaced(UpgradeRun &run)
{
    run.payload.Restore();
    UPDTRecoveryRestore(run.recovery);
}

// What an earlier run left of the payload and the recovery patch is settled
// before this one changes anything: every variant of the run, also those
// that stage nothing.
void SettleWhatWasReplaced(UpgradeRun &run)
{
    if (run.payload.Settle() != 0) UPDT_LOG(LOG_ERR, "%s:%d Failed to settle the payload under %s", szVolume);
    UPDTRecoverySettle(run.recovery);
}

// What the run staged is on stable storage, and then committed: from here
// on a power cut leaves the new payload. The payload's commit decides the
// run: without it the next start would find no payload it can trust, so the
// run fails as a payload failure does. The recovery patch is on disk since
// its backup; a commit of it that fails leaves it to the next run's undo,
// as a failed backup of a single-head system is left.
bool CommitWhatWasReplaced(UpgradeRun &run)
{
    if (run.payload.Held() && (!UPDTSyncFs(szVolume) || !run.payload.Commit())) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to commit the payload under %s [%m]", szVolume);
        return false;
    }
    // The flash update follows the payload's commit, which a later run reads
    // when this commit does not reach the disk. A run that stages no payload
    // succeeds with the flash commit itself: it comes first, so that a
    // failed one still finds the recovery patch uncommitted to put back.
    const bool bFlashDecides = !run.StagesPayload();
    if (bFlashDecides && !run.flash.Commit()) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to commit the flash update [%m]");
        return false;
    }
    if (!UPDTRecoveryCommit(run.recovery)) UPDT_LOG(LOG_ERR, "%s:%d Failed to commit the recovery patch");
    if (!bFlashDecides && !run.flash.Commit()) UPDT_LOG(LOG_ERR, "%s:%d Failed to commit the flash update [%m]");
    return true;
}

// Puts the second boot partition back as it was before the flash update, and
// the payload and recovery patch as they were before the run. False when the
// partition could not be mounted: then nothing is restored and the backup
// must stay.
bool RollBack(UpgradeRun &run)
{
    if (KOVABootPartition2Mount() != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to rollback flash (mount)");
        PutBackWhatWasReplaced(run);
        return false;
    }
    // Only what this run staged: an image an earlier run staged comes back
    // from the backup with the images this rollback puts back.
    if (run.bios.bBegun && UPDTBiosRollBackOf(&run.bios) == 0) UPDT_LOG(LOG_ERR, "%s:%d fail to rollback bios");
    const UpgradeImagesBack back = UpgradeRollBackImages(run);
    if (back.rows != 0) UPDT_LOG(LOG_ERR, "%s:%d fail to rollback flash (restore)");
    if (KOVABootPartition2Umount() != 0) UPDT_LOG(LOG_ERR, "%s:%d fail to rollback flash (unmount)");
    PutBackWhatWasReplaced(run);
    // A backup the flash record still needs stays with it.
    if (back.bRecordGone) UpgradeRemoveRunBackup(run);
    return true;
}

// Back to where the program was started; false when that failed.
bool ReturnToStart(UpgradeRun &run)
{
    if (!run.startDir) return true;
    bool bBack = fchdir(run.startDir.get()) == 0;
    run.startDir.reset();
    return bBack;
}

int Failed(UpgradeRun &run, const UpgradeOutcome &o)
{
    if (o.bRollback && !run.bNoRollback && !bGroupUpdate) {
        RollBack(run);
    } else {
        // No flash update to undo; what the post-action replaced still is.
        PutBackWhatWasReplaced(run);
        if (o.bRollback && !run.flash.Active()) UpgradeRemoveRunBackup(run);
    }
    int code = ReturnToStart(run) ? o.code : 2;
    return UpgradeFailureEpilogue(code, o.stage);
}

int Complete(UpgradeRun &run)
{
    const char stage = run.flags.bStageS ? 'S' : 'R';
    UpgradeDumpDatabase();
    if (!CommitWhatWasReplaced(run)) return Failed(run, Fail(26, 'C', true));
    UPDTProgressSet(stage, 0);
    UPDT_LOG(LOG_ERR, "%s:%d Congratulations!! The update has been completed!!");
    UPDTLogWrite("Congratulations!! The update has been completed!!");
    run.payload.Drop();
    UpgradeRemoveRunBackup(run);
    run.flash.Done();
    if (!ReturnToStart(run)) return UpgradeFailureEpilogue(2, stage);
    UPDTProgressSet(stage, 0);
    return 0;
}

}  // namespace

void UpgradeRemoveRunBackup(UpgradeRun &run)
{
    // A flash update still unfinished on disk (an earlier run's, left to a
    // run that mounts the partition, or this run's own whose commit did not
    // reach the disk) needs the backup it names: it stays with its record.
    if (UPDTBootFlashPending()) {
        UPDT_LOG(LOG_ERR, "%s:%d an unfinished flash update still needs its backup, %s/%s kept", szVolume,
                 "kovab@ckup");
        return;
    }
    run.backup.Remove();
    char szPath[4096];
    snprintf(szPath, sizeof szPath, "%s/%s", szVolume, "kovab@ckup");
    // Whatever else stands at the name goes, walked over descriptors: an
    // entry another user changes meanwhile can neither redirect the removal
    // nor make it fail.
    int rc = QLIBCEntryRemove(szPath);
    if (rc != 0) UPDT_LOG(LOG_ERR, "%s:%d fail to remove %s [%d]", szPath, rc);
}

int UPDTUpgradeRun(const char *szProgram, const UPDTUpgradeFlags *pFlags)
{
    UpgradeRun run;
    if (pFlags) run.flags = *pFlags;
    // A run that stages a payload succeeds at the payload's commit: the
    // recovery patch's record follows it.
    run.payload.Join(run.id, "");
    run.recovery.Join(run.id, run.StagesPayload() ? run.payload.AsideDir() : "");
    // An earlier run's recovery record is settled by what the payload's
    // directory, as this run holds it, says of that run.
    run.recovery.Follow(&run.payload);

    // Kept from the children: none of them has business in the start
    // directory.
    run.startDir.reset(open(".", O_RDONLY | O_CLOEXEC));
    if (!run.startDir) {
        int err = errno;
        UPDT_LOG(LOG_ERR, "%s:%d fail to open current directory. errno=%d, %s", err, strerror(err));
        return UpgradeFailureEpilogue(1, 'A');
    }

    UpgradeOutcome o = EnterPatchDir(szProgram);
    if (o.code == 0) o = Analyze(run);
    if (o.code == 0) {
        SettleWhatWasReplaced(run);
        RunPatchProgram();
        if (access("noflashupdate", F_OK) == 0) {
            UPDT_LOG(LOG_ERR, "%s:%d ==== Skip flash update ====");
            run.bNoRollback = 1;
        } else {
            o = UpgradeFlash(run);
        }
    }
    if (o.code == 0) o = PostAction(run);
    if (o.code != 0) return Failed(run, o);
    return Complete(run);
}
