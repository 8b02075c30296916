// The flash update of the upgrade run: the second boot partition's images
// backed up, installed and verified under the boot lock, then the factory
// partition and the BIOS image.
#include <stdio.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "kova_boot.h"
#include "qlibc_proc.h"
#include "boot/bios.h"
#include "boot/boot_images.h"
#include "boot/factory.h"
#include "base/log.h"
#include "base/mounts.h"
#include "boot/replace_set.h"
#include "base/settings.h"
#include "base/shell.h"
#include "base/state_files.h"
#include "run/upgrade_run.h"

namespace {

constexpr UpgradeOutcome Fail(int code, char stage, bool bRollback = false) { return {code, stage, bRollback}; }

// The patch's boot-loader script. Its exit status is the script's own
// business: only a shell that could not be run at all fails the step.
int BootLoaderScript()
{
    const char *const kStep = "KOVARedBootUpdCheckAndApply";
    const char *const kScript = "uboot_do_upd.sh";
    if (access(kScript, F_OK) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", kStep, __LINE__, kScript);
        return 0;
    }
    char szCmd[64];
    snprintf(szCmd, sizeof szCmd, "/bin/sh %s", kScript);
    if (UPDTShellSystem(szCmd) == -1) {
        UPDT_LOG(LOG_ERR, "%s:%d %s(%d):Execute %s Error", kStep, __LINE__, szCmd);
        return -1;
    }
    return 0;
}

// Installs the images and verifies them, up to five times. The partition is
// mounted on entry and, when this succeeds, on return.
UpgradeOutcome InstallAndVerify(UpgradeRun &run)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (KOVABootDoPatch(rgBootImage, cBootImage, run.flags.bSmallUpdate) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to install images");
            if (!bGroupUpdate) UpgradeRollBackImages(run);
            KOVABootPartition2Umount();
            return Fail(16, 'P');
        }
        UPDTProgressSet('P', 60);
        if (run.flags.bSmallUpdate) break;

        // The lock is given up while the written images settle.
        KOVABootPartition2Umount();
        sleep(5);
        if (KOVABootPartition2Mount() != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d fail to unlock boot partition");
            return Fail(21, 'P');
        }
        if (KOVABootVerifyPatch(KOVA_BOOT_MOUNT_POINT) == 0) break;
        UPDT_LOG(LOG_ERR, "%s:%d failed to verify images, retry %d", attempt);
        if (bGroupUpdate) {
            KOVABootPartition2Umount();
            return Fail(21, 'P');
        }
        if (attempt == 4) {
            KOVABootPartition2Umount();
            return Fail(21, 'P', true);
        }
    }
    return {};
}

// A group update may carry the boot files of the factory partition too.
bool CopyToFactoryPartition()
{
    struct Copy {
        const char *szName;
        const char *szDir;
    };
    static const Copy kCopies[] = {{"rd.gz", ""}, {"zImage", ""}, {"grub.conf", "EFI/boot/"}};
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (UPDTBootMountSettled(UPDTBootPart::Factory) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to mount factory partition");
        } else {
            // All three take their places or none does: a kernel beside
            // another build's ramdisk does not start.
            std::vector<UPDTReplaceItem> items;
            for (const Copy &c : kCopies) {
                char szTarget[128];
                if (c.szDir[0])
                    snprintf(szTarget, sizeof szTarget, "%s/%s%s", KOVA_BOOT_MOUNT_POINT, c.szDir, c.szName);
                else
                    snprintf(szTarget, sizeof szTarget, "%s/%s", KOVA_BOOT_MOUNT_POINT, c.szName);
                const char *szName = c.szName;
                items.push_back({szTarget, szName, [szName](const char *szDest) {
                                     return QLIBCProcExecl("/bin/cp", 0xAB, "-af", szName, szDest, nullptr);
                                 }});
            }
            UPDTReplaceResult r = UPDTReplaceFiles(UPDTBootPart::Factory, items);
            if (!r.ok()) UPDT_LOG(LOG_ERR, "%s:%d Failed to update %s on kovaboot1", kCopies[r.failed].szName);
            if (KOVABootPartition1Umount() != 0) UPDT_LOG(LOG_ERR, "%s:%d Failed to unlock factory partition");
            if (r.ok()) return true;
        }
        UPDT_LOG(LOG_INFO, "%s:%d failed to specially update factory partition, retry %d", attempt);
    }
    UPDT_LOG(LOG_ERR, "%s:%d fail to specially upgrade factory partition");
    return false;
}

}  // namespace

