#include <stdio.h>
#include <unistd.h>

#include "qlibc_internal.h"
#include "qlibc_proc.h"
#include "qlibc_proc_internal.h"

extern "C" pid_t QLIBCProcForkCloseIO(void)
{
    // Unflushed output would otherwise be written twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        QLIBC_LOG(LOG_ERR, "%s:%d fork error, errno=%m");
        return -1;
    }
    if (pid == 0) QLIBCProcNullStdio();
    return pid;
}
