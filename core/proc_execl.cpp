#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qlibc_credentials.h"
#include "qlibc_internal.h"
#include "qlibc_proc.h"
#include "qlibc_proc_internal.h"
#include "qlibc_raii.h"

namespace {

int ExecFailed(int line)
{
    QLIBCErrSet(QLIBC_ERR_EXEC_FAILED, __FILE__, line);
    return -1;
}

}  // namespace

extern "C" int QLIBCProcExecl(const char *szPath, QLIBCProcFlags flags, ...)
{
    // The vector is built before the fork: a child of a threaded caller must
    // not depend on the allocator between fork and exec.
    va_list ap;
    va_start(ap, flags);
    qlibc::UniqueMalloc<char *> argv(QLIBCProcArgvBuild(szPath, ap));
    va_end(ap);
    if (!argv) return 255;  // as a child that could not build it would end

    qlibc::SigchldWaitGuard guard;
    int pid = QLIBCProcFork(flags);
    if (pid < 0) return ExecFailed(__LINE__);
    if (pid == 0) {
        if (!(flags & QLIBC_PROC_AS_OWNER) || CredentialsSetByExecutable(szPath, true))
            execv(szPath, argv.get());
        _exit(-1);
    }
    // A detached program is not ours to wait for.
    if (flags & QLIBC_PROC_DAEMON) return 0;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) return 0;
        return ExecFailed(__LINE__);
    }
    if (!WIFEXITED(status)) return ExecFailed(__LINE__);
    return WEXITSTATUS(status);
}

extern "C" int QLIBCExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                         const char *szArg4)
{
    return QLIBCProcExecl(szPath, 0xBB, szArg1, szArg2, szArg3, szArg4, static_cast<const char *>(nullptr));
}
