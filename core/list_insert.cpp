/*
 * Inserts a string into a list block, doubling the block until the string and its slots fit;
 * Append and Prepend pass index nItem and 0. Sorted lists ignore the caller's index and take the
 * binary-search position, and an index past the end pads the gap with empty slots. Growth may
 * replace the block, so the new one is stored through ppList.
 */
#include <stdint.h>
#include <string.h>

#include "qlibc_internal.h"
#include "qlibc_list_internal.h"
#include "qlibc_raii.h"

namespace {

// A string inside the block would be freed by a growth before it is copied.
bool livesInBlock(const QLIBCList *pList, const char *s)
{
    auto begin = reinterpret_cast<uintptr_t>(pList);
    auto p = reinterpret_cast<uintptr_t>(s);
    return p >= begin && p - begin < static_cast<uintptr_t>(pList->cbSize);
}

// Free bytes the largest block reachable by doubling could offer at best.
int64_t bestReachableFree(const QLIBCList *pList)
{
    // A 512-byte block doubles up to 1073741824 bytes, the first size above INT32_MAX / 2.
    int64_t size = pList->cbSize;
    while (size <= INT32_MAX / 2) size *= 2;
    return size - qlibc::kListHeaderSize - 1 - int64_t{pList->nItem} * qlibc::kListSlotSize;
}

}  // namespace

extern "C" int32_t QLIBCListInsert(QLIBCList **ppList, int32_t index, const char *szStr)
{
    if (!ppList || !*ppList || !szStr || index < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCList *pList = *ppList;
    int64_t n = static_cast<int64_t>(strlen(szStr)) + 1;

    if (pList->sortKind == QLIBC_LIST_SORT_BYTES || pList->sortKind == QLIBC_LIST_SORT_UNICODE_CASE) {
        int32_t r = QLIBCListBSearch(pList, pList->nItem - 1, 0, szStr,
                                     pList->sortKind == QLIBC_LIST_SORT_UNICODE_CASE);
        // A match inserts ahead of the equal item; a miss decodes ~r to the insertion point.
        index = r >= 0 ? r : ~r;
    }

    // Index 5 into 3 items takes 3 slots: two empty gap slots and the item's own.
    int64_t slots = index < pList->nItem ? 1 : int64_t{index} - pList->nItem + 1;
    int64_t need = n + slots * qlibc::kListSlotSize;
    // No doubling can ever hold it: fail before allocating anything.
    if (need > bestReachableFree(pList)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    qlibc::UniqueMalloc<char> ownCopy;
    if (pList->cbFree < need && livesInBlock(pList, szStr)) {
        // The growth frees the block the string is read from.
        ownCopy.reset(static_cast<char *>(malloc(static_cast<size_t>(n))));
        if (!ownCopy) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        memcpy(ownCopy.get(), szStr, static_cast<size_t>(n));
        szStr = ownCopy.get();
    }
    // If a doubling fails, *ppList still holds the last good block.
    while (pList->cbFree < need) {
        QLIBCList *pNew = QLIBCListExpand(pList);
        if (!pNew) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        *ppList = pList = pNew;
    }

    pList->pStrTop -= n;
    memmove(pList->pStrTop, szStr, static_cast<size_t>(n));
    if (index < pList->nItem) {
        memmove(&pList->items[index + 1], &pList->items[index],
                static_cast<size_t>(pList->nItem - index) * sizeof(char *));
        pList->nItem += 1;
    } else {
        // Gap slots share the pEmpty marker.
        for (int32_t i = pList->nItem; i < index; ++i) pList->items[i] = pList->pEmpty;
        pList->nItem = index + 1;
    }
    pList->items[index] = pList->pStrTop;
    // need already counts gap slots, so cbFree falls by the string bytes plus every slot used.
    pList->cbFree -= static_cast<int32_t>(need);
    return index;
}

extern "C" int32_t QLIBCListAppend(QLIBCList **ppList, const char *szStr)
{
    if (!ppList || !*ppList || !szStr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    return QLIBCListInsert(ppList, (*ppList)->nItem, szStr);
}

extern "C" int32_t QLIBCListPrepend(QLIBCList **ppList, const char *szStr)
{
    if (!ppList || !*ppList || !szStr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    return QLIBCListInsert(ppList, 0, szStr);
}
