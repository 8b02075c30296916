/*
 * Copies one string member of a service's merged config into the caller's buffer.
 */
#include <stdio.h>

#include "kova_internal.h"
#include "kova_service.h"
#include "kova_servicecfg_internal.h"
#include "qlibc_err.h"

extern "C" int KOVAServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuf, int cbBuf)
{
    if (!szService || !szKey || !szBuf || cbBuf <= 0) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // This fails when the main file is missing or invalid.
    kova::JsonRef merged(KOVAServiceCfgRootObjectGetMerged(szService));
    if (!merged) return -1;
    json_object *value = kova::servicecfgMember(merged.get(), szKey);
    // 0 means the key is absent, 1 means it was copied, and -1 means an error or a value that is
    // no string.
    if (!value) return 0;
    if (!json_object_is_type(value, json_type_string)) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_JSON);
        return -1;
    }
    // A longer value is cut to cbBuf-1 characters and still returns 1.
    snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", json_object_get_string(value));
    return 1;
}
