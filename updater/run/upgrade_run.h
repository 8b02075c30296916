// What the stages of the upgrade run share; not used outside the run.
//
// The run's own state lives in one object that UPDTUpgradeRun makes and
// passes to each stage: the command line's flags (-x among them), the
// patch's version record that the analysis fills, the record of its BIOS
// staging that the rollback reads, the start directory, and the records of
// the payload and the recovery patch. The process-wide settings
// (base/settings.h) are not the run's. The working directory changes only at
// the run's entry (into the patch directory) and at its end (back to the
// start directory).
#pragma once

#include "base/settings.h"
#include "boot/bios.h"
#include "boot/image_backup_record.h"
#include "boot/image_flash.h"
#include "checks/version.h"
#include "payload/payload.h"
#include "payload/recovery_patch.h"
#include "qlibc_fd.h"
#include "run/upgrade.h"

#include <string>

// The state of one run.
struct UpgradeRun {
    UpgradeRun() = default;
    UpgradeRun(const UpgradeRun &) = delete;
    UpgradeRun &operator=(const UpgradeRun &) = delete;

    UPDTUpgradeFlags flags{};
    // This run's identity in its records: the payload's commit is the one
    // point at which it succeeded, and the records that follow it are
    // settled by whether that commit names this run.
    std::string id = UPDTRunIdMake();
    qlibc::UniqueFd startDir;  // where the program was started; returned to at the end
    int bNoRollback = 0;       // the patch asked for no flash update
    // The patch's record as the analysis read it: all 0 when the run has no
    // analysis (-r, -g). The payload's extract sizes come from it.
    PatchVersionInfo patch{};
    // Whether this run's BIOS staging began: its rollback undoes only that.
    UPDTBiosStaging bios{};
    // The image backup, held by descriptor from its making on, and the
    // record of the flash update that relies on it: committed with the
    // payload, put back by every rollback, settled by the next run when
    // this one is stopped.
    UPDTBootBackupRecord backup;
    UPDTBootFlash flash;

    // A run that stages a payload succeeds at the payload's commit: the
    // recovery patch's record and the flash record follow it.
    bool StagesPayload() const { return !bGroupUpdate && !flags.bSmallUpdate; }
    // What the post-action replaces, each with its record: committed at the
    // end of a good run, restored by every failure.
    UPDTAside payload = UPDTPayloadAside();
    UPDTAside recovery = UPDTRecoveryAside();
};

// How a stage ended: code 0 goes on; otherwise the exit code, the stage
// letter shown with it, and whether the rollback comes first (when the
// run's flags allow it; otherwise only the image backup is removed).
struct UpgradeOutcome {
    int code = 0;
    char stage = 'A';
    bool bRollback = false;
};

// The flash update of the boot partitions, from the removal of the old
// tools to P:100.
UpgradeOutcome UpgradeFlash(UpgradeRun &run);

// On the mounted second boot partition: the in-patch rows put back from the
// run's backup (their messages logged), then every file of the flash record
// checked and put back as the backup holds it, and the record removed.
struct UpgradeImagesBack {
    int rows = 0;              // the rows' result: 0, or -1 when one failed
    bool bRecordGone = false;  // else the record stays, with the backup, for the next run
};
UpgradeImagesBack UpgradeRollBackImages(UpgradeRun &run);

// The completion's database dump for installed builds of 5873 or older.
void UpgradeDumpDatabase(void);

// The end of every failed run: the build-7135 repair, the failure line in
// syslog and the update log, the stage and negated code on the progress
// file. Returns the code.
int UpgradeFailureEpilogue(int code, char stage);

// Removes the run's image backup: what it holds through its descriptor,
// then whatever stands at "<volume>/kovab@ckup", walked over descriptors;
// both stay while an unfinished flash update on disk still needs them.
void UpgradeRemoveRunBackup(UpgradeRun &run);
