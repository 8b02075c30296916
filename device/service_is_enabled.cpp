/*
 * Treats a service as enabled when its run key is start or pause; a null name or any failed lookup
 * reads as 0.
 */
#include "kova_internal.h"
#include "kova_service.h"
#include "qlibc_err.h"

extern "C" int KOVAServiceIsEnabled(const char *szService)
{
    if (!szService) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    SERVICE_RUNKEY runKey;
    if (KOVAServiceCfgRunKeyGet(szService, &runKey) != 0) return 0;
    return runKey == SERVICE_RUNKEY_START || runKey == SERVICE_RUNKEY_PAUSE ? 1 : 0;
}
