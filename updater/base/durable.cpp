#include "base/durable.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_fd.h"
#include "qlibc_path.h"

bool UPDTSyncEntry(const char *szPath)
{
    if (!szPath) return false;
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

bool UPDTSyncParent(const char *szPath)
{
    return szPath && UPDTSyncEntry(qlibc::SplitPath(szPath).dir.c_str());
}

bool UPDTSyncFs(const char *szPath)
{
    if (!szPath) return false;
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && syncfs(fd.get()) == 0;
}
