/*
 * Writes the system data device path, /dev/md0 when RAID is configured or /dev/sda1 otherwise,
 * into the caller's buffer.
 */
#include <stdio.h>
#include <syslog.h>

#include "kova_disk.h"
#include "kova_internal.h"
#include "qlibc_conf.h"

extern "C" int KOVADiskSysDevicePathGet(char *szDevPath, int cbDevPath)
{
    if (!szDevPath || cbDevPath <= 0) {
        KOVA_LOG(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // snprintf cuts the path to cbDevPath - 1 bytes, and the return stays 0 either way.
    if (QLIBCConfSupportRaid())
        snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s", "/dev/md0");
    else
        snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s/%sa1", "/dev", "sd");
    return 0;
}
