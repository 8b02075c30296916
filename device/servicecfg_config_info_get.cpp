/*
 * Reads one member list from a service's merged configuration. servicecfgInfoRow maps a single
 * type bit to its table row, which names the member and, for a nested list, the top-level object
 * holding it. The strings of that array are appended to the caller's list, skipping ones it
 * already holds.
 */
#include "kova_internal.h"
#include "kova_service.h"
#include "kova_servicecfg_internal.h"
#include "qlibc_err.h"

namespace kova {

const SERVICECFG_INFO_ENTRY *servicecfgInfoRow(SERVICECFG_INFO_TYPE type)
{
    // The scan stops at a row of type 0 or a null key, so a combination such as 3 finds no row.
    for (const SERVICECFG_INFO_ENTRY *row = KOVAServiceCfgInfoTableGet(); row->type != 0 && row->szKey; ++row)
        if (row->type == type) return row;
    return nullptr;
}

}  // namespace kova

extern "C" int KOVAServiceCfgConfigInfoGet(const char *szService, SERVICECFG_INFO_TYPE type, QLIBCList **ppList)
{
    if (!szService || !ppList || !*ppList) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    const SERVICECFG_INFO_ENTRY *row = kova::servicecfgInfoRow(type);
    if (!row) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    kova::JsonRef merged(KOVAServiceCfgRootObjectGetMerged(szService));
    if (!merged) return -1;
    if (!json_object_is_type(merged.get(), json_type_object)) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_JSON);
        return -1;
    }
    json_object *container = row->szParent ? kova::servicecfgMember(merged.get(), row->szParent) : merged.get();
    // An absent parent object counts as an empty list: 0, with nothing appended.
    if (!container) return 0;
    if (!json_object_is_type(container, json_type_object)) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_JSON);
        return -1;
    }
    return KOVAServiceCfgListGetFromArray(container, row->szKey, ppList) < 0 ? -1 : 0;
}
