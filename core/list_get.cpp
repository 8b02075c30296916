/*
 * Returns the item at an index; a null list or an index outside 0..nItem-1 gives null.
 */
#include "qlibc_internal.h"
#include "qlibc_list.h"

extern "C" const char *QLIBCListGet(const QLIBCList *pList, int32_t index)
{
    if (!pList || index < 0 || index >= pList->nItem) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return pList->items[index];
}
