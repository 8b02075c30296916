/*
 * Updates an msys flash device laid out as UPDT_MSYS_PARTITIONS slots. The layout is read by ioctl
 * into records. Each rgBootImage row is planned against its record as the units its new image
 * needs and the balance left over. A negative balance leads to a repartition: blocks move from
 * donor rows, and the device is formatted and split again. Images, or backups where an image is
 * missing, are then written with dd to /dev/mtd<i>. Rollback reformats to the recorded sizes when
 * needed and writes every backup back.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qlibc_fd.h"
#include "base/mounts.h"
#include "base/shell.h"
#include "flash/mtd.h"
#include "flash/mtd_internal.h"
#include "base/settings.h"
#include "base/state_files.h"

namespace {

constexpr unsigned long kReqFormat = 0x40044D18;     // the unit count as the argument's value
constexpr unsigned long kReqPartition = 0x40084D19;  // eight erase-block counts
constexpr unsigned long kReqLayout = 0x80084D1A;     // eight (size, data length) pairs
// Each request number is checked at compile time against its _IOW or _IOR encoding with type 'M',
// so a changed constant fails the build.
static_assert(kReqFormat == _IOW('M', 0x18, int32_t));
static_assert(kReqPartition == _IOW('M', 0x19, int64_t));
static_assert(kReqLayout == _IOR('M', 0x1A, int64_t));

// Reserved partitions and the boot loader row never lend blocks to another row.
bool mayGiveBlocks(const BootImageEntry &row)
{
    return !IsReservedFlashPartition(row.name) && strcasecmp(row.name, "RedBoot.msys") != 0;
}

// Every partition must be restorable before the flash is formatted.
bool backupsComplete(const FlashPartitionInfo *pInfo, int cInfo, const char *szFunc)
{
    for (int i = 0; i < cInfo; ++i) {
        if (!UPDTFlashNameIsSafe(pInfo[i].name)) {
            syslog(LOG_ERR, "%s(%d): bad partition name at %d", szFunc, __LINE__, i);
            return false;
        }
        std::string path = updtflash::backupPath(pInfo[i].name);
        if (!updtflash::exists(path)) {
            syslog(LOG_ERR, "%s(%d): backup [%s] does not exist", szFunc, __LINE__, path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// pInfo must hold UPDT_MSYS_PARTITIONS records. The ioctl fills one (size, data length) pair per
// slot. Starts are the running sum of sizes, so sizes 0x100, 0x200 and 0x300 give starts 0, 0x100
// and 0x300. Slots past cBootImage, and rows without a name, get an empty name.
int UPDTMSysGetPartitionInfo(FlashPartitionInfo *pInfo)
{
    if (!pInfo) {
        FLASH_LOG("%s(%d): parameter error ");
        return -1;
    }
    // A record's name names its backup file: a cut one could name another
    // partition's.
    for (int j = 0; j < UPDT_MSYS_PARTITIONS && j < cBootImage; ++j) {
        if (rgBootImage[j].name && strlen(rgBootImage[j].name) >= sizeof pInfo[j].name) {
            FLASH_LOG("%s(%d): partition name [%s] too long", rgBootImage[j].name);
            return -1;
        }
    }
    qlibc::UniqueFd fd(open(UPDT_MSYS_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd) {
        FLASH_LOG("%s(%d): fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    int32_t layout[2 * UPDT_MSYS_PARTITIONS] = {};
    if (ioctl(fd.get(), kReqLayout, layout) != 0) {
        FLASH_LOG("%s(%d): fail to get partition information, errno = %d", errno);
        return -1;
    }
    uint32_t start = 0;
    for (int j = 0; j < UPDT_MSYS_PARTITIONS; ++j) {
        FlashPartitionInfo &r = pInfo[j];
        memset(r.name, 0, sizeof r.name);
        if (j < cBootImage && rgBootImage[j].name) snprintf(r.name, sizeof r.name, "%s", rgBootImage[j].name);
        r.size = static_cast<uint32_t>(layout[2 * j]);
        r.dataLength = static_cast<uint32_t>(layout[2 * j + 1]);
        r.start = start;
        start += r.size;
    }
    return UPDT_MSYS_PARTITIONS;
}

// Sets the block size to UPDT_MSYS_UNIT_BYTES, then plans each row k from record k. The size is
// the patch file's when stat finds it, else the data length already on flash. The balance is the
// partition's whole units minus the units that size needs, so a 3-unit partition with a file
// needing 5 gets -2. The call fails when the units needed over all rows exceed UPDT_MSYS_UNITS.
int UPDTMSysInitPatchInfo(const FlashPartitionInfo *pInfo, int cInfo)
{
    // Row k is planned from record k, which the caller must have.
    if (!pInfo || cInfo <= 0 || cInfo < cBootImage) {
        FLASH_LOG("%s(%d): parameter error ");
        return -1;
    }
    gEraseBlockSize = UPDT_MSYS_UNIT_BYTES;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", UPDT_MSYS_UNITS, UPDT_MSYS_UNIT_BYTES);
    if (cBootImage <= 0) return 0;
    int32_t total = 0;
    for (int k = 0; k < cBootImage; ++k) {
        BootImageEntry &row = rgBootImage[k];
        const FlashPartitionInfo &rec = pInfo[k];
        struct stat st;
        row.start = rec.start;
        row.partitionSize = rec.size;
        row.blockDelta = 0;
        if (stat(row.patchFile, &st) == 0) {
            row.size = static_cast<uint64_t>(st.st_size);
            row.inPatch = 1;
        } else {
            FLASH_LOG("%s(%d): file [%s] not included in the patch package ", row.patchFile);
            row.size = rec.dataLength;
            row.inPatch = 0;
        }
        int32_t nblock = updtflash::blocksFor(row.size);
        row.balance = static_cast<int32_t>(row.partitionSize / UPDT_MSYS_UNIT_BYTES) - nblock;
        total += nblock;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               row.name, row.patchFile, row.start, static_cast<int>(row.partitionSize),
               static_cast<unsigned long>(row.size), nblock, row.balance, row.inPatch);
    }
    if (total > UPDT_MSYS_UNITS) {
        FLASH_LOG("%s(%d): the binary size exceeds flash size limit(total = %d blocks)", total);
        return -1;
    }
    return 0;
}

// Covers each negative balance one block at a time, each time taking from the row with the largest
// balance among those that may give. It fails when that largest balance is not positive. Then,
// from the first row with a nonzero delta on, each non-reserved row is shifted by the blocks
// gained before it, resized by its own delta and marked for writing. For example, balances -2, 5,
// 1 become deltas +2, -2, 0. Row 0 grows by 2 blocks, and row 1 starts 2 blocks later and shrinks
// by 2. Row 2 is untouched, since gained is back to 0.
int ErrUPDTAdjustPartitionSize(BootImageEntry *pRows, int cRows)
{
    if (!pRows || cRows <= 0) {
        FLASH_LOG("%s(%d): parameter error ");
        return -1;
    }
    for (int i = 0; i < cRows; ++i) {
        while (pRows[i].balance < 0) {
            int donor = -1;
            for (int j = 0; j < cRows; ++j)
                if (j != i && mayGiveBlocks(pRows[j]) && (donor < 0 || pRows[j].balance > pRows[donor].balance))
                    donor = j;
            if (donor < 0 || pRows[donor].balance <= 0) {
                FLASH_LOG("%s(%d): negative balance");
                return -1;
            }
            --pRows[donor].blockDelta;
            --pRows[donor].balance;
            ++pRows[i].blockDelta;
            ++pRows[i].balance;
        }
    }
    int32_t gained = 0;
    for (int i = 0; i < cRows; ++i) {
        BootImageEntry &row = pRows[i];
        if (IsReservedFlashPartition(row.name) || (gained == 0 && row.blockDelta == 0)) continue;
        row.inPatch = 1;
        // A negative delta cast to uint32_t wraps, so the unsigned sums still subtract its blocks.
        row.start += static_cast<uint32_t>(gained) * gEraseBlockSize;
        gained += row.blockDelta;
        row.partitionSize += static_cast<uint32_t>(row.blockDelta) * gEraseBlockSize;
    }
    return 0;
}

// Only a count of exactly UPDT_MSYS_PARTITIONS is accepted. The device is formatted to
// UPDT_MSYS_UNITS units, passed as the argument's value, before it is split by the block counts. A
// failed split leaves it formatted.
int UPDTMSysFormat(const int32_t *pBlocks, int cBlocks)
{
    if (!pBlocks || cBlocks != UPDT_MSYS_PARTITIONS) {
        FLASH_LOG("%s(%d): parameter error");
        return -1;
    }
    qlibc::UniqueFd fd(open(UPDT_MSYS_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd) {
        FLASH_LOG("%s(%d): failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    if (ioctl(fd.get(), kReqFormat, static_cast<unsigned long>(UPDT_MSYS_UNITS)) != 0) {
        FLASH_LOG("%s(%d): failed to format, errno = %d", errno);
        return -1;
    }
    int32_t blocks[UPDT_MSYS_PARTITIONS];
    memcpy(blocks, pBlocks, sizeof blocks);
    if (ioctl(fd.get(), kReqPartition, blocks) != 0) {
        FLASH_LOG("%s(%d): failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

// *pRepartitioned is set to 1 only after a successful format and is never cleared here. With no
// repartition, the caller's starting value decides whether rows outside the patch are skipped.
int UPDTMSysDoPatch(const FlashPartitionInfo *pInfo, int cInfo, int *pRepartitioned)
{
    if (!pInfo || cInfo <= 0 || cInfo < cBootImage || !pRepartitioned) {
        FLASH_LOG("%s(%d): parameter error ");
        return -1;
    }
    bool negative = false;
    for (int i = 0; i < cBootImage; ++i) negative = negative || rgBootImage[i].balance < 0;
    if (negative) {
        FLASH_LOG("%s(%d): NEED RE-PARTITION!!");
        // A group update needs every row's patch file to be present before anything is erased.
        if (bGroupUpdate) {
            for (int i = 0; i < cBootImage; ++i) {
                if (!updtflash::exists(rgBootImage[i].patchFile)) {
                    FLASH_LOG("%s(%d): failed to update. [%s] does not exist", rgBootImage[i].patchFile);
                    return -1;
                }
            }
        }
        // Formatting erases every partition: each must be restorable first.
        // Checked before the adjustment moves blocks in the rows, so that a
        // refusal leaves the plan, and its negative balance, for a retry.
        if (!backupsComplete(pInfo, cBootImage, __func__)) {
            FLASH_LOG("%s(%d): fail to resize");
            return -1;
        }
        if (ErrUPDTAdjustPartitionSize(rgBootImage, cBootImage) != 0) {
            FLASH_LOG("%s(%d): fail to resize");
            return -1;
        }
        int32_t blocks[UPDT_MSYS_PARTITIONS] = {};
        for (int i = 0; i < cBootImage && i < UPDT_MSYS_PARTITIONS; ++i)
            blocks[i] = updtflash::blocksFor(rgBootImage[i].partitionSize, UPDT_MSYS_UNIT_BYTES);
        if (UPDTMSysFormat(blocks, cBootImage) != 0) {
            FLASH_LOG("%s(%d): fail to resize");
            return -1;
        }
        *pRepartitioned = 1;
    }
    for (int i = 0; i < cBootImage; ++i) {
        const BootImageEntry &row = rgBootImage[i];
        if (*pRepartitioned == 0 && row.inPatch == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, row.name);
            continue;
        }
        // A row without an image in the patch directory is rewritten from its backup. After a
        // format, this restores content that would otherwise be lost.
        std::string image = std::string(szPatchDir) + "/" + row.patchFile;
        if (!updtflash::exists(image)) {
            if (!UPDTFlashNameIsSafe(pInfo[i].name)) {
                FLASH_LOG("%s(%d): bad partition name at %d", i);
                return -1;
            }
            image = updtflash::backupPath(pInfo[i].name);
        }
        std::string cmd = "/bin/dd " + updtflash::ddOperand("if", image) + " of=\"/dev/mtd" + std::to_string(i) +
                          "\" bs=16384";
        syslog(LOG_ERR, "szCmd=[%s]", cmd.c_str());
        if (UPDTExecute(cmd.c_str()) != 0) return -1;
        // Progress is 65 + 5*i, so the fourth partition reports 80.
        UPDTProgressSet('P', 65 + 5 * i);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.name);
    }
    return 0;
}

// After a repartition, the device is first formatted back to the record sizes taken before the
// update. Then every row's backup is written to /dev/mtd<i>, whether or not that row changed.
int UPDTMSysRollBack(const FlashPartitionInfo *pInfo, int cInfo, int bRepartitioned)
{
    if (!pInfo || cInfo <= 0 || cInfo < cBootImage) {
        FLASH_LOG("%s(%d): parameter error ");
        return -1;
    }
    if (bRepartitioned == 1) {
        // Formatting erases every partition: each must be restorable first.
        if (!backupsComplete(pInfo, cBootImage, __func__)) return -1;
        int32_t blocks[UPDT_MSYS_PARTITIONS] = {};
        int n = cInfo < UPDT_MSYS_PARTITIONS ? cInfo : UPDT_MSYS_PARTITIONS;
        for (int j = 0; j < n; ++j) blocks[j] = updtflash::blocksFor(pInfo[j].size, UPDT_MSYS_UNIT_BYTES);
        if (UPDTMSysFormat(blocks, n) != 0) {
            FLASH_LOG("%s(%d): fail to resize");
            return -1;
        }
    }
    for (int i = 0; i < cBootImage; ++i) {
        if (!UPDTFlashNameIsSafe(pInfo[i].name)) {
            FLASH_LOG("%s(%d): bad partition name at %d", i);
            return -1;
        }
        std::string cmd = "/bin/dd " + updtflash::ddOperand("if", updtflash::backupPath(pInfo[i].name)) +
                          " of=\"/dev/mtd" + std::to_string(i) + "\" bs=16384";
        FLASH_LOG("%s(%d): command=[%s]", cmd.c_str());
        if (UPDTExecute(cmd.c_str()) != 0) return -1;
        UPDTProgressSet('P', 65 + 5 * i);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, rgBootImage[i].name);
    }
    return 0;
}
