/*
 * Runs the mounting and unmounting of the installed root through the shell runner, quoting each
 * device and path as one word. UPDTMountRoot first makes the mount directory. It then skips the
 * mount when the filesystem info already shows the same device there, and otherwise runs mount.
 * UPDTRootMount::Mount reads the system partition's device and passes it on.
 */
#include "base/mounts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kova_disk.h"
#include "kova_fs.h"
#include "qlibc_proc.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/shell.h"

namespace {

// Lets unique_ptr release an FS_INFO record with FSInfoFree.
struct FsInfoFreer {
    void operator()(FS_INFO *p) const { FSInfoFree(p); }
};

// What a null argument gives: as a command that could not be run, the
// shell runner's 255.
constexpr int kNotRun = 255;

}  // namespace

int UPDTUmount(const char *szPath)
{
    if (!szPath) return kNotRun;
    std::string path = UPDTShellQuote(szPath);
    char szCmd[1024];
    // A set bNoInitrd picks a forced unmount, otherwise a recursive one; either way the result is
    // the exit status, or 255 for a refused command.
    return UPDTShellRunFormat(szCmd, sizeof szCmd, bNoInitrd ? "/bin/umount -f %s" : "/bin/umount -R %s",
                              path.c_str());
}

int UPDTMountRoot(const char *szDevice)
{
    if (!szDevice) return kNotRun;
    char szCmd[1024];
    int status = UPDTShellRunFormat(szCmd, sizeof szCmd, "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_ROOT_MOUNT);
    if (status != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to make directory :%s", UPDT_ROOT_MOUNT);
        return status;
    }

    // Only a record that FSInfoGet handed over is read; when it cannot tell,
    // the mount command decides.
    FS_INFO *pInfo = nullptr;
    int count = FSInfoGet(UPDT_ROOT_MOUNT, &pInfo);
    // A failed lookup (negative count) hands over nothing to free.
    std::unique_ptr<FS_INFO, FsInfoFreer> info(count >= 0 ? pInfo : nullptr);
    // Example: a count of 1 whose device equals szDevice returns 0 without running mount.
    if (count > 0 && info && strcmp(info->szDevice, szDevice) == 0) {
        UPDT_LOG(LOG_ERR, "%s:%d already mounted. dev=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
        return 0;
    }

    std::string device = UPDTShellQuote(szDevice);
    status = UPDTShellRunFormat(szCmd, sizeof szCmd, "/bin/mount %s %s", device.c_str(), UPDT_ROOT_MOUNT);
    if (status != 0)
        UPDT_LOG(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
    return status;
}

bool UPDTRootMount::Mount()
{
    char szDevice[32] = "";
    KOVADiskSysDevicePathGet(szDevice, sizeof szDevice);
    if (UPDTMountRoot(szDevice) == 0) return true;
    UPDT_LOG(LOG_ERR, "%s:%d fail to mount root partition at %s", UPDT_ROOT_MOUNT);
    return false;
}
