#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "kova_internal.h"
#include "kova_servicecfg.h"
#include "qlibc_err.h"
#include "qlibc_file.h"
#include "qlibc_list.h"

namespace {

struct ListFree {
    void operator()(QLIBCList *p) const { QLIBCListFree(p); }
};

bool endsWithCfg(const char *szName)
{
    size_t len = strlen(szName);
    return len >= 4 && strcmp(szName + len - 4, ".cfg") == 0;
}

void moveAside(const char *szName, const char *szPath)
{
    char szTarget[255];
    int n = snprintf(szTarget, sizeof szTarget, "/usr/kova/etc/kovaservice.d/error/%s", szName);
    // A cut name would land on another file in the error directory.
    if (n < 0 || static_cast<size_t>(n) >= sizeof szTarget) return;
    if (mkdir("/usr/kova/etc/kovaservice.d/error", 0755) != 0) {
        int err = errno;
        KOVA_LOG(LOG_ERR, "%s:%d Failed to mkdir [%s] errno=%d/%m", "/usr/kova/etc/kovaservice.d/error", err);
    }
    if (rename(szPath, szTarget) != 0) {
        int err = errno;
        KOVA_LOG(LOG_ERR, "%s:%d Failed to move file [%s] to [%s] errno=%d/%m", szPath, szTarget, err);
    }
}

}  // namespace

extern "C" int KOVAServiceCfgEnum(QLIBCList **ppList)
{
    if (!ppList) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    std::unique_ptr<QLIBCList, ListFree> names(QLIBCListAlloc(1024));
    if (!names) return -1;
    QLIBCList *pNames = names.release();
    int32_t listed = QLIBCFileEnumDir("/usr/kova/etc/kovaservice.d", nullptr, &pNames, QLIBC_FILE_ENUM_REG);
    names.reset(pNames);
    if (listed < 0) return -1;
    for (int32_t i = 0; i < names->nItem; ++i) {
        const char *szName = QLIBCListGet(names.get(), i);
        if (!szName || !endsWithCfg(szName)) continue;
        char szPath[255];
        int n = snprintf(szPath, sizeof szPath, "/usr/kova/etc/kovaservice.d/%s", szName);
        // A cut path would be another file's.
        if (n < 0 || static_cast<size_t>(n) >= sizeof szPath) continue;
        if (KOVAServiceCfgValidate(szPath) == 0) {
            // A path left out would make the listing look complete when it is not.
            if (QLIBCListAppend(ppList, szPath) < 0) return -1;
            continue;
        }
        // Only a file read whole and found broken is moved; one that could
        // not be read may be whole on the next look.
        if (QLIBCErrGet() == QLIBC_ERR_BAD_JSON) moveAside(szName, szPath);
    }
    return 0;
}
