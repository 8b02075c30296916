/*
 * Writes a JSON object to a config path. The directory is created first, the text goes to a
 * temporary file beside the target, and a rename puts it in place. The Set function maps a service
 * and kind to the path and writes there.
 */
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kova_fs.h"
#include "kova_internal.h"
#include "kova_servicecfg.h"
#include "kova_servicecfg_internal.h"
#include "qlibc_err.h"
#include "qlibc_raii.h"

extern "C" int KOVAServiceCfgRootObjectWrite(const char *szPath, json_object *pObj)
{
    if (!szPath) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!pObj) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "NULL != pObj", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // dirname may change the string it is given, so it works on a copy.
    qlibc::UniqueMalloc<char> copy(strdup(szPath));
    const char *szDir = copy ? dirname(copy.get()) : nullptr;
    if (!szDir || !*szDir) {
        KOVA_LOG(LOG_ERR, "%s:%d faild to get dir path [%s]", szPath);
        return -1;
    }
    // A directory that already exists is not a failure.
    if (KOVAFSMkdirP(szDir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        // errno is saved and restored around the error getters so that %m in the log shows the
        // mkdir failure.
        int err = errno;
        int32_t code = QLIBCErrGet();
        const char *szFile = QLIBCErrGetFile();
        int32_t line = QLIBCErrGetLine();
        errno = err;
        KOVA_LOG(LOG_ERR, "%s:%d KOVAFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", szDir, static_cast<unsigned>(code),
                 szFile ? szFile : "", static_cast<int>(line));
        return -1;
    }
    char szTemp[kova::kServiceCfgPathMax];
    // ".../abc.cfg" gives ".../abc.cfg.XXXXXX"; mkstemp replaces the six X's to make a unique
    // name.
    int n = snprintf(szTemp, sizeof szTemp, "%s.XXXXXX", szPath);
    // A cut pattern would make the temporary file under another name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof szTemp) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::UniqueFd fd(mkstemp(szTemp));
    if (!fd) {
        KOVA_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    // The descriptor only reserves the name; the JSON writer opens the file again by that name.
    fd.reset();
    if (json_object_to_file_ext(szTemp, pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        KOVA_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    // The rename replaces the target in one step, so readers see either the old file or the new
    // one whole.
    if (rename(szTemp, szPath) != 0) {
        KOVA_ERR_RECORD(QLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    // mkstemp creates the file as 0600, and rewriting it keeps that mode, so it is widened here.
    if (chmod(szPath, 0644) != 0) {
        KOVA_LOG(LOG_ERR, "%s:%d Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    return 0;
}

extern "C" int KOVAServiceCfgRootObjectSet(const char *szServ, json_object *pObj, SERVICECFG_KIND kind)
{
    if (!szServ || !pObj) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char szPath[kova::kServiceCfgPathMax];
    // The path getter has already recorded the error.
    if (KOVAServiceCfgConfigPathGet(kind, szServ, szPath, sizeof szPath) != 0) return -1;
    return KOVAServiceCfgRootObjectWrite(szPath, pObj);
}
