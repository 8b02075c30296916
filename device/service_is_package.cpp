/*
 * Treats a service as a package only when its "is_package" string member equals "yes"; a null
 * name, an absent member or any failure gives 0.
 */
#include <string.h>

#include "kova_internal.h"
#include "kova_service.h"
#include "qlibc_err.h"

extern "C" int KOVAServiceIsPackage(const char *szService)
{
    if (!szService) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    char szValue[32];
    if (KOVAServiceCfgStringValueGet(szService, "is_package", szValue, sizeof szValue) != 1) return 0;
    return strcmp(szValue, "yes") == 0 ? 1 : 0;
}
