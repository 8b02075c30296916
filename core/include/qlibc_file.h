// Key=value files, section and directory listing, and small file tests.
#pragma once

#include <stdint.h>

#include "qlibc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QLIBC_FILE_KEY_LAST_MATCH = 0x01,
    QLIBC_FILE_MATCH_PREFIX = 0x02,
    QLIBC_FILE_MATCH_SUFFIX = 0x04,
    QLIBC_FILE_ENUM_DIR = 0x40,
    QLIBC_FILE_ENUM_REG = 0x80,
    QLIBC_FILE_MATCH_NOCASE = 0x400,
};

// Bits 0x02, 0x04, 0x40, 0x80 and 0x400.
typedef int32_t QLIBCFileEnumFlags;

// Value of szKey: its length plus one (the value in szBuf), 0 when the key is
// absent or has no value, -1 on failure. A null szBuf with cbBuf 0 asks for
// the length only.
int32_t QLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int32_t cbBuf, int32_t flags);

// Sets szKey to szValue by rewriting the file through a temporary file
// beside it (owner and mode kept); creates a missing file. szFormat takes
// key then value ("%s=%s\n" when null). 1 on success, -1 on failure.
int QLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat);

// 1 when the key's value equals szValue without regard to ASCII case.
int QLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue);

// Appends the file's section names; the list's item count, or -1.
int32_t QLIBCFileEnumSection(const char *szFile, QLIBCList **ppList);

// Appends the names of the directory's sub-directories and regular files
// that pass szPattern (when not null); the list's item count, or -1.
int32_t QLIBCFileEnumDir(const char *szDir, const char *szPattern, QLIBCList **ppList, QLIBCFileEnumFlags flags);

int QLIBCFileIsRegular(const char *szPath);

// Creates an empty regular file unless one exists. 0 or -1.
int QLIBCFileTouch(const char *szPath);

int QLIBCFileLineIsSection(const char *szLine, int32_t cbLine);

// 1 when the line's key equals szKey. Overwrites the "=" that ends the key.
int QLIBCFileLineKeyMatch(char *szLine, const char *szKey);

int QLIBCFileLineMatch(const char *szLine, const char *szPattern, int32_t flags);

#ifdef __cplusplus
}
#endif
