/*
 * Adds each distinct string element of a JSON array member to a list that already exists.
 */
#include "kova_internal.h"
#include "kova_service.h"
#include "kova_servicecfg_internal.h"
#include "qlibc_err.h"
#include "qlibc_list.h"

extern "C" int32_t KOVAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, QLIBCList **ppList)
{
    // The list must already exist, since this only appends to it.
    if (!pObj || !szKey || !ppList || !*ppList) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object *array = kova::servicecfgMember(pObj, szKey);
    // A missing key or a value that is no array yields nothing, not an error.
    if (!json_object_is_type(array, json_type_array)) return 0;
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) continue;
        const char *szText = json_object_get_string(element);
        // With an empty list, ["a","b","a"] adds two strings.
        if (QLIBCListFind(*ppList, szText) >= 0) continue;
        // A string left out would make the list look complete when it is not.
        if (QLIBCListAppend(ppList, szText) < 0) return -1;
    }
    // The count includes any items the list held before.
    return (*ppList)->nItem;
}
