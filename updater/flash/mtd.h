// Boot images on raw flash partitions ("/dev/mtd<N>", N the row of the boot
// image table): planning against the partitions' sizes, the backup area,
// writing with dd, re-partitioning the one-device flash, file copy and
// compare, and rollback. Two layouts: a directory of named partitions found
// through the partition device table, and the one driver device "/dev/mtd0"
// that reports, formats and re-partitions itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_images.h"

// One flash partition (256 bytes, the machine's byte order). In a flash
// directory read from the device this is its image descriptor.
typedef struct FlashPartitionInfo {
    char name[16];  // NUL-terminated within the 16 bytes
    uint32_t start;
    uint32_t memBase;  // not read
    uint32_t size;
    uint32_t entryPoint;  // not read
    uint32_t dataLength;
    unsigned char unused[220];
} FlashPartitionInfo;

static_assert(sizeof(FlashPartitionInfo) == 256, "a flash directory holds 256-byte records");

// A partition's name and its device path; a table ends with a null name.
typedef struct FlashPartitionDevice {
    const char *name;
    const char *device;
} FlashPartitionDevice;

#define UPDT_MSYS_DEVICE "/dev/mtd0"
#define UPDT_MSYS_UNITS 967
#define UPDT_MSYS_UNIT_BYTES 16384
#define UPDT_MSYS_PARTITIONS 8
#define UPDT_FLASH_BACKUP_DIR "b@ckup"
#define UPDT_FLASH_IMAGE_BUFFER "/tmp/imgbuff.tmp"

// The erase block size in bytes, set by the planning.
extern uint32_t gEraseBlockSize;
// Where named partitions live; empty until the caller points it at a table.
extern const FlashPartitionDevice *gFlashPartitionDevices;
// Progress of the file copy and compare: bytes done (never reset) and bytes
// in all (set by the caller; while it is 0 no progress is written).
extern int64_t gFlashBytesDone;
extern int64_t gFlashBytesTotal;

// The device path of a partition from gFlashPartitionDevices, or null.
const char *SzUPDTGetDeviceByName(const char *szName);
// Index of the first record named szName (case ignored), or -1.
int GetIdxByName(const char *szName, const FlashPartitionInfo *pInfo, int cInfo);
// 1 for "vendor", "RedBoot Config" and "FIS Directory" (case ignored).
int IsReservedFlashPartition(const char *szName);
// 1 when a name read from flash may be used in paths and commands: a NUL
// within the 16 bytes, no "/" and none of the characters that end or expand
// a double-quoted shell word.
int UPDTFlashNameIsSafe(const char *szName);

// Runs "/usr/bin/cksum" on the path and reads its checksum and size words
// (16-byte buffers); 0 once it ran, -1 when it could not be started.
int UPDTGetCksum(const char *szPath, char *szCksum, char *szSize);

// Plans the working table's rows against a flash directory.
int UPDTInitPatchInfo(const FlashPartitionInfo *pFis, int cFis);
// Recreates the backup area in the patch directory and copies every named
// partition into it.
int UPDTBackupOldPartition(const FlashPartitionInfo *pInfo, int cInfo);
// Copies the source over the existing target in chunks; a count other than
// cbExpected is only logged.
int UPDTCopyFile(const char *szSrc, const char *szDst, long cbExpected, size_t cbChunk);
// Compares the first file with the start of the second.
int UPDTVerifyFile(const char *szFirst, const char *szSecond, long cbExpected, size_t cbChunk);

// Fills eight records with the one-device flash's layout; 8, or -1.
int UPDTMSysGetPartitionInfo(FlashPartitionInfo *pInfo);
// Plans the working table's rows against the layout (record k for row k).
int UPDTMSysInitPatchInfo(const FlashPartitionInfo *pInfo, int cInfo);
// Moves erase blocks from the rows with most to spare until no balance is
// negative, then lays the partitions out again.
int ErrUPDTAdjustPartitionSize(BootImageEntry *pRows, int cRows);
// Formats the flash and partitions it into the eight block counts.
int UPDTMSysFormat(const int32_t *pBlocks, int cBlocks);
// Writes the planned images, re-partitioning first when an image does not
// fit (*pRepartitioned is then set to 1).
int UPDTMSysDoPatch(const FlashPartitionInfo *pInfo, int cInfo, int *pRepartitioned);
// Puts every partition back from the backup area, the old layout first when
// the flash was re-partitioned.
int UPDTMSysRollBack(const FlashPartitionInfo *pInfo, int cInfo, int bRepartitioned);
