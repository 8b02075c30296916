#include <unistd.h>

#include "kova_internal.h"
#include "kova_servicecfg.h"
#include "kova_servicecfg_internal.h"
#include "qlibc_err.h"

using kova::JsonFileRead;
using kova::JsonRef;

extern "C" json_object *KOVAServiceCfgRootObjectGet(const char *szServ, SERVICECFG_KIND kind)
{
    if (!szServ) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char szPath[kova::kServiceCfgPathMax];
    if (KOVAServiceCfgConfigPathGet(kind, szServ, szPath, sizeof szPath) != 0) {
        KOVA_LOG(LOG_ERR, "%s:%d Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    JsonRef obj;
    JsonFileRead read = kova::servicecfgReadJsonFile(szPath, &obj);
    if (kind == SERVICECFG_KIND_MAIN && (read == JsonFileRead::kMissing || read == JsonFileRead::kNotRegular)) {
        KOVA_LOG(LOG_ERR, "%s:%d service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    // Something there that cannot be read is no missing file: an empty
    // object in its place would let the next set overwrite it.
    if (read == JsonFileRead::kNotRegular || read == JsonFileRead::kFailed) {
        KOVA_ERR_RECORD(QLIBC_ERR_READ_FAILED);
        // A main file not read whole is not judged, yet the service cannot
        // be loaded: say so, as for one found invalid.
        if (kind == SERVICECFG_KIND_MAIN) KOVA_LOG(LOG_ERR, "%s:%d Failed to validate service file [%s]", szPath);
        return nullptr;
    }
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            KOVA_LOG(LOG_ERR, "%s:%d Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }
    if (kind == SERVICECFG_KIND_MAIN) {
        if (!json_object_is_type(obj.get(), json_type_object)) {
            KOVA_LOG(LOG_ERR, "%s:%d Incorrect object format on service [%s]", szServ);
            return nullptr;
        }
        if (KOVAServiceCfgValidate(szPath) != 0) {
            KOVA_LOG(LOG_ERR, "%s:%d Failed to validate service file [%s]", szPath);
            return nullptr;
        }
    } else if (!json_object_is_type(obj.get(), json_type_object)) {
        KOVA_LOG(LOG_ERR, "%s:%d Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ,
                 static_cast<int>(kind), szPath);
        unlink(szPath);
        return nullptr;
    }
    return obj.release();
}

extern "C" json_object *KOVAServiceCfgRootObjectGetMerged(const char *szServ)
{
    if (!szServ) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    JsonRef merged(KOVAServiceCfgRootObjectGet(szServ, SERVICECFG_KIND_MAIN));
    if (!merged) return nullptr;
    for (SERVICECFG_KIND kind : {SERVICECFG_KIND_OVERRIDE, SERVICECFG_KIND_RUNTIME}) {
        JsonRef layer(KOVAServiceCfgRootObjectGet(szServ, kind));
        KOVAServiceCfgObjectMerge(layer.get(), merged.get());
    }
    return merged.release();
}

extern "C" void KOVAServiceCfgObjectMerge(json_object *pSrc, json_object *pDst)
{
    if (!json_object_is_type(pSrc, json_type_object) || !json_object_is_type(pDst, json_type_object)) return;
    // Into itself: every member already stands where it would be put, and
    // deleting one would free the value about to be added.
    if (pSrc == pDst) return;
    // The source may be a member of the target that a delete below would
    // free while it is walked.
    JsonRef hold(json_object_get(pSrc));
    json_object_object_foreach(pSrc, key, value)
    {
        json_object_object_del(pDst, key);
        json_object *ref = json_object_get(value);
        if (json_object_object_add(pDst, key, ref) != 0) json_object_put(ref);
    }
}
