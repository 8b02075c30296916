/*
 * Turns a service's auto_start and pause settings from its merged config into a run key.
 */
#include <strings.h>

#include "kova_internal.h"
#include "kova_service.h"
#include "qlibc_err.h"

extern "C" int KOVAServiceCfgRunKeyGet(const char *szService, SERVICE_RUNKEY *pRunKey)
{
    if (!szService || !pRunKey) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Six bytes: the values are compared as cut to five characters.
    char szAuto[6] = "";
    // auto_start must be present (a return of 1); pause may be missing (0), which leaves szPause
    // empty.
    if (KOVAServiceCfgStringValueGet(szService, "auto_start", szAuto, sizeof szAuto) != 1) return -1;
    char szPause[6] = "";
    if (KOVAServiceCfgStringValueGet(szService, "pause", szPause, sizeof szPause) < 0) return -1;
    // auto_start "yes" with pause "yes" gives PAUSE; with pause missing it gives START.
    if (strcasecmp(szAuto, "yes") == 0) {
        *pRunKey = strcasecmp(szPause, "yes") == 0 ? SERVICE_RUNKEY_PAUSE : SERVICE_RUNKEY_START;
    } else if (strcasecmp(szAuto, "no") == 0) {
        *pRunKey = SERVICE_RUNKEY_STOP;
    } else if (strcasecmp(szAuto, "pause") == 0) {
        *pRunKey = SERVICE_RUNKEY_PAUSE;
    } else {
        // Any other auto_start value, such as "maybe", is treated as a broken config.
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_JSON);
        return -1;
    }
    return 0;
}
