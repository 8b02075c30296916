// Process-wide settings of one invocation: set by the entry, read by the
// rest of the program (one thread, no locking). What belongs to one upgrade
// run (its flags, the patch's version record, the BIOS staging, the start
// directory) is the run's own (run/upgrade_run.h), not here.
#pragma once

#include "boot/boot_images.h"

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
