// File systems: available space, mount information from the mount table,
// enumeration of mount points, and mkdir -p.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "qlibc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum FS_TYPE {
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1,  // also ext2, tmpfs, and ext4 under another type name
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_EXT2 = 19,  // named only; ext2 mounts report FS_TYPE_EXT3
    FS_TYPE_KOVAARCBVFS = 20,
} FS_TYPE;

enum {
    FS_STATUS_RW = 1,
    FS_STATUS_RO = 2,  // read-only or corrupt
};

#define FS_INFO_PATH_MAX 256

// One mounted file system; made by FSInfoGetAll or FSInfoGet, released with
// FSInfoFree.
typedef struct FS_INFO {
    char szMountPath[FS_INFO_PATH_MAX];
    char szDevice[FS_INFO_PATH_MAX];
    uint64_t cbAvail;
    uint64_t cbTotal;
    int32_t status;  // FS_STATUS_RW or FS_STATUS_RO
    int32_t type;    // an FS_TYPE
    uint64_t nFreeInodes;
    uint64_t nTotalInodes;
} FS_INFO;

enum {
    FS_PATH_FILTER_ALL = 0,
    FS_PATH_FILTER_RW = 1,
    FS_PATH_FILTER_RO = 2,
};

typedef struct FS_PATH_FILTER {
    const char *szPrefix;  // byte prefix of the mount path, or null for any
    int32_t selection;     // FS_PATH_FILTER_ALL or a set of RW and RO
} FS_PATH_FILTER;

// Bytes available to unprivileged users on the file system holding the
// path; 0 for a null path or a failed statfs.
uint64_t KOVAFSGetFSAvailSize(const char *szPath);

// For each item of the list of mount paths, *prgpFSInfo receives one slot:
// the record of its (last) mount entry, or null. The caller frees every
// record with FSInfoFree and the array with free(). Returns the number of
// mount entries that made a record, or -1 (*prgpFSInfo null, nothing held).
int FSInfoGetAll(const QLIBCList *pList, FS_INFO ***prgpFSInfo);

// FSInfoGetAll for one path: the count, *ppFSInfo the record or null; on -1
// *ppFSInfo is left as it was.
int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo);

void FSInfoFree(FS_INFO *pFSInfo);

// Appends the mount directories that pass the filter (null: all) to *ppList
// in mount-table order; the list may be replaced. 0, or -1 for a null list,
// an unreadable mount table or an item that could not be appended.
int KOVAFSPathEnum(const FS_PATH_FILTER *pFilter, QLIBCList **ppList);

// Creates szPath and every missing parent with the mode ((mode_t)-1: 0777
// under the umask; anything else exactly), giving the directories it creates
// the owner uid:gid when either is not -1 (a -1 stands for the effective id).
// bReplace removes a non-directory in the way. *ppFailedAt, when given,
// receives the position in szPath that ends the failing (or last) component.
// 0, or -1 with the code recorded and errno set.
int KOVAFSMkdirP(const char *szPath, const char **ppFailedAt, int bReplace, uid_t uid, gid_t gid,
                 mode_t mode);

#ifdef __cplusplus
}
#endif
