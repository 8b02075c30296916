// The pause between two polls of a child: over as soon as the child ends,
// the whole time while it runs, the whole time where the kernel cannot
// watch a process by descriptor, and never the reaping of the child.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "blocked.h"
#include "child_run.h"
#include "base/child_wait.h"
#include "eventually.h"

namespace {

enum class Child {
    Ended,          // exited before the wait, not yet reaped
    EndsMeanwhile,  // exits once the wait has begun
    Running,        // runs on until the wait is over
    ReapedAlready,  // exited and reaped: the pid names no process
};

// A kernel without process descriptors: pidfd_open fails with ENOSYS.
std::string WithoutPidFd()
{
#ifdef SYS_pidfd_open
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs refused";
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return "seccomp filter refused";
    if (syscall(SYS_pidfd_open, getpid(), 0) != -1 || errno != ENOSYS) return "pidfd_open still there";
#endif
    return "";
}

// Starts the child, waits for it for the seconds, and tells whether the
// wait took the whole time and what waitpid finds of the child afterwards.
std::string WaitFor(Child kind, unsigned int seconds)
{
    int gate[2];
    if (pipe(gate) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(gate[1]);
        if (kind == Child::Running || kind == Child::EndsMeanwhile) {
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(7);
    }
    close(gate[0]);
    siginfo_t info;
    if (kind == Child::Ended && waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) return "no waitid";
    if (kind == Child::ReapedAlready && waitpid(pid, nullptr, 0) != pid) return "not reaped";

    // The child is let go only once this thread sleeps in the wait's poll,
    // however late the scheduler lets it get there.
    std::string late;
    std::thread opener;
    if (kind == Child::EndsMeanwhile) {
        opener = std::thread([&late, tid = gettid(), fd = gate[1]] {
            auto inPoll = [&] { return hvxtest::blockedIn(tid, SYS_poll) || hvxtest::blockedIn(tid, SYS_ppoll); };
            if (!hvxtest::eventually(inPoll, std::chrono::seconds(60))) late = ", never seen waiting";
            (void)!write(fd, "x", 1);
        });
    }
    auto start = std::chrono::steady_clock::now();
    UPDTChildWait(pid, seconds);
    auto took = std::chrono::steady_clock::now() - start;
    if (opener.joinable()) opener.join();
    const std::chrono::milliseconds whole(seconds * 1000);
    std::string out = took >= whole - std::chrono::milliseconds(100) ? "whole time"
                      : took < whole / 3                               ? "early"
                                                                       : "partly";
    out += late;

    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    close(gate[1]);
    if (got == 0) {
        out += ", running";
        waitpid(pid, nullptr, 0);
    } else if (got == pid) {
        out += WIFEXITED(status) ? ", exited " + std::to_string(WEXITSTATUS(status)) : ", other end";
    } else {
        out += errno == ECHILD ? ", no child" : ", waitpid failed";
    }
    return out;
}

TEST(UPDTChildWait, EndsWithTheChildAndLeavesItToWaitpid)
{
    struct Case {
        const char *name;
        Child child;
        bool pidfd;
        unsigned int seconds;
        const char *want;
    } cases[] = {
        {"ended before the wait", Child::Ended, true, 30, "early, exited 7"},
        {"ends during the wait", Child::EndsMeanwhile, true, 30, "early, exited 7"},
        {"still running", Child::Running, true, 1, "whole time, running"},
        {"reaped elsewhere", Child::ReapedAlready, true, 30, "early, no child"},
        // Returning at once there would make the caller's poll a spin.
        {"ended, no process descriptors", Child::Ended, false, 1, "whole time, exited 7"},
        {"running, no process descriptors", Child::Running, false, 1, "whole time, running"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::ChildOptions options;
        if (!c.pidfd) options.setup = WithoutPidFd;
        auto r = hvxtest::runInChild([&] { return WaitFor(c.child, c.seconds); }, options);
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, c.want);
    }
}

}  // namespace
