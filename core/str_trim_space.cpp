#include <stdint.h>
#include <string.h>

#include "qlibc_file_internal.h"
#include "qlibc_internal.h"
#include "qlibc_str.h"

extern "C" int32_t QLIBCStrTrimSpace(char *szSrc, char *szDst)
{
    if (!szSrc) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t len = strlen(szSrc);
    auto src = reinterpret_cast<uintptr_t>(szSrc);
    auto dst = reinterpret_cast<uintptr_t>(szDst);
    // A destination inside the text would overwrite what is still to be read.
    if (szDst && dst > src && dst <= src + len) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char *out = szDst ? szDst : szSrc;
    char *start = szSrc;
    while (qlibc::isFormatBlank(*start)) ++start;
    if (!*start) {
        out[0] = '\0';
        return 0;
    }
    char *end = szSrc + len;
    while (end > start && qlibc::isFormatBlank(end[-1])) --end;
    if (end - start >= 2 && *start == '"' && end[-1] == '"') {
        ++start;
        --end;
    }
    size_t n = static_cast<size_t>(end - start);
    // The result could not tell the length; fail before writing anything.
    if (n > INT32_MAX) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    memmove(out, start, n);
    out[n] = '\0';
    return static_cast<int32_t>(n);
}
