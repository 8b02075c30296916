/* Test hooks, preloaded into a program in the simulated NAS when a test asks
 * for them (Command::preload with hvxsim::kHooksLib):
 *
 * - the progress recorder: just before a lock on /tmp/update.progress is
 *   released, the file's text is appended as one line to
 *   /.sim/progress.log, so a test sees every progress line in order, not
 *   only the last one;
 * - failures the machine cannot make for real, named in the variable
 *   HVX_SIM_FAULTS (words separated by commas) and injected only into the
 *   program file named "updater":
 *     open-cwd      open(".") fails with EACCES
 *     fchdir        fchdir fails with EACCES in the program itself; a child
 *                   it forks to start another program in a directory of its
 *                   choice still gets there
 *     system=CMD    system(CMD), for exactly that command, returns -1
 *                   (EAGAIN) without running it
 *     mount-after=T once a progress text beginning with T ("P:80") has been
 *                   written, every mount of /dev/kovaboot2 fails (EIO). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include "progress_watch.h"

#define PROGRESS_LOG "/.sim/progress.log"

/* 1 when the word (or, for "name=", the word with that value) is named. */
static int faultNamed(const char *word, const char *value)
{
    const char *faults = getenv("HVX_SIM_FAULTS");
    if (!faults || !isUpdater()) return 0;
    size_t wlen = strlen(word);
    const char *p = faults;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (!value) {
            if (len == wlen && strncmp(p, word, wlen) == 0) return 1;
        } else if (len > wlen && strncmp(p, word, wlen) == 0 && p[wlen] == '=' &&
                   len - wlen - 1 == strlen(value) && strncmp(p + wlen + 1, value, len - wlen - 1) == 0) {
            return 1;
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

/* The value of "word=value" in the faults, with its length; null when the
 * word is not named. */
static const char *faultValue(const char *word, size_t *valueLen)
{
    const char *faults = getenv("HVX_SIM_FAULTS");
    if (!faults || !isUpdater()) return NULL;
    size_t wlen = strlen(word);
    for (const char *p = faults; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > wlen && strncmp(p, word, wlen) == 0 && p[wlen] == '=') {
            *valueLen = len - wlen - 1;
            return p + wlen + 1;
        }
        if (!end) break;
        p = end + 1;
    }
    return NULL;
}

static int mountsFail;

static void noteProgress(const char *text, size_t len)
{
    size_t vlen;
    const char *v = faultValue("mount-after", &vlen);
    if (v && vlen <= len && memcmp(text, v, vlen) == 0) mountsFail = 1;
}

static void recordProgress(int fd)
{
    char text[64];
    if (!isProgressFile(fd)) return;
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got < 0) return;
    noteProgress(text, (size_t)got);
    text[got++] = '\n';
    int saved = errno;
    int out = open(PROGRESS_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0) {
        ssize_t w = write(out, text, (size_t)got);
        (void)w;
        close(out);
    }
    errno = saved;
}

int flock(int fd, int op)
{
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    if ((op & ~LOCK_NB) == LOCK_UN) recordProgress(fd);
    return real(fd, op);
}

static int openFault(const char *path)
{
    if (path && strcmp(path, ".") == 0 && faultNamed("open-cwd", NULL)) {
        errno = EACCES;
        return 1;
    }
    return 0;
}

#define OPEN_HOOK(name)                                                            \
    int name(const char *path, int flags, ...)                                     \
    {                                                                              \
        static int (*real)(const char *, int, ...);                                \
        if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        mode_t mode = 0;                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                       \
            va_list ap;                                                            \
            va_start(ap, flags);                                                   \
            mode = (mode_t)va_arg(ap, int);                                        \
            va_end(ap);                                                            \
        }                                                                          \
        if (openFault(path)) return -1;                                            \
        return real(path, flags, mode);                                            \
    }
OPEN_HOOK(open)
OPEN_HOOK(open64)

/* The process the hooks were loaded into, to tell it from its forks. */
static pid_t loadedInto;
__attribute__((constructor)) static void noteLoadedInto(void) { loadedInto = getpid(); }

int fchdir(int fd)
{
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fchdir");
    if (getpid() == loadedInto && faultNamed("fchdir", NULL)) {
        errno = EACCES;
        return -1;
    }
    return real(fd);
}

int system(const char *command)
{
    static int (*real)(const char *);
    if (!real) real = (int (*)(const char *))dlsym(RTLD_NEXT, "system");
    if (command && faultNamed("system", command)) {
        errno = EAGAIN;
        return -1;
    }
    return real(command);
}

int mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data)
{
    static int (*real)(const char *, const char *, const char *, unsigned long, const void *);
    if (!real) real = (int (*)(const char *, const char *, const char *, unsigned long, const void *))dlsym(RTLD_NEXT, "mount");
    if (mountsFail && source && strcmp(source, "/dev/kovaboot2") == 0) {
        errno = EIO;
        return -1;
    }
    return real(source, target, type, flags, data);
}
