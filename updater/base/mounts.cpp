#include "base/mounts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kova_boot.h"
#include "kova_fs.h"
#include "qlibc_proc.h"
#include "base/log.h"
#include "payload/payload.h"
#include "base/settings.h"
#include "base/shell.h"

namespace {

struct FsInfoFreer {
    void operator()(FS_INFO *p) const { FSInfoFree(p); }
};

// A command that could not be formatted whole is never run; it counts as a
// shell that did not start.
constexpr int kNotRun = 255;

}  // namespace

int UPDTExecute(const char *szCommand)
{
    if (!szCommand) return -1;
    int waitStatus = UPDTShellSystem(szCommand);
    int ret = waitStatus == -1 ? -1 : UPDTShellExitStatus(waitStatus);
    if (ret != 0) {
        UPDTExecuteFailed(szCommand, ret);
        return -1;
    }
    return 0;
}

void UPDTExecuteFailed(const char *szCommand, int ret)
{
    UPDT_LOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCommand, ret);
}

int UPDTUmount(const char *szPath)
{
    if (!szPath) return kNotRun;
    std::string path = UPDTShellQuote(szPath);
    char szCmd[1024];
    bool formatted = bNoInitrd ? UPDTShellFormat(szCmd, sizeof szCmd, "/bin/umount -f %s", path.c_str())
                               : UPDTShellFormat(szCmd, sizeof szCmd, "/bin/umount -R %s", path.c_str());
    if (!formatted) return kNotRun;
    return UPDTShellRun(szCmd);
}

int UPDTMountRoot(const char *szDevice)
{
    if (!szDevice) return kNotRun;
    char szCmd[1024];
    int status = UPDTShellFormat(szCmd, sizeof szCmd, "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_ROOT_MOUNT)
                     ? UPDTShellRun(szCmd)
                     : kNotRun;
    if (status != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to make directory :%s", UPDT_ROOT_MOUNT);
        return status;
    }

    // Only a record that FSInfoGet handed over is read; when it cannot tell,
    // the mount command decides.
    FS_INFO *pInfo = nullptr;
    int count = FSInfoGet(UPDT_ROOT_MOUNT, &pInfo);
    std::unique_ptr<FS_INFO, FsInfoFreer> info(count >= 0 ? pInfo : nullptr);
    if (count > 0 && info && strcmp(info->szDevice, szDevice) == 0) {
        UPDT_LOG(LOG_ERR, "%s:%d already mounted. dev=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
        return 0;
    }

    std::string device = UPDTShellQuote(szDevice);
    status = UPDTShellFormat(szCmd, sizeof szCmd, "/bin/mount %s %s", device.c_str(), UPDT_ROOT_MOUNT)
                 ? UPDTShellRun(szCmd)
                 : kNotRun;
    if (status != 0)
        UPDT_LOG(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
    return status;
}

int UPDTBootRemoveFile(const char *szName)
{
    if (!szName) return -1;
    if (KOVABootPartition2Mount() != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    char szPath[4096];
    char szCmd[4096];
    if (!UPDTShellFormat(szPath, sizeof szPath, "%s/%s", KOVA_BOOT_MOUNT_POINT, szName)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to remove file:%s, Err[%d]", szName, -1);
        result = -1;
    } else if (access(szPath, F_OK) == 0) {
        std::string path = UPDTShellQuote(szPath);
        int waitStatus = UPDTShellFormat(szCmd, sizeof szCmd, "/bin/rm -f %s", path.c_str()) ? UPDTShellSystem(szCmd) : -1;
        int status = UPDTShellExitStatus(waitStatus);
        if (status != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to remove file:%s, Err[%d]", szPath, status);
            result = waitStatus;
        }
    }
    KOVABootPartition2Umount();
    return result;
}

void UPDTRemovePayload(void)
{
    // The archive in either form and the parts moved beside it; the
    // checksum file is the staging's own.
    for (const UPDTAsideName &n : kUPDTPayloadNames) {
        if (strcmp(n.szName, UPDT_PAYLOAD_CHECKSUM) == 0) continue;
        char szPath[4096];
        if (!UPDTShellFormat(szPath, sizeof szPath, "%s/%s", szVolume, n.szName)) continue;
        if (access(szPath, F_OK) != 0) continue;
        if (strcmp(n.szSource, "packages") == 0) {
            if (QLIBCExec("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0)
                UPDT_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
        } else if (unlink(szPath) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d unlink %s fail [%m]", szPath);
        }
    }
}
