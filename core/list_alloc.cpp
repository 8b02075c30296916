/*
 * Creates, frees and resets a list that lives in one malloc'd block; reset reinitializes the block
 * in place with its own size and sort kind.
 */
#include <stdlib.h>

#include "qlibc_internal.h"
#include "qlibc_list_internal.h"

extern "C" QLIBCList *QLIBCListAlloc(int32_t cbSize)
{
    // A 100-byte request gets 512.
    if (cbSize < 512) cbSize = 512;
    auto *pList = static_cast<QLIBCList *>(malloc(static_cast<size_t>(cbSize)));
    if (!pList) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    qlibc::listInitBlock(pList, cbSize, QLIBC_LIST_SORT_NONE);
    return pList;
}

extern "C" void QLIBCListFree(QLIBCList *pList) { free(pList); }

extern "C" void QLIBCListReset(QLIBCList *pList)
{
    if (!pList) return;
    qlibc::listInitBlock(pList, pList->cbSize, pList->sortKind);
}
