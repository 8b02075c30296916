// The patch file list: the regular files of a patch directory other than the
// archive, the index database, the hardware pack, the checksum file, the
// signature and the flash boot-loader image.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SYSTEM_PATCH_FILE_SLOT = 64 };

// Fills the slots of rgszPathInfo (cbSlots bytes in all) with the names and
// sets *pCount. 0; -1 for a bad argument; -5 when the directory cannot be
// read; -7 when a name does not fit (no slot left, or longer than a slot).
int SystemPatchFileGet(const char *szDir, char rgszPathInfo[][SYSTEM_PATCH_FILE_SLOT], int32_t cbSlots,
                       int32_t *pCount);

#ifdef __cplusplus
}
#endif
