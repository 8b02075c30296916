// Token splitting and trimming of the key=value format.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Next non-empty token of *ppCursor split at any character of szDelim (the
// delimiter is overwritten with NUL, as strsep does); null when none is left.
char *QLIBCStrSep(char **ppCursor, const char *szDelim);

// Drops blanks (space, tab, CR, LF) at both ends, then one pair of
// surrounding double quotes. Writes to szDst, or in place when szDst is null
// or szSrc. Returns the trimmed length, or -1.
int32_t QLIBCStrTrimSpace(char *szSrc, char *szDst);

#ifdef __cplusplus
}
#endif
