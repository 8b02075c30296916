/*
 * Removes an item by index and returns its string, which still lies inside the block; only the
 * slot is counted back as free. RemoveFirst and RemoveLast pass 0 and nItem-1, so on an empty list
 * they return null.
 */
#include <string.h>

#include "qlibc_internal.h"
#include "qlibc_list_internal.h"

extern "C" const char *QLIBCListRemove(QLIBCList *pList, int32_t index)
{
    if (!pList || pList->nItem <= 0 || index < 0 || index >= pList->nItem) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // The string's bytes stay until the next growth or reset.
    const char *s = pList->items[index];
    pList->nItem -= 1;
    // Later items shift down one slot to close the gap.
    memmove(&pList->items[index], &pList->items[index + 1],
            static_cast<size_t>(pList->nItem - index) * sizeof(char *));
    pList->cbFree += qlibc::kListSlotSize;
    return s;
}

extern "C" const char *QLIBCListRemoveFirst(QLIBCList *pList)
{
    if (!pList) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return QLIBCListRemove(pList, 0);
}

extern "C" const char *QLIBCListRemoveLast(QLIBCList *pList)
{
    if (!pList) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return QLIBCListRemove(pList, pList->nItem - 1);
}
