// Layout helpers shared by the list sources.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qlibc_list.h"

namespace qlibc {

// The four counts and two pointers in front of the item array.
constexpr int32_t kListHeaderSize = static_cast<int32_t>(offsetof(QLIBCList, items));
constexpr int32_t kListSlotSize = static_cast<int32_t>(sizeof(char *));

// The block's last byte is kept for the shared empty string alone, so no
// stored string (an empty one included) can ever sit at the hole address.
inline int32_t listInitialFree(int32_t cbSize) { return cbSize - kListHeaderSize - 1; }

// Points the header of a block of cbSize bytes at an empty string area.
inline void listInitBlock(QLIBCList *pList, int32_t cbSize, int32_t sortKind)
{
    char *block = reinterpret_cast<char *>(pList);
    pList->cbSize = cbSize;
    pList->nItem = 0;
    pList->cbFree = listInitialFree(cbSize);
    pList->sortKind = sortKind;
    pList->pEmpty = block + cbSize - 1;
    *pList->pEmpty = '\0';
    pList->pStrTop = pList->pEmpty;
}

}  // namespace qlibc
