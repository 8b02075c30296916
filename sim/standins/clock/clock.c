/* The clock stand-in, preloaded into programs run in the simulated NAS:
 * every sleep returns at once and is recorded as "pid function nanoseconds"
 * in the machine's /.sim/clock.log, so a run that waits seconds on the NAS
 * takes none here and the test still sees each wait.
 *
 * A poll of one process descriptor, the wait for a child, is recorded as
 * "pid poll nanoseconds" too, but waited for: skipped, it would turn the
 * caller's poll loop into a spin beside the child it waits for. It lasts at
 * most CHILD_WAIT_MS, so the end of the child is seen at once as on the NAS
 * and a test still sees many polls in little time. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CHILD_WAIT_MS 50

static int putNumber(char *out, uint64_t v)
{
    char tmp[24];
    int n = 0, len = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) out[len++] = tmp[--n];
    return len;
}

static void record(const char *function, uint64_t ns)
{
    char line[96];
    int len = putNumber(line, (uint64_t)getpid());
    line[len++] = ' ';
    size_t f = strlen(function);
    memcpy(line + len, function, f);
    len += (int)f;
    line[len++] = ' ';
    len += putNumber(line + len, ns);
    line[len++] = '\n';
    int saved = errno;
    int fd = open("/.sim/clock.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)len);
        (void)w;
        close(fd);
    }
    errno = saved;
}

static int invalid(const struct timespec *t) { return !t || t->tv_sec < 0 || t->tv_nsec < 0 || t->tv_nsec >= 1000000000L; }

static uint64_t toNs(const struct timespec *t) { return (uint64_t)t->tv_sec * 1000000000ull + (uint64_t)t->tv_nsec; }

unsigned int sleep(unsigned int seconds)
{
    record("sleep", (uint64_t)seconds * 1000000000ull);
    return 0;
}

int usleep(useconds_t usec)
{
    record("usleep", (uint64_t)usec * 1000ull);
    return 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (invalid(req)) {
        errno = EINVAL;
        return -1;
    }
    record("nanosleep", toNs(req));
    if (rem) rem->tv_sec = 0, rem->tv_nsec = 0;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    if (invalid(req)) return EINVAL;
    uint64_t ns = toNs(req);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        if (clock_gettime(clock, &now) != 0) return EINVAL;
        ns = ns > toNs(&now) ? ns - toNs(&now) : 0;
    } else if (rem) {
        rem->tv_sec = 0, rem->tv_nsec = 0;
    }
    record("clock_nanosleep", ns);
    return 0;
}

static int isProcessDescriptor(int fd)
{
    char path[40], target[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int saved = errno;
    ssize_t n = readlink(path, target, sizeof target - 1);
    errno = saved;
    if (n <= 0) return 0;
    target[n] = '\0';
    return strcmp(target, "anon_inode:[pidfd]") == 0;
}

/* The C library declares the array write-only; its descriptors are read. */
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    struct timespec ts, *limit = NULL;
    if (timeout >= 0) {
        if (nfds == 1 && fds && isProcessDescriptor(fds[0].fd)) {
            record("poll", (uint64_t)timeout * 1000000ull);
            if (timeout > CHILD_WAIT_MS) timeout = CHILD_WAIT_MS;
        }
        ts.tv_sec = timeout / 1000;
        ts.tv_nsec = (long)(timeout % 1000) * 1000000L;
        limit = &ts;
    }
    return ppoll(fds, nfds, limit, NULL);
}
