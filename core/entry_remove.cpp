#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_entry.h"
#include "qlibc_internal.h"
#include "qlibc_proc.h"

extern "C" int QLIBCEntryRemove(const char *szPath)
{
    if (!szPath) return -1;
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) return 0;
        QLIBC_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
        return -1;
    }
    // rm neither follows a link inside the directory nor crosses into one.
    bool removed = S_ISDIR(st.st_mode) ? QLIBCExec("/bin/rm", "-rf", szPath, nullptr, nullptr) == 0
                                       : unlink(szPath) == 0 || errno == ENOENT;
    if (removed) return 0;
    QLIBC_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
    return -1;
}

extern "C" int QLIBCEntryRemoveForeign(const char *szPath)
{
    if (QLIBCEntryIsOwnAt(AT_FDCWD, szPath)) return 1;
    return QLIBCEntryRemove(szPath);
}
