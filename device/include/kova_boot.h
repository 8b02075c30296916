// The boot lock (a System V semaphore shared by every process, paired with
// the kernel's install-flag count) and the mounts of the boot partitions
// that happen under it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_BOOT_SEM_KEY 0x9335808
#define KOVA_BOOT_INSTALL_FLAG "/proc/sys/kernel/kova_install_flag"
#define KOVA_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define KOVA_BOOT_DEVICE1 "/dev/kovaboot1"
#define KOVA_BOOT_DEVICE2 "/dev/kovaboot2"
#define KOVA_BOOT_EFI_MOUNT_POINT "/boot/efi"

// Mount flag 1: take the lock and mount the device (null: the second boot
// partition) on the boot mount point; 0, or -1 with nothing mounted and
// nothing held. Any other flag: unmount and release a lock this process
// holds; always 0.
int KOVABootPartitionMountSet(const char *szDevice, int mount);
int KOVABootPartition1Mount(void);
int KOVABootPartition2Mount(void);
int KOVABootPartition1Umount(void);
int KOVABootPartition2Umount(void);

// The same pair for the factory partition on "/boot/efi".
int KOVABootEfiMountSet(int mount);

// Creates the mount point and mounts the device on it (ext2, then vfat);
// 0 or -1. Takes no lock.
int KOVABootDeviceMount(const char *szDevice, const char *szMountPoint);

// 1 when the lock is held by this process, 0 when it was not taken
// (nothing of it left held).
int KOVABootLock(void);
// 1, or 0 when the install flag was not lowered or this process held
// nothing to release.
int KOVABootUnlock(void);
// Creates or opens the semaphore: 1 with *pSemId set, else 0.
int KOVABootSemGet(int32_t *pSemId);
// Raises the semaphore by one: 1, or 0.
int KOVABootSemSignal(void);
// 1: the install-flag count is in use.
int KOVABootRefcntSupported(void);

#ifdef __cplusplus
}
#endif
