/*
 * Points descriptors 0, 1 and 2 at /dev/null, or leaves them as they are if it cannot be opened.
 */
#include <fcntl.h>
#include <unistd.h>

#include "qlibc_proc_internal.h"

void QLIBCProcNullStdio()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
}
