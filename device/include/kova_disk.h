// The system disk: which device holds the system partition, where a
// partition lies as the partition tool reports it, and MTD flash geometry.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_SFDISK "/sbin/sfdisk"

// Writes "/dev/md0" (RAID support) or "/dev/sda1" into szDevPath, cut to
// cbDevPath - 1 characters; 0, or -1 for a null buffer or a size of 0.
int KOVADiskSysDevicePathGet(char *szDevPath, int cbDevPath);

// Partition n of szDisk ("/dev/sda" or "sda"): its size in 512-byte sectors,
// with its start sector and type stored; -1 (nothing stored) on any failure.
int64_t RCPartitionConfigs(int partition, const char *szDisk, uint64_t *pStart, uint64_t *pType);

struct mtd_info_user;
// Fills the caller's record (cbInfo at least 32 bytes) by MEMGETINFO; 0 or -1.
int KOVAMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, int cbInfo);

#ifdef __cplusplus
}
#endif
