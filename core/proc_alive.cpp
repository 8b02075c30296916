#include <errno.h>
#include <signal.h>

#include "qlibc_proc.h"

extern "C" int QLIBCProcAlive(pid_t pid)
{
    // kill() reads 0 as the caller's process group and -1 as every process
    // it may signal: neither is the process asked about.
    if (pid <= 0) return 0;
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
