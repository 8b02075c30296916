#include "child_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace hvxtest {

namespace {

int gAnswerFd = -1;

[[noreturn]] void childMain(int fd, const std::function<std::string()> &body, const ChildOptions &options)
{
    // Kept clear of the lowest numbers, where bodies plant descriptors of
    // their own.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 64);
    if (high >= 0) {
        close(fd);
        fd = high;
    }
    gAnswerFd = fd;
    std::string out;
    int code = 0;
    try {
        if (options.privateMounts &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            out = std::string("private mounts: ") + strerror(errno);
            code = kChildFailed;
        } else if (options.setup && !(out = options.setup()).empty()) {
            code = kChildFailed;
        } else {
            out = body();
        }
    } catch (const std::exception &e) {
        // Left to propagate, it would carry on with the rest of the test
        // program inside the child.
        out = std::string("exception in the child: ") + e.what();
        code = kChildFailed;
    } catch (...) {
        out = "exception in the child";
        code = kChildFailed;
    }
    if (!writeAll(fd, out)) code = kChildFailed;
    fflush(stdout);  // check failures gtest printed in the child
    fflush(stderr);
    _exit(code);  // no exit handlers or leak check in the copy of the test
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True once fd is ready, false when the deadline passed first.
bool pollUntil(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int ms = remainingMs(deadline);
        if (ms == 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // let the caller's read or wait see it
    }
}

}  // namespace

bool writeAll(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

int ChildResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int childAnswerFd() { return gAnswerFd; }

ChildResult runInChild(const std::function<std::string()> &body, const ChildOptions &options)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    // What the parent has not written yet would be written twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(std::string("fork: ") + strerror(saved));
    }
    if (pid == 0) {
        close(fds[0]);
        childMain(fds[1], body, options);
    }
    close(fds[1]);

    ChildResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    for (;;) {
        if (!pollUntil(fds[0], deadline)) {
            result.timedOut = true;
            break;
        }
        char chunk[4096];
        ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);

    // A child that closed its end early may still hang: the time limit
    // holds for its end too.
    if (!result.timedOut) {
        int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidFd >= 0) {
            result.timedOut = !pollUntil(pidFd, deadline);
            close(pidFd);
        }
    }
    if (result.timedOut) kill(pid, SIGKILL);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace hvxtest
