/*
 * Opens the path without following a link or blocking, then syncs the whole file system that holds
 * it.
 */
#include "base/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include "qlibc_fd.h"

bool UPDTSyncFs(const char *szPath)
{
    if (!szPath) return false;
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && syncfs(fd.get()) == 0;
}
