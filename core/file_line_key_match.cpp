/*
 * Returns 1 when a non-comment line's text before its first '=', trimmed of blanks, equals the
 * key; the line is cut at that '='.
 */
#include <stdlib.h>
#include <string.h>

#include "qlibc_file.h"
#include "qlibc_internal.h"
#include "qlibc_raii.h"
#include "qlibc_str.h"

extern "C" int QLIBCFileLineKeyMatch(char *szLine, const char *szKey)
{
    if (!szLine || !szKey) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    size_t len = strlen(szLine);
    // Sized to the whole line, so the trimmed token, a part of it, fits.
    qlibc::UniqueMalloc<char> scratch(static_cast<char *>(malloc(len + 1)));
    if (!scratch) return 0;
    if (szLine[0] == '#' || szLine[0] == ';') return 0;
    char *cursor = szLine;
    char *token = QLIBCStrSep(&cursor, "=");
    if (!token) return 0;
    if (QLIBCStrTrimSpace(token, scratch.get()) < 0) return 0;
    return strcmp(scratch.get(), szKey) == 0 ? 1 : 0;
}
