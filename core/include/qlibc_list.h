// The packed string list: one heap block holding a header, item pointers
// growing up from it and the strings packed down from the block's end.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QLIBC_LIST_SORT_NONE = 0,
    QLIBC_LIST_SORT_BYTES = 1,
    QLIBC_LIST_SORT_UNICODE_CASE = 0x10,
};

typedef struct QLIBCList {
    int32_t cbSize;
    int32_t nItem;
    int32_t cbFree;
    int32_t sortKind;
    char *pStrTop;
    char *pEmpty;
    char *items[];
} QLIBCList;

QLIBCList *QLIBCListAlloc(int32_t cbSize);
void QLIBCListFree(QLIBCList *pList);
void QLIBCListReset(QLIBCList *pList);
const char *QLIBCListGet(const QLIBCList *pList, int32_t index);
int32_t QLIBCListInsert(QLIBCList **ppList, int32_t index, const char *szStr);
int32_t QLIBCListAppend(QLIBCList **ppList, const char *szStr);
int32_t QLIBCListPrepend(QLIBCList **ppList, const char *szStr);
const char *QLIBCListRemove(QLIBCList *pList, int32_t index);
const char *QLIBCListRemoveFirst(QLIBCList *pList);
const char *QLIBCListRemoveLast(QLIBCList *pList);
int32_t QLIBCListFind(const QLIBCList *pList, const char *szStr);
int32_t QLIBCListBSearch(const QLIBCList *pList, int32_t hi, int32_t lo, const char *szStr, int bCaseInsensitive);
QLIBCList *QLIBCListExpand(QLIBCList *pList);
int32_t QLIBCListDump2Str(const QLIBCList *pList, const char *szSep, char *szOut, int32_t cbOut);

#ifdef __cplusplus
}
#endif
