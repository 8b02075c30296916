/*
 * A binary search over a sorted range of items returns the match index, or ~insertionPoint on a
 * miss; QLIBCListFind uses it for byte-sorted lists and scans linearly otherwise.
 */
#include <string.h>

#include "qlibc_internal.h"
#include "qlibc_list.h"
#include "qlibc_unicode.h"

extern "C" int32_t QLIBCListBSearch(const QLIBCList *pList, int32_t hi, int32_t lo, const char *szStr,
                                    int bCaseInsensitive)
{
    if (!pList || !szStr) return -1;
    // Never read past the items, whatever range the caller names.
    if (hi >= pList->nItem) hi = pList->nItem - 1;
    if (lo < 0) lo = 0;
    if (hi == -1) return -1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int cmp = bCaseInsensitive ? QLIBCUnicodeUtf8StrCaseCmp(szStr, pList->items[mid])
                                   : strcmp(szStr, pList->items[mid]);
        // A -2 from the case-insensitive compare ends the search as a miss at the current lo.
        if (bCaseInsensitive && cmp == -2) return ~lo;
        if (cmp < 0)
            hi = mid - 1;
        else if (cmp > 0)
            lo = mid + 1;
        else
            return mid;
    }
    // Searching "b" in ["a","c"] ends with lo 1 and returns ~1, which is -2.
    return ~lo;
}

extern "C" int32_t QLIBCListFind(const QLIBCList *pList, const char *szStr)
{
    // Lists sorted case-insensitively are refused here.
    if (!pList || !szStr || pList->sortKind == QLIBC_LIST_SORT_UNICODE_CASE) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pList->sortKind == QLIBC_LIST_SORT_BYTES) {
        int32_t r = QLIBCListBSearch(pList, pList->nItem - 1, 0, szStr, 0);
        return r < 0 ? -1 : r;
    }
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *s = pList->items[i];
        // Empty slots never match.
        if (s != pList->pEmpty && strcmp(s, szStr) == 0) return i;
    }
    return -1;
}
