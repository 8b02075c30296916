// Process-wide settings of one invocation: set by the entry, read by the
// rest of the program (one thread, no locking).
#pragma once

#include "boot/boot_images.h"
#include "checks/version.h"

extern char szVolume[32];
extern char szLang[8];
extern char szPatchDir[256];
extern char szProgPath[1024];
extern int bGroupUpdate;
extern int bEmmcBoot;
extern int bNoInitrd;
// The upgrade run's working boot image table and its row count (0 until the
// run copies the template in).
extern BootImageEntry rgBootImage[UPDT_BOOT_IMAGE_ROWS];
extern int cBootImage;
// -x of the upgrade run: decompress the system archive whatever the free
// space.
extern int bDecompress;
// The patch's version record as the upgrade run's analysis read it; all 0
// until then. The payload staging takes its extract sizes from it.
extern PatchVersionInfo stPatchVersion;
