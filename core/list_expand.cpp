/*
 * Doubles a list's block: a new block twice the size gets the same sort kind and every item, then
 * the old block is freed and the new one returned. On failure null comes back and the old block
 * stays valid.
 */
#include <stdlib.h>
#include <string.h>

#include "qlibc_internal.h"
#include "qlibc_list_internal.h"

extern "C" QLIBCList *QLIBCListExpand(QLIBCList *pList)
{
    // Above INT32_MAX / 2 the doubled int32_t size would overflow.
    if (!pList || pList->cbSize > INT32_MAX / 2) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int32_t cbNew = pList->cbSize * 2;
    auto *pNew = static_cast<QLIBCList *>(malloc(static_cast<size_t>(cbNew)));
    if (!pNew) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    qlibc::listInitBlock(pNew, cbNew, pList->sortKind);
    // Only live strings move over, item 0 highest: removed strings' bytes
    // stay behind in the old block.
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *s = pList->items[i];
        // Empty slots point at the new block's pEmpty and cost only a slot.
        if (s == pList->pEmpty) {
            pNew->items[i] = pNew->pEmpty;
            pNew->cbFree -= qlibc::kListSlotSize;
            continue;
        }
        size_t n = strlen(s) + 1;
        pNew->pStrTop -= n;
        memcpy(pNew->pStrTop, s, n);
        pNew->items[i] = pNew->pStrTop;
        pNew->cbFree -= qlibc::kListSlotSize + static_cast<int32_t>(n);
    }
    pNew->nItem = pList->nItem;
    free(pList);
    return pNew;
}
