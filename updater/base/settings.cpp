/*
 * Defaults for volume and language; the rest start zeroed.
 */
#include "base/settings.h"

char szVolume[32] = "/volume1";
char szLang[8] = "enu";
char szPatchDir[256];
char szProgPath[1024];
int bGroupUpdate;
int bEmmcBoot;
int bNoInitrd;
BootImageEntry rgBootImage[UPDT_BOOT_IMAGE_ROWS];
int cBootImage;
