/*
 * Mounts the disk's system partition, checks the patch's version against the installed system read
 * there, and unmounts again; an installed system that cannot be read passes.
 */
#include "checks/check_on_disk.h"

#include <syslog.h>

#include "kova_disk.h"
#include "base/log.h"
#include "base/mounts.h"
#include "base/settings.h"
#include "checks/version.h"

int UPDTCheckPatchOnDisk(const char *szPatchDir)
{
    char szDevice[32] = {0};
    KOVADiskSysDevicePathGet(szDevice, sizeof szDevice);

    int result = 0;
    if (UPDTMountRoot(szDevice) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        result = 5;
    } else {
        SysVersionInfo sys{};
        PatchVersionInfo patch{};
        int err = 0;
        // No readable system on the disk: nothing to check against.
        if (UPDTGetSysVersionInfo(UPDT_ROOT_MOUNT, &sys, &err) == 0) {
            // A failure of either the patch reader or the version gate leaves its code in err, and
            // that code becomes the result.
            if (UPDTGetPatchVersionInfo(szPatchDir, &patch, &err) != 0 ||
                UPDTCheckVersion(&sys, &patch, bNoInitrd, 1, &err) != 0)
                result = err;
        }
    }
    // Reached after a failed mount as well.
    UPDTUmount(UPDT_ROOT_MOUNT);
    return result;
}
