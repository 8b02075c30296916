// Volume paths: which kind of volume a path belongs to, its number, and the
// root of its volume, snapshot or external share.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One bit per kind, although one path yields one kind.
typedef enum VOLUME_TYPE {
    VOLUME_TYPE_INTERNAL = 0x01,  // "/volume" and the number
    VOLUME_TYPE_VOLUMEX = 0x02,   // "/volumeX"
    VOLUME_TYPE_USB = 0x04,       // "/volumeUSB"
    VOLUME_TYPE_SATA = 0x08,      // "/volumeSATA"
    VOLUME_TYPE_GLUSTER = 0x40,   // "/volumeGluster"
} VOLUME_TYPE;

typedef struct VOLUME_PATH_INFO {
    int32_t number;
    int32_t type;  // a VOLUME_TYPE
} VOLUME_PATH_INFO;

#define VOLUME_ROOT_MAX 128

typedef struct VOLUME_ROOT_INFO {
    char szRoot[VOLUME_ROOT_MAX];
    int32_t type;  // a VOLUME_TYPE
} VOLUME_ROOT_INFO;

// 1 and the record filled for a supported volume path; 0 (record untouched)
// for any other path; -1 with QLIBC_ERR_BAD_PARAMETERS for a null argument.
int KOVAVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);

// 0 and the record filled when the path lies in a volume, snapshot or share;
// -1 (record untouched) when it does not, without a code; -1 with
// QLIBC_ERR_BAD_PARAMETERS for a null argument and with
// QLIBC_ERR_BUFFER_TOO_SMALL when the root does not fit its field.
int KOVAVolumePathRootGet(const char *szPath, VOLUME_ROOT_INFO *pInfo);

#ifdef __cplusplus
}
#endif
