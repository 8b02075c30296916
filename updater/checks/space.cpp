/*
 * Decides whether a patch may be installed. CheckPackageSize runs analyse, which reads the patch
 * record, tests room on the system partition, gates the running system's version and platform,
 * tests internal-volume room for old running builds, and, with noInitrd, mounts the installed
 * system and gates it too. CheckPackageSize then unmounts that root whatever analyse returned.
 * Refusals that need explaining also write a user message through UPDTExtraMessageSet.
 */
#include "checks/space.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "kova_disk.h"
#include "kova_fs.h"
#include "kova_volume.h"
#include "qlibc_conf.h"
#include "qlibc_err.h"
#include "qlibc_list.h"
#include "qlibc_raii.h"
#include "base/log.h"
#include "base/mounts.h"
#include "base/settings.h"

namespace {

constexpr int kErrNoRoom = 16;
constexpr int kErrPlatform = 12;
constexpr int kErrNoRoot = 5;

// Added to the patch's extract size: an extract of 500000 KB needs 510240 KB on the system
// partition.
constexpr uint64_t kHeadroomKB = 10240;
// Old layouts, whose data partition starts beyond this sector, may grow a
// system partition of one of these sizes to the counted size.
constexpr uint64_t kResizeableAfterSector = 1333331;
// Sector counts of 512 bytes; 530082 sectors is 265041 KB, yet such a partition is counted as
// kResizeableKB.
constexpr uint64_t kResizeableSectors[] = {530082, 273042};
constexpr uint64_t kResizeableKB = 361431;
// Running builds up to this one unpack the packages on a data volume.
constexpr int32_t kLastBuildWithVolumeRule = 7277;
// Compares at most this many characters, so two texts that agree on their first 128 count as the
// same platform.
constexpr size_t kUniqueCompared = 128;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameUnique(const char *a, const char *b)
{
    for (size_t i = 0; i < kUniqueCompared; ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
        // The lowered characters are equal here, so a NUL in a means b ends at the same place.
        if (a[i] == '\0') return true;
    }
    return true;
}

// One internal read-write volume must have more than twice the packages'
// size free; a machine with external volumes only has nothing to test.
bool internalVolumeHasRoom(int64_t packageKB)
{
    uint64_t need = UPDTPackagesNeedKB(packageKB);
    bool met = false;
    QLIBCList *pList = QLIBCListAlloc(1024);
    if (pList) {
        FS_PATH_FILTER filter{"/volume", FS_PATH_FILTER_RW};
        if (KOVAFSPathEnum(&filter, &pList) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n",
                     static_cast<int>(QLIBCErrGet()));
        } else {
            int nListed = pList->nItem, nExternal = 0;
            // Stops at the first internal volume with room; later volumes are not counted as
            // external.
            for (int i = 0; i < nListed && !met; ++i) {
                const char *szPath = QLIBCListGet(pList, i);
                VOLUME_PATH_INFO info{};
                KOVAVolumePathParse(szPath, &info);
                if (info.type != VOLUME_TYPE_INTERNAL) {
                    ++nExternal;
                    continue;
                }
                uint64_t freeKB = KOVAFSGetFSAvailSize(szPath) >> 10;
                // Strictly more: packages of 100000 KB need over 200000 KB free.
                if (need < freeKB) {
                    UPDT_LOG(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]",
                             "CheckPackageSize", nListed, nExternal);
                    met = true;
                }
            }
            // Also holds for an empty list, where 0 equals 0, so a machine with no volumes passes.
            if (!met && nExternal == nListed) {
                met = true;
            } else if (!met) {
                UPDT_LOG(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]",
                         "CheckPackageSize", nListed, nExternal);
                char szMessage[256];
                snprintf(szMessage, sizeof szMessage,
                         "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
                         "available.",
                         static_cast<double>((need >> 10) + 1));
                UPDTExtraMessageSet(szMessage);
            }
        }
    }
    QLIBCListFree(pList);
    UPDT_LOG(LOG_ERR, "%s:%d %s, err=%d", "CheckPackageSize", met ? 0 : -1);
    return met;
}