UpgradeImagesBack UpgradeRollBackImages(UpgradeRun &run)
{
    UpgradeImagesBack back;
    back.rows = UPDTBootRollbackFrom(rgBootImage, cBootImage, &run.backup);
    // Every file the flash may have changed is as before, or the record
    // stays for the next run to finish the job from the backup.
    back.bRecordGone = run.flash.PutBack(run.backup);
    return back;
}

UpgradeOutcome UpgradeFlash(UpgradeRun &run)
{
    UPDT_LOG(LOG_ERR, "%s:%d ==== Start flash update ====");
    UPDT_LOG(LOG_ERR, "%s:%d This is X86 platform");
    for (const char *szName : {"i211Tools.tgz", "i211-tools.txz"})
        if (UPDTBootRemoveFile(szName) < 0) return Fail(21, 'A');
    UPDTBootImageTableReset();
    UPDT_LOG(LOG_ERR, "%s:%d The KovaBoot partitions exist.");
    UPDTProgressSet('A', 10);
    UPDTProgressSet('P', 0);

    if (BootLoaderScript() != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to check if the uboot update is needed");
        return Fail(19, 'P');
    }
    // A BIOS image a killed run left half-staged is put back first.
    if (UPDTBootMountSettled(UPDTBootPart::Second) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to unlock boot partition");
        return Fail(21, 'P');
    }
    UPDTProgressSet('P', 10);
    if (KOVABootInitPatch(rgBootImage, cBootImage) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to initialize patch info");
        KOVABootPartition2Umount();
        return Fail(19, 'P');
    }
    UPDTProgressSet('P', 30);
    // A group update keeps no backup: it is never rolled back. Any other
    // records its flash update, once the backup is on disk and before the
    // first image changes.
    if (!bGroupUpdate && (UPDTBootBackupMake(rgBootImage, cBootImage, run.backup, run.id) != 0 ||
                          !run.flash.Begin(run.id, run.StagesPayload() ? run.payload.AsideDir() : "", run.backup,
                                           UPDTBootFlashNames(rgBootImage, cBootImage)))) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to backup images");
        KOVABootPartition2Umount();
        return Fail(15, 'P');
    }
    UPDTProgressSet('P', 40);
    UpgradeOutcome o = InstallAndVerify(run);
    if (o.code != 0) return o;
    UPDTProgressSet('P', 70);
    if (KOVABootPartition2Umount() != 0) UPDT_LOG(LOG_ERR, "%s:%d fail to lock boot partition");

    UPDTProgressSet('P', 80);
    int32_t bGiveUp = 0;
    int rc = UPDTFactoryUpgrade(&bGiveUp);
    if (bGiveUp) return Fail(rc, 'P');
    if (rc != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to upgrade factory partition");
        return Fail(21, 'P', true);
    }
    if (bGroupUpdate && access(".update_kovaboot1", F_OK) == 0 && !CopyToFactoryPartition())
        return Fail(21, 'P', true);

    run.bios.run = run.id;
    rc = UPDTBiosUpgrade(&run.bios);
    if (rc == -1) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to upgrade BIOS");
        return Fail(21, 'P', true);
    }
    if (rc == 1) {
        UPDTProgressSet('P', 90);
        sleep(5);
    }
    UPDTProgressSet('P', 100);
    UPDT_LOG(LOG_ERR, "%s:%d ==== Finish flash update ====");
    run.bNoRollback = 0;
    return {};
}
