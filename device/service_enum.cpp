/*
 * Lists service names from the full paths of the valid main configuration files that
 * KOVAServiceCfgEnum appends to a scratch list. Each name is the path's last component with its
 * four-character suffix dropped. The scratch list lives in a unique_ptr, which lets go of it only
 * around the enumeration call.
 */
#include <stdio.h>
#include <string.h>

#include <memory>

#include "kova_internal.h"
#include "kova_service.h"
#include "qlibc_err.h"
#include "qlibc_list.h"

namespace {

struct ListFree {
    void operator()(QLIBCList *p) const { QLIBCListFree(p); }
};

}  // namespace

extern "C" int KOVAServiceEnum(QLIBCList **ppList)
{
    if (!ppList) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    std::unique_ptr<QLIBCList, ListFree> paths(QLIBCListAlloc(512));
    if (!paths) return -1;
    // The pointer is released for the call and taken back after it, because KOVAServiceCfgEnum may
    // replace the list it is handed.
    QLIBCList *pPaths = paths.release();
    int result = KOVAServiceCfgEnum(&pPaths);
    paths.reset(pPaths);
    if (result != 0) return -1;
    for (int32_t i = 0; i < paths->nItem; ++i) {
        const char *szPath = QLIBCListGet(paths.get(), i);
        if (!szPath) continue;
        const char *slash = strrchr(szPath, '/');
        char szName[255];
        snprintf(szName, sizeof szName, "%s", slash ? slash + 1 : szPath);
        // Every listed path ends in ".cfg".
        size_t len = strlen(szName);
        // For example, "/x/foo.cfg" gives "foo.cfg" of length 7, so szName[3] ends it as "foo"; a
        // name under 4 characters becomes empty.
        szName[len >= 4 ? len - 4 : 0] = '\0';
        if (QLIBCListAppend(ppList, szName) < 0) return -1;
    }
    return 0;
}