// The analysis up to its result; the caller unmounts the installed root.
int analyse(int noInitrd, PatchVersionInfo *pPatch)
{
    int err = UPDT_VERSION_ERR_PATCH;
    if (!pPatch) return err;
    // Cleared first so that an early return leaves no stale fields.
    memset(pPatch, 0, sizeof *pPatch);
    if (UPDTGetPatchVersionInfo(szPatchDir, pPatch, &err) != 0) {
        // An invalid record was read in whole; the caller sees none.
        memset(pPatch, 0, sizeof *pPatch);
        return err;
    }

    // A negative extractsize becomes a huge unsigned value here, which IsSystemPartitionSufficient
    // never meets.
    if (!IsSystemPartitionSufficient(static_cast<uint64_t>(pPatch->extractsize))) {
        UPDTExtraMessageSet("System volume is insufficient to extract upgrade patch, please backup all files and "
                            "restore to factory default.");
        return kErrNoRoom;
    }

    SysVersionInfo running{};
    if (UPDTGetSysVersionInfo("/", &running, &err) != 0) return err;
    if (UPDTCheckVersion(&running, pPatch, noInitrd, 0, &err) != 0) return err;

    // A different platform is refused before any volume test.
    if (!sameUnique(running.unique, pPatch->unique)) {
        UPDT_LOG(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", running.unique, pPatch->unique);
        return kErrPlatform;
    }

    // Only running builds up to 7277 face the internal-volume test.
    if (running.build <= kLastBuildWithVolumeRule && !internalVolumeHasRoom(pPatch->packageextractsize))
        return kErrNoRoom;

    // Without noInitrd there is no installed system on the disk to gate.
    if (!noInitrd) return 0;

    char szDevice[32] = "";
    KOVADiskSysDevicePathGet(szDevice, sizeof szDevice);
    if (UPDTMountRoot(szDevice) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return kErrNoRoot;
    }
    // No readable system on the disk: nothing to gate against.
    SysVersionInfo installed{};
    // An installed system whose record cannot be read passes.
    if (UPDTGetSysVersionInfo(UPDT_ROOT_MOUNT, &installed, &err) != 0) return 0;
    if (UPDTCheckVersion(&installed, pPatch, noInitrd, 1, &err) != 0) return err;
    return 0;
}

}  // namespace

uint64_t UPDTPackagesNeedKB(int64_t packageKB)
{
    // A negative size (a damaged record) can never be met, where doubling it
    // would wrap to a small need.
    return packageKB < 0 ? UINT64_MAX : 2 * static_cast<uint64_t>(packageKB);
}

int CheckPackageSize(int noInitrd, PatchVersionInfo *pPatch)
{
    int result = analyse(noInitrd, pPatch);
    // Unmounts even when analyse returned before mounting, so every noInitrd path leaves the mount
    // point released.
    if (noInitrd) UPDTUmount(UPDT_ROOT_MOUNT);
    return result;
}

int IsSystemPartitionSufficient(uint64_t extractKB)
{
    uint64_t sizeKB = 0;
    if (QLIBCConfSupportRaid()) {
        qlibc::UniqueFd fd(open("/dev/md0", O_RDONLY | O_CLOEXEC));
        if (!fd) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to open [%s]", "/dev/md0");
            return 0;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        // Bytes to KB.
        sizeKB = bytes >> 10;
    } else {
        uint64_t start = 0, type = 0;
        int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &type);
        if (sectors < 0) {
            UPDT_LOG(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        // Sectors of 512 bytes, so half the count is KB.
        sizeKB = static_cast<uint64_t>(sectors) / 2;
        // An old layout counts at kResizeableKB instead of its real size.
        if (IsSystemPartitionResizeable(static_cast<uint64_t>(sectors)) == 1) sizeKB = kResizeableKB;
    }

    // A size so large (or, from the signed record, negative) that the
    // headroom would wrap it round to a small need is never met.
    uint64_t required = extractKB >= static_cast<uint64_t>(INT64_MAX) - kHeadroomKB
                            ? static_cast<uint64_t>(INT64_MAX)
                            : extractKB + kHeadroomKB;
    // With the resized 361431 KB, an extract of 351191 KB needs exactly 361431 and passes; one
    // more KB fails.
    if (sizeKB < required) {
        UPDT_LOG(LOG_ERR, "%s:%d System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(sizeKB),
                 static_cast<long long>(required));
        return 0;
    }
    return 1;
}

int IsSystemPartitionResizeable(uint64_t sectors)
{
    uint64_t start = 0, type = 0;
    // Partition 3's start sector tells an old layout from a new one; its size is not used.
    if (RCPartitionConfigs(3, "/dev/sda", &start, &type) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    // Only layouts whose partition 3 starts after sector 1333331 may count as resized.
    if (start <= kResizeableAfterSector) {
        UPDT_LOG(LOG_ERR, "%s:%d System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (uint64_t s : kResizeableSectors)
        if (sectors == s) return 1;
    return 0;
}
