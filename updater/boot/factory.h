// The factory partition (the first boot partition, "/dev/kovaboot1"): the
// boot loader, the EFI startup script and the flash image updater brought up
// to the patch's level, with their checksum files, and verified afterwards.
#pragma once

#include <stdint.h>

// Result bits of KOVAFactoryDoPatch, also the bits KOVAFactoryVerifyPatch
// takes.
#define UPDT_FACTORY_GRUB 1     // EFI/boot/ and its checksum file
#define UPDT_FACTORY_STARTUP 2  // the root and its checksum file
#define UPDT_FACTORY_FLASH 4    // the root and its checksum file

// File names of the patch are relative to the working directory, which the
// caller has made the patch directory.

// Copies each component that the installed build, the model and the GRUB
// versions call for, with its checksum lines; mounts and unmounts the
// partition itself. The sum of the bits of the components copied with their
// checksum file (0: nothing changed, also when the hardware version, the
// installed build or the partition is not available), or -1 when a checksum
// line could not be gathered or a checksum file not installed.
int KOVAFactoryDoPatch(void);

// 0 when every checksum file the bits name verifies, else -1 (also for bits
// 0). The caller has mounted the partition on "/tmp/bootmnt".
int KOVAFactoryVerifyPatch(int bits);

// Up to five tries of the update, each verified: 0 when the partition is up
// to date or updated and verified; 21 for a null flag, a partition that
// cannot be mounted for the verification or fails it on the last try, and a
// group update that gives up (*pGiveUp then 1, else 0); -1 when the last try
// could not update.
int UPDTFactoryUpgrade(int32_t *pGiveUp);
