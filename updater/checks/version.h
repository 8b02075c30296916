// Version records of a system root and of a patch, their readers, and the
// gate that decides whether a patch may go onto a system.
#pragma once

#include <stdint.h>

// Codes the readers and the gate store in their error-code out-parameter;
// they become the program's exit codes.
#define UPDT_VERSION_ERR_SYS 6           // system VERSION unreadable or invalid
#define UPDT_VERSION_ERR_PATCH 7         // patch VERSION missing, unreadable or invalid
#define UPDT_VERSION_ERR_SYS_UNIQUE 8    // system "unique" unreadable
#define UPDT_VERSION_ERR_PATCH_UNIQUE 9  // patch "unique" unreadable
#define UPDT_VERSION_ERR_BUILD 10        // patch build not newer
#define UPDT_VERSION_ERR_MAJOR 13        // a major version of 1 or less
#define UPDT_VERSION_ERR_TOO_OLD 20      // installed system too old

// The version record of a system root ("/", or an installed system mounted
// elsewhere).
typedef struct SysVersionInfo {
    int32_t major;
    int32_t minor;
    int32_t code;  // major * 100 + minor % 100
    int32_t build;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
} SysVersionInfo;

// The version record of a patch; the sizes are in KB.
typedef struct PatchVersionInfo {
    char unique[129];
    char productversion[33];
    int32_t major;
    int32_t minor;
    int32_t buildphase;
    int32_t build;
    int32_t code;
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t kovahdpackimgextractsize;
} PatchVersionInfo;

// Reads "<root>//etc.defaults/VERSION" and "<root>//etc.defaults/kovainfo.conf".
// 0, or -1 with 8 or 6 in *pErr; a missing argument gives -1 and stores
// nothing. A failed read leaves the record untouched; a failed validity test
// leaves it filled.
int UPDTGetSysVersionInfo(const char *szRoot, SysVersionInfo *pInfo, int *pErr);

// Reads "<dir>/VERSION". 0, or -1 with 7 or 9 in *pErr; a missing argument
// gives -1 and stores nothing. The record is left as for the system reader.
int UPDTGetPatchVersionInfo(const char *szPatchDir, PatchVersionInfo *pInfo, int *pErr);

// 0 when the patch may go onto the system, else -1 with 13, 20 or 10 in
// *pErr; a missing argument gives -1 and stores nothing. noInitrd is the
// program's bNoInitrd; force accepts a patch of the system's own build.
int UPDTCheckVersion(const SysVersionInfo *pSys, const PatchVersionInfo *pPatch, int noInitrd, int force,
                     int *pErr);

// 1 when a is the higher dotted version, -1 when b is, 0 when they are equal
// or either is missing.
int UPDTVersionStrCompare(const char *a, const char *b);

// Writes the text under "extramsg" into the user message file, for the user
// interface to explain a refusal; a failed write is only logged.
void UPDTExtraMessageSet(const char *szText);
