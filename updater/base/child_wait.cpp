#include "base/child_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qlibc_fd.h"

namespace {

int PidFdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

void UPDTChildWait(pid_t pid, unsigned int seconds)
{
    qlibc::UniqueFd pidfd(PidFdOpen(pid));
    if (!pidfd) {
        // Gone already: the caller's waitpid tells how it ended.
        if (errno == ESRCH) return;
        sleep(seconds);
        return;
    }
    // Readable once the process has ended; reaping stays with waitpid.
    struct pollfd watch = {pidfd.get(), POLLIN, 0};
    int timeout = seconds > 1000000 ? 1000000000 : static_cast<int>(seconds * 1000);
    // A signal ends the pause early, as it would end a sleep; any other
    // failure must not turn the caller's loop into a spin.
    if (poll(&watch, 1, timeout) < 0 && errno != EINTR) sleep(seconds);
}
