// Failures of the C library that a test cannot bring about from outside,
// injected by calls of this binary that stand in for the library's own while
// a test arms them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "blocked.h"
#include "child_run.h"
#include "eventually.h"
#include "qlibc_err.h"
#include "qlibc_proc.h"

namespace {

bool gFailFdopen = false;

}  // namespace

extern "C" FILE *fdopen(int fd, const char *mode)
{
    if (gFailFdopen) {
        errno = ENOMEM;
        return nullptr;
    }
    using Fn = FILE *(*)(int, const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopen"));
    return real(fd, mode);
}

namespace {

// The stream could not be made after the fork: the child is still ours to
// wait for, in either direction, and none is left behind.
TEST(ProcPopen, FailedStreamLeavesNoChildBehind)
{
    struct Case {
        const char *name;
        const char *mode;
        const char *script;
    } cases[] = {
        {"reader of a child that writes", "r", "echo out; exit 3"},
        {"writer to a child that reads to the end", "w", "cat >/dev/null; exit 4"},
        {"reader of a child that would write for long", "r", "yes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::ChildResult r = hvxtest::runInChild([&] {
            gFailFdopen = true;
            QLIBCErrSet(0, nullptr, 0);
            FILE *fp = QLIBCProcPopen("/bin/sh", c.mode, "-c", c.script, static_cast<char *>(nullptr));
            gFailFdopen = false;
            std::string out = fp ? "stream" : "null";
            out += " " + std::to_string(QLIBCErrGet());
            // No child of ours may remain, not even as a zombie.
            errno = 0;
            pid_t left = waitpid(-1, nullptr, WNOHANG);
            out += left < 0 && errno == ECHILD ? " none left" : " child left";
            return out;
        });
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, "null " + std::to_string(QLIBC_ERR_OPEN_FAILED) + " none left");
    }
}

std::atomic<int> signalsHandled{0};
void onSignal(int) { ++signalsHandled; }

// A read interrupted by a signal sets the stream's error flag; the retry
// that then reads the line must leave the stream without that flag, so that
// a caller's ferror speaks of the read it got. The signal comes while the
// read is blocked, the line once the retry is.
TEST(ProcFgets, RetryAfterASignalClearsTheStreamError)
{
    hvxtest::ChildResult r = hvxtest::runInChild([] {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;  // no SA_RESTART: the read fails with EINTR
        if (sigaction(SIGUSR1, &sa, nullptr) != 0) return std::string("no handler");
        int fds[2];
        if (pipe(fds) != 0) return std::string("no pipe");
        FILE *fp = ::fdopen(fds[0], "r");
        if (!fp) return std::string("no stream");
        pthread_t reader = pthread_self();
        const pid_t readerTid = gettid();
        std::string fault;
        std::thread helper([&] {
            const auto limit = std::chrono::seconds(60);
            auto reading = [&] { return hvxtest::blockedIn(readerTid, SYS_read); };
            if (!hvxtest::eventually(reading, limit)) fault += " never blocked";
            pthread_kill(reader, SIGUSR1);
            if (!hvxtest::eventually([] { return signalsHandled > 0; }, limit)) fault += " signal never handled";
            if (!hvxtest::eventually(reading, limit)) fault += " no retry";
            if (write(fds[1], "line\n", 5) != 5) _exit(3);
        });
        char buf[16] = {0};
        char *got = QLIBCProcFgets(buf, sizeof buf, fp);
        helper.join();
        std::string out = got ? buf : "null\n";
        out += ferror(fp) ? "error" : "clean";
        out += fault;
        fclose(fp);
        close(fds[1]);
        return out;
    });
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "line\nclean");
}

}  // namespace
