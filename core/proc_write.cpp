/*
 * Writes once, retrying up to three times only on EINTR, and returns write's result with the
 * caller's errno restored.
 */
#include <errno.h>
#include <unistd.h>

#include "qlibc_internal.h"
#include "qlibc_proc.h"

extern "C" ssize_t QLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf)
{
    if (!pBuf || cbBuf == 0 || fd < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    int savedErrno = errno;
    ssize_t written = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        written = write(fd, pBuf, cbBuf);
        // A short write is returned as it is.
        if (written >= 0 || errno != EINTR) break;
    }
    errno = savedErrno;
    return written;
}
