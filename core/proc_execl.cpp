#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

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

// The environment of a child that keeps only PATH, made in the parent: the
// child then execs with it instead of rebuilding its own environment, which
// would allocate between fork and exec and copy the heap pages it touches.
class PathOnlyEnv {
public:
    PathOnlyEnv()
    {
        if (const char *szPath = getenv("PATH")) {
            entry_ = std::string("PATH=") + szPath;
            envp_[0] = entry_.data();
        }
    }
    char **get() { return envp_; }

private:
    std::string entry_;
    char *envp_[2] = {nullptr, nullptr};
};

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

    const bool bPathOnly = flags & QLIBC_PROC_PATH_ONLY_ENV;
    std::optional<PathOnlyEnv> env;
    if (bPathOnly) env.emplace();

    qlibc::SigchldWaitGuard guard;
    int pid = QLIBCProcFork(bPathOnly ? flags & ~QLIBC_PROC_PATH_ONLY_ENV : flags);
    if (pid < 0) return ExecFailed(__LINE__);
    if (pid == 0) {
        if (!(flags & QLIBC_PROC_AS_OWNER) || CredentialsSetByExecutable(szPath, true)) {
            if (bPathOnly)
                execve(szPath, argv.get(), env->get());
            else
                execv(szPath, argv.get());
        }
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
