/* The flash driver stand-in, preloaded into programs run in the simulated
 * NAS. The machine's /dev/mtd<N> are plain files; an ioctl on one of them is
 * recorded in /.sim/mtd.log as "pid device request argument-bytes-in-hex"
 * and answered here:
 *   MEMGETINFO: the file's size, the erase size in /.sim/mtd.erasesize
 *     (default 16384), write size 1;
 *   the three requests of the one-device driver on /dev/mtd0: the format
 *     count and the eight block counts are only recorded; the layout request
 *     is filled from /.sim/mtd.layout (eight "size datalen" lines);
 *   any other request: ENOTTY.
 * /.sim/mtd.answers ("request result errno" lines, hex request) makes a
 * request fail instead. Every other ioctl goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define REQ_MEMGETINFO 0x80204D01UL
#define REQ_FORMAT 0x40044D18UL
#define REQ_PARTITION 0x40084D19UL
#define REQ_LAYOUT 0x80084D1AUL

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* The device's path when fd is one of the machine's /dev/mtd<N>, else 0. */
static int mtdPath(int fd, char *path, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, size - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    if (strncmp(path, "/dev/mtd", 8) != 0 || path[8] == '\0') return 0;
    for (const char *p = path + 8; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_ino == b.st_ino && S_ISREG(b.st_mode);
}

static void record(const char *path, unsigned long request, const unsigned char *arg, size_t size)
{
    static char line[512];
    int len = snprintf(line, 128, "%d %s %lx ", (int)getpid(), path, request);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; arg && i < size; ++i) {
        line[len++] = digits[arg[i] >> 4];
        line[len++] = digits[arg[i] & 15];
    }
    if (!arg || !size) line[len++] = '-';
    line[len++] = '\n';
    int fd = open("/.sim/mtd.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, (size_t)len);
    (void)w;
    close(fd);
}

/* 1 with the answer's result and errno when the test made the request fail. */
static int failure(unsigned long request, int *result, int *err)
{
    FILE *f = fopen("/.sim/mtd.answers", "re");
    if (!f) return 0;
    unsigned long req;
    int res, e, found = 0;
    while (fscanf(f, "%lx %d %d", &req, &res, &e) == 3)
        if (req == request) {
            *result = res;
            *err = e;
            found = 1;
            break;
        }
    fclose(f);
    return found;
}

static void putU32(unsigned char *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

static void fillInfo(int fd, unsigned char *info)
{
    struct stat st;
    uint32_t erase = 16384;
    FILE *f = fopen("/.sim/mtd.erasesize", "re");
    if (f) {
        if (fscanf(f, "%u", &erase) != 1) erase = 16384;
        fclose(f);
    }
    memset(info, 0, 32);
    info[0] = 3; /* NOR flash */
    putU32(info + 4, 0xC00); /* writeable, bit-writeable */
    putU32(info + 8, fstat(fd, &st) == 0 ? (uint32_t)st.st_size : 0);
    putU32(info + 12, erase);
    putU32(info + 16, 1);
}

static void fillLayout(unsigned char *pairs)
{
    memset(pairs, 0, 64);
    FILE *f = fopen("/.sim/mtd.layout", "re");
    if (!f) return;
    for (int i = 0; i < 8; ++i) {
        int size, datalen;
        if (fscanf(f, "%d %d", &size, &datalen) != 2) break;
        memcpy(pairs + 8 * i, &size, 4);
        memcpy(pairs + 8 * i + 4, &datalen, 4);
    }
    fclose(f);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    char path[256];
    if (!mtdPath(fd, path, sizeof path)) {
        static ioctl_fn real;
        if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
        if (!real) {
            errno = ENOSYS;
            return -1;
        }
        return real(fd, request, arg);
    }
    int msys = strcmp(path, "/dev/mtd0") == 0;
    switch (request) {
    case REQ_FORMAT: {
        uint32_t count = (uint32_t)(uintptr_t)arg; /* the argument is the value itself */
        record(path, request, (const unsigned char *)&count, 4);
        break;
    }
    case REQ_PARTITION:
        record(path, request, arg, 32);
        break;
    case REQ_LAYOUT:
    case REQ_MEMGETINFO:
        record(path, request, arg, request == REQ_LAYOUT ? 64 : 32);
        break;
    default:
        record(path, request, NULL, 0);
        errno = ENOTTY;
        return -1;
    }
    if (!msys && request != REQ_MEMGETINFO) {
        errno = ENOTTY;
        return -1;
    }
    int result, err;
    if (failure(request, &result, &err)) {
        if (result < 0) errno = err;
        return result;
    }
    if (request == REQ_MEMGETINFO && arg) fillInfo(fd, arg);
    if (request == REQ_LAYOUT && arg) fillLayout(arg);
    return 0;
}
