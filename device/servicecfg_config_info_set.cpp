/*
 * Replaces one member list in the file of the row's kind and writes that file back. A parent
 * object that is absent or not an object is replaced by an empty one. The old member is always
 * deleted first, so a null or empty list leaves it removed. JsonRef holds the root's reference
 * throughout. The new array passes to the container only once it has been added.
 */
#include "kova_internal.h"
#include "kova_service.h"
#include "kova_servicecfg_internal.h"
#include "qlibc_err.h"
#include "qlibc_list.h"

namespace {

// A new array holding one string per list item, in list order.
kova::JsonRef arrayOf(const QLIBCList *pList)
{
    kova::JsonRef array(json_object_new_array());
    if (!array) return nullptr;
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *szItem = QLIBCListGet(pList, i);
        // A null item becomes an empty string, so the array keeps the list's length and order.
        json_object *item = json_object_new_string(szItem ? szItem : "");
        if (!item) return nullptr;
        // A failed add leaves the item with its own reference, which is put here; returning null
        // then drops the array together with what it already holds.
        if (json_object_array_add(array.get(), item) != 0) {
            json_object_put(item);
            return nullptr;
        }
    }
    return array;
}

}  // namespace

extern "C" int KOVAServiceCfgConfigInfoSet(const char *szService, SERVICECFG_INFO_TYPE type, const QLIBCList *pList)
{
    if (!szService) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    const SERVICECFG_INFO_ENTRY *row = kova::servicecfgInfoRow(type);
    if (!row) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The file of the row alone: the merged view would write the main
    // file's members into it.
    kova::JsonRef root(KOVAServiceCfgRootObjectGet(szService, row->kind));
    if (!root) {
        KOVA_LOG(LOG_ERR, "%s:%d Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_JSON);
        return -1;
    }
    json_object *container = root.get();
    if (row->szParent) {
        container = kova::servicecfgMember(root.get(), row->szParent);
        if (!json_object_is_type(container, json_type_object)) {
            // A value of another type under that name, such as a string, is removed before an
            // empty object takes its place.
            json_object_object_del(root.get(), row->szParent);
            json_object *fresh = json_object_new_object();
            if (!fresh || json_object_object_add(root.get(), row->szParent, fresh) != 0) {
                json_object_put(fresh);
                KOVA_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            container = fresh;
        }
    }
    json_object_object_del(container, row->szKey);
    if (pList && pList->nItem > 0) {
        kova::JsonRef array = arrayOf(pList);
        if (!array || json_object_object_add(container, row->szKey, array.get()) != 0) {
            KOVA_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        array.release();  // the container holds it now
    }
    return KOVAServiceCfgRootObjectSet(szService, root.get(), row->kind);
}
