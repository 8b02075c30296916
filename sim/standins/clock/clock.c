/* The clock stand-in, preloaded into programs run in the simulated NAS:
 * every sleep returns at once and is recorded as "pid function nanoseconds"
 * in the machine's /.sim/clock.log, so a run that waits seconds on the NAS
 * takes none here and the test still sees each wait. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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
