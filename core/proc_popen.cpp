#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "qlibc_credentials.h"
#include "qlibc_internal.h"
#include "qlibc_proc.h"
#include "qlibc_proc_internal.h"
#include "qlibc_raii.h"

extern "C" {

// One stream handed out by the popen, with its child. The descriptor is kept
// beside the stream: a child walking the list must not ask a stream that its
// caller may already have closed with fclose.
typedef struct QLIBCPopenEntry {
    FILE *stream;
    int32_t pid;
    struct QLIBCPopenEntry *next;
    int fd;
} QLIBCPopenEntry;

void QLIBCPopenListLock(void);
void QLIBCPopenListUnlock(void);

}  // extern "C"

namespace {

QLIBCPopenEntry *gPopenList = nullptr;
std::atomic<int32_t> gPopenLock{0};

struct PopenMode {
    bool read = false;
    bool write = false;
    bool keepCloexec = false;
    bool asOwner = false;
    bool outToPipe = true;
    bool errToPipe = false;
};

bool ParseMode(const char *szMode, PopenMode &mode)
{
    for (const char *p = szMode; *p; ++p) {
        switch (*p) {
        case 'r': mode.read = true; break;
        case 'w': mode.write = true; break;
        case 'e': mode.keepCloexec = true; break;
        case 'E': mode.outToPipe = false; mode.errToPipe = true; break;
        case 'B': mode.outToPipe = true; mode.errToPipe = true; break;
        case 'p': mode.asOwner = true; break;
        default: return false;
        }
    }
    return mode.read != mode.write;
}

void ClearCloexec(int fd)
{
    if (fcntl(fd, F_SETFD, 0) != 0) QLIBC_LOG(LOG_ERR, "%s:%d fcntl failed, %m");
}

void MoveOnto(int fd, int target)
{
    if (fd == target)
        ClearCloexec(fd);
    else
        dup2(fd, target);
}

[[noreturn]] void RunChild(int dirFd, const char *szPath, char *const rgszArgv[], const PopenMode &mode, int childEnd)
{
    // First, while the descriptor still is the caller's: the moves below may
    // land on its number.
    if (dirFd != AT_FDCWD && fchdir(dirFd) != 0) _exit(127);
    if (mode.read) {
        if (mode.outToPipe) MoveOnto(childEnd, 1);
        if (mode.errToPipe) MoveOnto(childEnd, 2);
    } else {
        MoveOnto(childEnd, 0);
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        if (mode.write) {
            dup2(null, 1);
            dup2(null, 2);
        } else {
            dup2(null, 0);
            if (!mode.outToPipe) dup2(null, 1);
            if (!mode.errToPipe) dup2(null, 2);
        }
        if (null > 2) close(null);
    }
    // The copy of the list was made under the lock; other streams' pipes must
    // not stay open here, or their readers and writers would never see EOF.
    for (QLIBCPopenEntry *e = gPopenList; e; e = e->next)
        if (e->fd > 2) close(e->fd);
    if (!mode.asOwner || CredentialsSetByExecutable(szPath, true)) execv(szPath, rgszArgv);
    _exit(127);
}

}  // namespace

// Every child, whatever forked it, finds the list's lock free, whoever held
// it at the fork.
__attribute__((constructor)) static void QLIBCPopenListInit(void)
{
    pthread_atfork(nullptr, nullptr, QLIBCPopenListUnlock);
}

extern "C" void QLIBCPopenListLock(void)
{
    for (;;) {
        for (int attempt = 0; attempt < 65536; ++attempt)
            if (gPopenLock.exchange(1, std::memory_order_acquire) == 0) return;
        sched_yield();
    }
}

extern "C" void QLIBCPopenListUnlock(void) { gPopenLock.store(0, std::memory_order_release); }

extern "C" FILE *QLIBCProcPopenAtV(int dirFd, const char *szPath, const char *szMode, char *const rgszArgv[])
{
    PopenMode mode;
    if ((dirFd < 0 && dirFd != AT_FDCWD) || !szPath || !szMode || !rgszArgv || !ParseMode(szMode, mode)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_EXTERNAL_FAILED);
        return nullptr;
    }
    qlibc::UniqueFd parentEnd(mode.read ? fds[0] : fds[1]);
    qlibc::UniqueFd childEnd(mode.read ? fds[1] : fds[0]);

    qlibc::UniqueMalloc<QLIBCPopenEntry> entry(
        static_cast<QLIBCPopenEntry *>(calloc(1, sizeof(QLIBCPopenEntry))));
    if (!entry) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    QLIBCPopenListLock();
    pid_t pid = fork();
    entry->pid = pid;
    QLIBCPopenListUnlock();
    if (pid == 0) RunChild(dirFd, szPath, rgszArgv, mode, childEnd.get());

    childEnd.reset();
    if (pid < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_FORK_FAILED);
        return nullptr;
    }
    if (!mode.keepCloexec) ClearCloexec(parentEnd.get());
    FILE *stream = fdopen(parentEnd.get(), mode.read ? "r" : "w");
    if (!stream) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        // Nobody else knows of the child: with our end closed it sees EOF
        // (or a broken pipe) and ends, and is waited for here.
        parentEnd.reset();
        qlibc::SigchldWaitGuard guard;
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return nullptr;
    }
    entry->stream = stream;
    entry->fd = parentEnd.release();
    QLIBCPopenListLock();
    entry->next = gPopenList;
    gPopenList = entry.release();
    QLIBCPopenListUnlock();
    return stream;
}

namespace {

FILE *PopenList(int dirFd, const char *szPath, const char *szMode, va_list ap)
{
    if (!szPath || !szMode) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    qlibc::UniqueMalloc<char *> argv(QLIBCProcArgvBuild(szPath, ap));
    if (!argv) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return QLIBCProcPopenAtV(dirFd, szPath, szMode, argv.get());
}

}  // namespace

extern "C" FILE *QLIBCProcPopenV(const char *szPath, const char *szMode, char *const rgszArgv[])
{
    return QLIBCProcPopenAtV(AT_FDCWD, szPath, szMode, rgszArgv);
}

extern "C" FILE *QLIBCProcPopen(const char *szPath, const char *szMode, ...)
{
    va_list ap;
    va_start(ap, szMode);
    FILE *fp = PopenList(AT_FDCWD, szPath, szMode, ap);
    va_end(ap);
    return fp;
}

extern "C" FILE *QLIBCProcPopenAt(int dirFd, const char *szPath, const char *szMode, ...)
{
    va_list ap;
    va_start(ap, szMode);
    FILE *fp = PopenList(dirFd, szPath, szMode, ap);
    va_end(ap);
    return fp;
}

extern "C" int QLIBCProcPclose(FILE *fp)
{
    if (!fp) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Lifted before the stream closes: a writer's child may end the moment
    // it sees EOF.
    qlibc::SigchldWaitGuard guard;
    pid_t pid = -1;
    QLIBCPopenListLock();
    for (QLIBCPopenEntry **link = &gPopenList; *link; link = &(*link)->next) {
        QLIBCPopenEntry *e = *link;
        if (e->stream != fp) continue;
        fclose(e->stream);
        *link = e->next;
        pid = e->pid;
        free(e);
        break;
    }
    QLIBCPopenListUnlock();
    if (pid < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_UNKNOWN_STREAM);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        // Under an ignoring disposition the kernel reaped the child and took
        // its status with it: unknown is not success.
        if (errno == ECHILD && !guard.lifted()) return 0;
        QLIBC_ERR_RECORD(QLIBC_ERR_UNKNOWN_STREAM);
        return -1;
    }
    return status;
}
