/*
 * Returns f_bsize times f_bavail for the filesystem holding szPath, which is the space
 * unprivileged users may use, or 0 on any error.
 */
#include <sys/vfs.h>

#include "kova_fs.h"
#include "kova_internal.h"

extern "C" uint64_t KOVAFSGetFSAvailSize(const char *szPath)
{
    if (!szPath) {
        KOVA_LOG(LOG_ERR, "%s(%d)bad parameter");
        return 0;
    }
    struct statfs st;
    if (statfs(szPath, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
