/*
 * Returns the next non-empty token: cursor "a,,b" with "," yields "a", then "b".
 */
#include <string.h>

#include "qlibc_str.h"

extern "C" char *QLIBCStrSep(char **ppCursor, const char *szDelim)
{
    if (!ppCursor || !*ppCursor || !szDelim) return nullptr;
    char *token;
    while ((token = strsep(ppCursor, szDelim)) != nullptr)
        if (*token) return token;
    return nullptr;
}
