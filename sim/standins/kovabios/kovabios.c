/* The BIOS driver stand-in, preloaded into programs run in the simulated
 * NAS. An ioctl on the machine's /dev/kovabios (matched by device and inode,
 * so the stand-in file can be any file) is recorded in /.sim/kovabios.log as
 * "pid request argument-bytes-in-hex" and answered from /.sim/kovabios.answers
 * ("request result errno bytes" lines, hex request and bytes, "-" for none);
 * a request without an answer line returns 0. Every other ioctl goes to the
 * C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_ARG 4096

typedef int (*ioctl_fn)(int, unsigned long, ...);

static int isBiosDevice(int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat("/dev/kovabios", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static size_t argSize(unsigned long request)
{
    size_t size = (request >> 16) & 0x3fff;
    return size > MAX_ARG ? MAX_ARG : size;
}

static void record(unsigned long request, const unsigned char *arg, size_t size)
{
    static char line[64 + 2 * MAX_ARG];
    int len = snprintf(line, 64, "%d %lx ", (int)getpid(), request);
    if (arg && size) {
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < size; ++i) {
            line[len++] = digits[arg[i] >> 4];
            line[len++] = digits[arg[i] & 15];
        }
    } else {
        line[len++] = '-';
    }
    line[len++] = '\n';
    int fd = open("/.sim/kovabios.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, (size_t)len);
    (void)w;
    close(fd);
}

static int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int answer(unsigned long request, unsigned char *arg, size_t size)
{
    FILE *f = fopen("/.sim/kovabios.answers", "re");
    if (!f) return 0;
    static char line[64 + 2 * MAX_ARG];
    int result = 0;
    while (fgets(line, sizeof line, f)) {
        char *p = line, *end;
        unsigned long req = strtoul(p, &end, 16);
        if (end == p || req != request) continue;
        p = end;
        long res = strtol(p, &end, 10);
        p = end;
        long err = strtol(p, &end, 10);
        p = end;
        while (*p == ' ') ++p;
        for (size_t i = 0; arg && i < size && hexDigit(p[0]) >= 0 && hexDigit(p[1]) >= 0; ++i, p += 2)
            arg[i] = (unsigned char)(hexDigit(p[0]) * 16 + hexDigit(p[1]));
        result = (int)res;
        if (result < 0) errno = (int)err;
        break;
    }
    fclose(f);
    return result;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!isBiosDevice(fd)) {
        static ioctl_fn real;
        if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
        if (!real) {
            errno = ENOSYS;
            return -1;
        }
        return real(fd, request, arg);
    }
    size_t size = argSize(request);
    record(request, arg, size);
    return answer(request, arg, size);
}
