/*
 * Plans a patch on a flash whose partitions come from a FIS table. The erase block size is read
 * from the FIS Directory device and the flash size from the table, and each rgBootImage row is
 * matched to its record by name. A row is written when its patch file exists. The exception is the
 * boot loader image, which is written only when checksums show that /dev/mtd0 holds something
 * else. That test copies the image into a fresh buffer file and pads it with erased bytes to the
 * device size before comparing.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <string>

#include "kova_disk.h"
#include "qlibc_fd.h"
#include "qlibc_entry.h"
#include "base/log.h"
#include "flash/mtd.h"
#include "flash/mtd_internal.h"
#include "base/settings.h"
#include "base/shell.h"

namespace {

constexpr const char *kBootLoader = "RedBoot.msys";

// The buffer is written as root in world-writable /tmp: it is made anew
// without following a link, and the copy then fills that file.
bool createImageBuffer()
{
    // The descriptor is closed at once; only the new, empty file is wanted.
    return static_cast<bool>(qlibc::UniqueFd(QLIBCFileCreateNew(UPDT_FLASH_IMAGE_BUFFER, 0600)));
}

enum class Padding { Done, NotOpened, Failed };

// Pads the file with erased-flash bytes up to cbTarget.
Padding padWithErased(const char *szPath, uint64_t cbTarget)
{
    qlibc::UniqueFd fd(open(szPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Padding::NotOpened;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return Padding::Failed;
    char erased[4096];
    memset(erased, 0xFF, sizeof erased);
    // Appends 0xFF bytes in chunks of up to 4096 until the size reaches cbTarget. A 10000-byte
    // file padded to 16384 gets 4096 and then 2288 bytes; a file already that long gets nothing.
    for (uint64_t have = static_cast<uint64_t>(st.st_size); have < cbTarget;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof erased, cbTarget - have));
        if (!qlibc::WriteAll(fd.get(), erased, n)) return Padding::Failed;
        have += n;
    }
    return Padding::Done;
}

// true when the boot loader image already is what "/dev/mtd0" holds, the
// rest of the device being erased; a checksum tool that cannot start or a
// buffer that cannot be opened leaves it alone too. A failed copy or
// padding, after which the buffer holds part of the image, matches nothing:
// the image is written, as when the checksums differ.
bool bootLoaderUnchanged(const char *szFile)
{
    char devSum[16], devSize[16], imgSum[16], imgSize[16];
    bool unchanged = true;
    if (UPDTGetCksum("/dev/mtd0", devSum, devSize) == 0) {
        std::string cmd = "/bin/cp " + UPDTShellQuote(szFile) + " " + UPDT_FLASH_IMAGE_BUFFER;
        int status = 0;
        if (!createImageBuffer()) {
            UPDT_LOG(LOG_ERR, "%s:%d fail to open %s", UPDT_FLASH_IMAGE_BUFFER);
        } else if ((status = UPDTShellRun(cmd.c_str())) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szFile, status);
            unchanged = false;
        } else if (Padding pad = padWithErased(UPDT_FLASH_IMAGE_BUFFER, strtoull(devSize, nullptr, 10));
                   pad != Padding::Done) {
            if (pad == Padding::NotOpened) {
                UPDT_LOG(LOG_ERR, "%s:%d fail to open %s", UPDT_FLASH_IMAGE_BUFFER);
            } else {
                UPDT_LOG(LOG_ERR, "%s:%d fail to pad %s, err=%m", UPDT_FLASH_IMAGE_BUFFER);
                unchanged = false;
            }
        } else if (UPDTGetCksum(UPDT_FLASH_IMAGE_BUFFER, imgSum, imgSize) == 0) {
            // An unread device checksum is empty and counts as a difference.
            unchanged = devSum[0] != '\0' && strcmp(devSum, imgSum) == 0;
        }
    }
    // The buffer is removed on every path, also when none was made.
    unlink(UPDT_FLASH_IMAGE_BUFFER);
    if (unchanged) syslog(LOG_ERR, "Skipping %s due to the checksum matches", szFile);
    return unchanged;
}

}  // namespace

int UPDTInitPatchInfo(const FlashPartitionInfo *pFis, int cFis)
{
    if (!pFis || cFis <= 0) {
        FLASH_LOG("%s(%d): parameter error ");
        return -1;
    }
    struct mtd_info_user info;
    const char *szDevice = SzUPDTGetDeviceByName("FIS Directory");
    if (!szDevice || KOVAMTDGetDeviceInfo(szDevice, &info, sizeof info) != 0) {
        FLASH_LOG("%s(%d): fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        FLASH_LOG("%s(%d): gEraseBlockSize == 0");
        return -1;
    }

    uint32_t addrMtd7 = 0, sizeMtd7 = 0, addrMtd0 = 0;
    for (int i = 0; i < cFis; ++i) {
        // Names that fill all 16 bytes have no NUL and are skipped.
        if (strnlen(pFis[i].name, sizeof pFis[i].name) == sizeof pFis[i].name) continue;
        if (strcasecmp(pFis[i].name, "FIS Directory") == 0) {
            addrMtd7 = pFis[i].start;
            sizeMtd7 = pFis[i].size;
        } else if (strcasecmp(pFis[i].name, "RedBoot") == 0) {
            addrMtd0 = pFis[i].start;
        }
    }
    // The flash runs from the RedBoot start to the end of the FIS Directory, which must lie above
    // it. RedBoot at 0 and a FIS Directory at 0x7E0000 of size 0x20000 give 0x800000 bytes.
    if (sizeMtd7 == 0 || addrMtd7 <= addrMtd0) {
        FLASH_LOG("%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(addrMtd7),
                  static_cast<unsigned long>(addrMtd0), static_cast<unsigned long>(sizeMtd7));
        FLASH_LOG("%s(%d): flashsize == 0");
        return -1;
    }
    uint32_t flashSize = addrMtd7 + sizeMtd7 - addrMtd0;
    if (flashSize == 0) {
        FLASH_LOG("%s(%d): flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);
    if (cBootImage <= 0) return 0;

    int32_t total = 0;
    for (int k = 0; k < cBootImage; ++k) {
        BootImageEntry &row = rgBootImage[k];
        int idx = GetIdxByName(row.name, pFis, cFis);
        if (idx < 0) {
            FLASH_LOG("%s(%d): get idx of partition %d [%s] fail", k, row.name);
            return -1;
        }
        const FlashPartitionInfo &rec = pFis[idx];
        struct stat st;
        bool write = false;
        // A missing patch file leaves the row unwritten.
        if (stat(row.patchFile, &st) != 0) {
            FLASH_LOG("%s(%d): file [%s] not included in the patch package ", row.patchFile);
        } else {
            row.size = static_cast<uint64_t>(st.st_size);
            // Every other existing file is written; the boot loader is written only when
            // bootLoaderUnchanged finds a difference or fails partway.
            write = strcmp(row.patchFile, kBootLoader) != 0 || !bootLoaderUnchanged(row.patchFile);
        }
        row.start = rec.start;
        row.partitionSize = rec.size;
        row.blockDelta = 0;
        int32_t nblock = 0;
        if (write) {
            nblock = updtflash::blocksFor(row.size);
            row.balance = static_cast<int32_t>(row.partitionSize / gEraseBlockSize) - nblock;
            row.inPatch = 1;
            total += nblock;
        } else {
            row.size = rec.dataLength;
            row.balance = static_cast<int32_t>(row.partitionSize / gEraseBlockSize) - updtflash::blocksFor(rec.dataLength);
            row.inPatch = 0;
        }
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
               "fneedupdate[%d]",
               row.name, row.patchFile, row.start, static_cast<int>(row.partitionSize),
               static_cast<unsigned long>(row.size), nblock, row.balance, row.inPatch);
    }
    // Only blocks that will be written count against the flash's whole erase blocks.
    if (total > static_cast<int32_t>(flashSize / gEraseBlockSize)) {
        FLASH_LOG("%s(%d): the binary size exceeds flash size limit(total = %d)", total);
        return -1;
    }
    return 0;
}
