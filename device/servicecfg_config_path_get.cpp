/*
 * Builds the full path of a service's config file for one of three kinds (main, override, runtime)
 * into the caller's buffer. Every argument is checked first, and a service name holding a '/' is
 * refused. A result that does not fit the buffer is also refused, and the buffer is then left
 * empty.
 */
#include <stdio.h>
#include <string.h>

#include "kova_internal.h"
#include "kova_servicecfg.h"
#include "qlibc_err.h"

extern "C" int KOVAServiceCfgConfigPathGet(SERVICECFG_KIND kind, const char *szServ, char *szPath, int cbPath)
{
    if (!szServ) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!szPath) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (cbPath <= 0) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "0 < cbPath", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Only the three kinds the switch below handles get through, so n is always set by one of
    // them.
    if (kind < SERVICECFG_KIND_MAIN || kind > SERVICECFG_KIND_RUNTIME) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // A '/' would lead the name out of its directory.
    if (strchr(szServ, '/')) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) == strchr(szServ, '/')", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The cast cannot wrap, since cbPath was checked to be positive.
    const size_t cb = static_cast<size_t>(cbPath);
    int n = -1;
    switch (kind) {
    // Service "abc" gives "/usr/kova/etc/kovaservice.d/abc.cfg", 35 characters, so cbPath must be
    // at least 36.
    case SERVICECFG_KIND_MAIN: n = snprintf(szPath, cb, "/usr/kova/etc/kovaservice.d/%s.cfg", szServ); break;
    case SERVICECFG_KIND_OVERRIDE:
        n = snprintf(szPath, cb, "/usr/kova/etc/kovaservice.override/%s.cfg", szServ);
        break;
    case SERVICECFG_KIND_RUNTIME: n = snprintf(szPath, cb, "/run/kovaservice/service/%s.cfg", szServ); break;
    }
    // A cut path would name another file.
    if (n < 0 || n >= cbPath) {
        // The caller never sees a partial path.
        szPath[0] = '\0';
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "cbPath > strlen(path)", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    return 0;
}
