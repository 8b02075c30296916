// Service configuration files: the main file a service is installed with,
// the override file of changes made on this machine and the runtime file of
// the running system, each one JSON object.
#pragma once

#include <stdint.h>

#include "qlibc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// The JSON values are json-c objects; callers that only pass them along need
// no json-c header.
struct json_object;

// A signed 32-bit number: a caller may pass any value, and every one other
// than these three is refused, so C++ must be able to hold it.
typedef enum SERVICECFG_KIND
#ifdef __cplusplus
    : int32_t
#endif
{
    SERVICECFG_KIND_MAIN = 0,      // must exist and pass validation
    SERVICECFG_KIND_OVERRIDE = 1,  // missing: an empty object stands in
    SERVICECFG_KIND_RUNTIME = 2,   // missing: an empty object stands in
} SERVICECFG_KIND;

// Writes the path of the service's file of that kind into szPath. 0, or -1
// with the bad-parameter code (also for a name holding '/' and for a path
// that does not fit cbPath bytes).
int KOVAServiceCfgConfigPathGet(SERVICECFG_KIND kind, const char *szServ, char *szPath, int cbPath);

// The object of one file, with one reference for the caller (release with
// json_object_put), or null.
struct json_object *KOVAServiceCfgRootObjectGet(const char *szServ, SERVICECFG_KIND kind);

// The main object with the override's and then the runtime's top-level
// members put over it, or null. One reference for the caller.
struct json_object *KOVAServiceCfgRootObjectGetMerged(const char *szServ);

// Puts every top-level member of pSrc into pDst, replacing one of the same
// name; the values are shared, not copied. Nothing when either is null or
// not an object.
void KOVAServiceCfgObjectMerge(struct json_object *pSrc, struct json_object *pDst);

// Writes pObj as pretty-printed JSON to szPath through a temporary file
// beside it, mode 0644. 0 or -1.
int KOVAServiceCfgRootObjectWrite(const char *szPath, struct json_object *pObj);

// Writes pObj as the service's file of that kind. 0 or -1.
int KOVAServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, SERVICECFG_KIND kind);

// Checks a main configuration file on disk. 0 when it passes, else -1 with
// a code: 0x4000 only when the file was read whole and is not JSON or
// breaks a rule.
int KOVAServiceCfgValidate(const char *szPath);

// Appends the full paths of the valid main files to *ppList; main files that
// are not JSON or break a rule are moved to the error directory. 0 or -1.
int KOVAServiceCfgEnum(QLIBCList **ppList);

#ifdef __cplusplus
}
#endif
