#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "qlibc_file.h"
#include "qlibc_internal.h"
#include "qlibc_raii.h"

extern "C" int QLIBCFileTouch(const char *szPath)
{
    if (!szPath) {
        QLIBC_LOG(LOG_ERR, "%s:%d Bad parameters");
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (QLIBCFileIsRegular(szPath)) return 0;
    // Only a new file is opened: a link, FIFO, device or directory already
    // at the path fails with EEXIST and is never opened, followed or blocked on.
    qlibc::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    int openErrno = errno;
    if (!fd && openErrno == EEXIST && QLIBCFileIsRegular(szPath)) return 0;  // created meanwhile
    errno = openErrno;
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fd.reset();
        errno = EEXIST;
    }
    if (!fd) {
        QLIBC_LOG(LOG_ERR, "%s:%d file exist: %s, errno=%m", szPath);
        return -1;
    }
    return 0;
}
