/*
 * Reads an MTD device's geometry into the caller's record with the MEMGETINFO ioctl, returning 0
 * on success or -1 after a syslog message.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include "kova_disk.h"
#include "qlibc_raii.h"

extern "C" int KOVAMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, int cbInfo)
{
    // cbInfo is checked against this size, so the record must keep the 32-byte layout the ioctl
    // fills.
    static_assert(sizeof(mtd_info_user) == 32);
    if (!szDevice || !pInfo || cbInfo < static_cast<int>(sizeof(mtd_info_user))) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // The whole caller buffer is zeroed first, so any bytes beyond the record read as zero.
    memset(pInfo, 0, static_cast<size_t>(cbInfo));
    qlibc::UniqueFd fd(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, pInfo) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}
