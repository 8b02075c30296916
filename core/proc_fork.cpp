#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "qlibc_file_lock.h"
#include "qlibc_internal.h"
#include "qlibc_proc.h"
#include "qlibc_number.h"
#include "qlibc_proc_internal.h"

namespace {

void KeepOnlyPath()
{
    // getenv points into the environment that clearenv is about to drop.
    const char *szPath = getenv("PATH");
    bool hasPath = szPath != nullptr;
    std::string path = hasPath ? szPath : "";
    clearenv();
    if (hasPath) setenv("PATH", path.c_str(), 1);
}

// The cost must not grow with the descriptor limit, which may be a million.
void CloseOtherFds()
{
    if (close_range(3, ~0U, 0) == 0) return;
    if (DIR *dir = opendir("/proc/self/fd")) {
        std::vector<int> fds;
        int self = dirfd(dir);
        while (struct dirent *de = readdir(dir)) {
            qlibc::Number fd = qlibc::ParseNumber(de->d_name, {.max = INT_MAX});
            if (fd.ok() && fd.magnitude > 2 && static_cast<int>(fd.magnitude) != self)
                fds.push_back(static_cast<int>(fd.magnitude));
        }
        closedir(dir);
        for (int fd : fds) close(fd);
        return;
    }
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
}

// In the order of the flag table, whatever order the caller wrote the bits in.
void ChildSteps(QLIBCProcFlags flags)
{
    if (flags & QLIBC_PROC_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & QLIBC_PROC_PATH_ONLY_ENV) KeepOnlyPath();
    if (flags & (QLIBC_PROC_CLOSE_LOCKS | QLIBC_PROC_CLOSE_FDS)) QLIBCFileLockTableCloseAll();
    if (flags & QLIBC_PROC_NULL_STDIO) QLIBCProcNullStdio();
    if (flags & QLIBC_PROC_CLOSE_FDS) CloseOtherFds();
    if (flags & QLIBC_PROC_DAEMON) {
        pid_t pid = fork();
        if (pid < 0) {
            QLIBC_LOG(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (pid > 0) _exit(0);
        usleep(1);
    }
    if (flags & QLIBC_PROC_SETSID) setsid();
    if (flags & QLIBC_PROC_CHDIR_ROOT) {
        if (chdir("/") != 0) { /* the child goes on where it is */ }
    }
}

}  // namespace

extern "C" int QLIBCProcFork(QLIBCProcFlags flags)
{
    fflush(nullptr);
    // The middle process of a detach is waited for below; a SIGCHLD that
    // reaps children by itself would hide a middle process that failed.
    std::optional<qlibc::SigchldWaitGuard> guard;
    if (flags & QLIBC_PROC_DAEMON) guard.emplace();
    pid_t pid = fork();
    if (pid < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        ChildSteps(flags);
        return 0;
    }
    if (!(flags & QLIBC_PROC_DAEMON)) return pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        return errno == ECHILD ? 1 : -1;
    }
    // A middle process killed by a signal never got the grandchild going.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}
