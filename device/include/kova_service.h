// Service queries on the configuration files: the services there are, their
// run state, string members and member lists, and replacing one such list.
#pragma once

#include <stdint.h>

#include "kova_servicecfg.h"
#include "qlibc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// One member list at a time; a combination of the bits, or any other
// signed 32-bit value, is refused.
typedef enum SERVICECFG_INFO_TYPE
#ifdef __cplusplus
    : int32_t
#endif
{
    SERVICECFG_INFO_VOLUME = 1,
    SERVICECFG_INFO_SHARE = 2,
    SERVICECFG_INFO_UPSTART = 4,
    SERVICECFG_INFO_SYSV = 8,
    SERVICECFG_INFO_REQUIRED_SERVICE = 16,
    SERVICECFG_INFO_CONFLICT_SERVICE = 32,
    SERVICECFG_INFO_FIREWALL_SECTION = 64,
    SERVICECFG_INFO_CUSTOM = 128,
    SERVICECFG_INFO_REQUEST_SERVICE = 256,
} SERVICECFG_INFO_TYPE;

typedef struct SERVICECFG_INFO_ENTRY {
    SERVICECFG_INFO_TYPE type;  // 0 ends the table
    const char *szKey;          // the member holding the list; null ends the table
    const char *szParent;       // the top-level object holding it, null for a top-level member
    SERVICECFG_KIND kind;       // the file a set writes
} SERVICECFG_INFO_ENTRY;

// A signed 32-bit number, as the caller's variable holding it.
typedef enum SERVICE_RUNKEY
#ifdef __cplusplus
    : int32_t
#endif
{
    SERVICE_RUNKEY_START = 1,
    SERVICE_RUNKEY_STOP = 2,
    SERVICE_RUNKEY_PAUSE = 3,
} SERVICE_RUNKEY;

// Appends the names of the valid services. 0 or -1.
int KOVAServiceEnum(QLIBCList **ppList);

// 1 when "is_package" is exactly "yes", else 0 (every failure included).
int KOVAServiceIsPackage(const char *szService);

// 0 with the run state in *pRunKey, or -1 (*pRunKey untouched).
int KOVAServiceCfgRunKeyGet(const char *szService, SERVICE_RUNKEY *pRunKey);

// 1 when the run key is start or pause, else 0 (every failure included).
int KOVAServiceIsEnabled(const char *szService);

// Copies a top-level string member of the merged view into szBuf (cut to
// cbBuf - 1 characters). 1 copied, 0 absent or null (szBuf untouched), -1.
int KOVAServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuf, int cbBuf);

// The info table, ended by a row of type 0.
const SERVICECFG_INFO_ENTRY *KOVAServiceCfgInfoTableGet(void);

// Appends the strings of the selected list of the merged view that *ppList
// does not hold yet. 0 or -1.
int KOVAServiceCfgConfigInfoGet(const char *szService, SERVICECFG_INFO_TYPE type, QLIBCList **ppList);

// Replaces the selected list in the file of the row's kind with pList's
// strings (a null or empty list removes the member) and writes it. 0 or -1.
int KOVAServiceCfgConfigInfoSet(const char *szService, SERVICECFG_INFO_TYPE type, const QLIBCList *pList);

// Appends the string elements of pObj's array member szKey that *ppList does
// not hold yet. The item count afterwards, 0 when the member is absent or no
// array, -1.
int32_t KOVAServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey, QLIBCList **ppList);

#ifdef __cplusplus
}
#endif
