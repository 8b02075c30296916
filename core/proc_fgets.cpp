#include <errno.h>

#include "qlibc_internal.h"
#include "qlibc_proc.h"

extern "C" char *QLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp)
{
    if (!szBuf || !fp || cbBuf <= 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int savedErrno = errno;
    char *result = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // An interrupted read leaves the stream's error flag set; the retry
        // starts clean so that a later ferror speaks only of the retry.
        if (attempt > 0) clearerr(fp);
        errno = 0;
        result = fgets(szBuf, cbBuf, fp);
        if (result || errno != EINTR) break;
    }
    errno = savedErrno;
    return result;
}
