/*
 * Joins a list's strings into a caller buffer with the separator between neighbours and returns
 * the joined length, or -1 when the result plus its terminator does not fit.
 */
#include <string.h>

#include "qlibc_internal.h"
#include "qlibc_list.h"

extern "C" int32_t QLIBCListDump2Str(const QLIBCList *pList, const char *szSep, char *szOut, int32_t cbOut)
{
    if (!pList || !szSep || !szOut || cbOut <= 0) {
        QLIBC_LOG(LOG_ERR, "%s:%d Parameter error");
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    memset(szOut, 0, static_cast<size_t>(cbOut));
    size_t cbSep = strlen(szSep);
    size_t total = 0;
    char *pos = szOut;
    // An empty list returns 0 with szOut zeroed.
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *s = pList->items[i];
        size_t len = strlen(s);
        size_t add = len + (i > 0 ? cbSep : 0);
        // total excludes the terminator: "ab" and "c" joined by "," give 4, so cbOut must be at
        // least 5.
        total += add;
        // The zero fill keeps what was joined so far terminated.
        if (total >= static_cast<size_t>(cbOut)) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OUTPUT_TOO_SMALL);
            return -1;
        }
        if (i > 0 && cbSep > 0) {
            memcpy(pos, szSep, cbSep);
            pos += cbSep;
        }
        memcpy(pos, s, len);
        pos += len;
    }
    return static_cast<int32_t>(total);
}
