#include "boot/bios.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kova_boot.h"
#include "qlibc_entry.h"
#include "base/durable.h"
#include "kova_external.h"
#include "qlibc_file.h"
#include "qlibc_raii.h"
#include "base/log.h"
#include "boot/replace_set.h"
#include "base/shell.h"

namespace {

constexpr const char *kSysVersion = "/etc.defaults/VERSION";
constexpr const char *kInfo = "/etc/kovainfo.conf";

// The RC power setting: its read result, and whether it is exactly "no".
struct RcPower {
    int32_t read;
    bool off;
};

RcPower ReadRcPower()
{
    char szValue[16] = {0};
    int32_t r = QLIBCFileGetKeyValue(kInfo, "enableRCPower", szValue, sizeof szValue, 0);
    return {r, r > 0 && strcmp(szValue, "no") == 0};
}

// Boards whose BIOS device answers the query with 2 get the lower
// threshold, unless the model is this one.
bool IsSpecialModel(const char *szModel) { return strncmp(szModel, "QB1812+", 7) == 0; }

}  // namespace

int UPDTBiosUpgrade(UPDTBiosStaging *pStaging)
{
    UPDTBiosStaging unused{};
    UPDTBiosStaging &staging = pStaging ? *pStaging : unused;
    staging.bBegun = staging.bStaged = staging.bReplaced = staging.bMarkerBefore = false;
    const char *szImage = UPDT_BIOS_ROM;
    char szRevision[4] = {0};
    if (KOVAExternalHwRevisionGet(szRevision, sizeof szRevision) != 0) {
        memset(szRevision, 0, sizeof szRevision);
        UPDT_LOG(LOG_ERR, "%s:%d find no hw revision file, assuming the first revision.");
    } else if (strcmp(szRevision, "r2") == 0) {
        if (access(UPDT_BIOS_ROM_R2, F_OK) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d BIOS upgrade needed file is not exist");
            return -1;
        }
        szImage = UPDT_BIOS_ROM_R2;
    }
    if (access(szImage, F_OK) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Bios upgrade needed file does not existed");
        return -1;
    }

    // An absent build number leaves the text empty: build 0, as everywhere
    // else the installed build is read.
    char szBuild[16] = {0};
    if (QLIBCFileGetKeyValue(kSysVersion, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get build number");
        return -1;
    }
    char szModel[32] = {0};
    if (KOVAHwVersionGet(szModel, sizeof szModel) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get HW version");
        return -1;
    }
    // Closed on every return from here on.
    qlibc::UniqueFd bios(KOVABiosOpen());
    if (!bios) {
        UPDT_LOG(LOG_ERR, "%s:%d Read kovabios fail!");
        return -1;
    }

    int answer = ioctl(bios.get(), KOVA_BIOS_REQ_QUERY, nullptr);
    long threshold = answer == 2 && !IsSpecialModel(szModel) ? 2656 : 3761;
    if (strtol(szBuild, nullptr, 10) >= threshold) {
        UPDT_LOG(LOG_ERR, "%s:%d BIOS is up to date");
        return 0;
    }

    if (UPDTBootMountSettled(UPDTBootPart::Second, staging.run) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to mount boot partition");
        return -1;
    }
    staging.bBegun = true;
    staging.bMarkerBefore = QLIBCFileIsOwn(UPDT_RCPOWER_MARKER) == 1;
    staging.bReplaced = access(KOVA_BOOT_MOUNT_POINT "/" UPDT_BIOS_ROM, F_OK) == 0;
    int result = 1;
    // The board flashes whatever image it finds there: a copy that does not
    // finish (no room even in place, a signal) leaves the one that was there.
    int waitStatus =
        UPDTReplaceFiles(UPDTBootPart::Second,
                         {UPDTReplaceShell("/bin/cp -af", szImage, KOVA_BOOT_MOUNT_POINT "/" UPDT_BIOS_ROM)})
            .status;
    staging.bStaged = waitStatus == 0;
    if (int status = UPDTShellExitStatus(waitStatus)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to move bios rom, Err[%d]", status);
        result = waitStatus == -1 ? -1 : 0;
    }
    UPDT_LOG(LOG_ERR, "%s:%d Current HW Revision=%s", szRevision);

    if (answer != 2) {
        UPDT_LOG(LOG_ERR, "%s:%d Enable RC Power");
        RcPower rc = ReadRcPower();
        if (rc.read < 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to get RCPower status...");
        } else if (rc.off) {
            UPDT_LOG(LOG_ERR, "%s:%d Set RCpower on");
            if (KOVAUart2Write(UART2_CMD_RCPOWER_ON, 0, nullptr) < 0)
                UPDT_LOG(LOG_ERR, "%s:%d Failed to set RCPower to on");
            else if (QLIBCFileTouch(UPDT_RCPOWER_MARKER) != 0)
                UPDT_LOG(LOG_ERR, "%s:%d Fail to touch file for enable RCPower");
        }
    }

    KOVABootPartition2Umount();
    UPDT_LOG(LOG_ERR, "%s:%d BIOS upgrade finished!");
    return result;
}

int UPDTBiosRollBack(void) { return UPDTBiosRollBackOf(nullptr); }

int UPDTBiosRollBackOf(const UPDTBiosStaging *pStaging)
{
    UPDT_LOG(LOG_ERR, "%s:%d Recover the RCpower setting");
    RcPower rc = ReadRcPower();
    if (rc.read < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get RCPower status...");
        return 0;
    }
    // RC power and its marker are this staging's only when the marker was
    // not there before it: an earlier staging's stay as they are.
    const bool bRcPower = !pStaging || !pStaging->bMarkerBefore;
    if (bRcPower && rc.off) {
        if (KOVAUart2Write(UART2_CMD_RCPOWER_OFF, 0, nullptr) < 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to set RCPower off");
            return 0;
        }
        UPDT_LOG(LOG_ERR, "%s:%d Set RCPower off");
    }

    // Without the marker the rollback still takes the image out: the
    // callers expect it gone.
    int result = 1;
    if (bRcPower && unlink(UPDT_RCPOWER_MARKER) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Can't remove %s", UPDT_RCPOWER_MARKER);
        result = 0;
    }

    // An image this staging did not put there, or put over an earlier one
    // (which its caller puts back), is not removed.
    if (pStaging && (!pStaging->bStaged || pStaging->bReplaced)) return result;
    UPDT_LOG(LOG_ERR, "%s:%d Remove new bios ROM");
    char szCmd[4096];
    UPDTShellFormat(szCmd, sizeof szCmd, "/bin/rm -f %s/%s", KOVA_BOOT_MOUNT_POINT, UPDT_BIOS_ROM);
    // rm -f of an absent file succeeds: any other failure left the image.
    if (UPDTShellRun(szCmd) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Fail to remove new bios ROM");
        return 0;
    }
    UPDTSyncFs(KOVA_BOOT_MOUNT_POINT);
    return result;
}

int UPDTBiosRollBackMounted(const UPDTBiosStaging *pStaging)
{
    // The image is removed through the mount point: only a mount of our own
    // under the boot lock makes it this partition's, and without it the
    // setting and the marker stay too, so the staging is undone whole or
    // not at all.
    if (UPDTBootMountSettled(UPDTBootPart::Second) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to mount boot partition");
        return 0;
    }
    int result = UPDTBiosRollBackOf(pStaging);
    KOVABootPartition2Umount();
    return result;
}

int UPDTBiosUpgradeEntry(void) { return UPDTBiosUpgrade(nullptr); }
