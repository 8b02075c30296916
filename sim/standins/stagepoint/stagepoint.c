/* Acts once a chosen progress line has been written, for tests of runs that
 * are killed, run out of space or meet another run part-way. Preloaded into
 * the program file named "updater"; HVX_SIM_AT holds "TEXT#N=ACTION":
 *
 *   TEXT    the progress text up to its second ":" ("P:60:"); "lock":
 *           the run lock has been taken; or "rename:NAME:": an entry has
 *           taken the name NAME (the last component) by rename, renameat
 *           or renameat2 ("rename:record.run:" after each write of the
 *           payload's or the recovery patch's record in progress,
 *           "rename:record:" after each commit of one); or "link:NAME:":
 *           a second name NAME was made by link or linkat
 *   N       which writing of that text counts (1 for the first)
 *   ACTION  "kill": SIGKILL to the run's whole process group,
 *           "fill:DIR": the file system of DIR filled to its last block
 *           with the file DIR/.stagepoint.fill, or
 *           "hold:FILE": FILE created, then the run waits until it is gone
 *
 * The action follows the release of the progress file's lock, so the line
 * is in the file (and in the recorder's log) before it happens; a rename's
 * action follows the rename. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "progress_watch.h"


/* Writes zeros until the file system refuses a single byte more. The bulk
 * is allocated first where the file system can (not ext2), unwritten: only
 * the free space counts, and a volume of hundreds of megabytes is full at
 * once. */
static void fill(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/.stagepoint.fill", dir);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct statvfs vfs;
    if (fstatvfs(fd, &vfs) == 0) {
        unsigned long long avail = (unsigned long long)vfs.f_bavail * vfs.f_frsize;
        if (avail > (1u << 20)) fallocate(fd, 0, lseek(fd, 0, SEEK_END), (off_t)(avail - (1u << 20)));
    }
    static char zeros[65536];
    for (size_t chunk = sizeof zeros; chunk > 0; chunk /= 2)
        while (write(fd, zeros, chunk) == (ssize_t)chunk) {
        }
    fsync(fd);
    close(fd);
}

/* Waits in real time (poll is no sleep the clock stand-in shortens). */
static void hold(const char *file)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    close(fd);
    while (access(file, F_OK) == 0) poll(NULL, 0, 10);
}

/* text: what the point is ("lock", or the progress file's start). */
static void act(const char *text, size_t len)
{
    static int seen, done;
    const char *at = getenv("HVX_SIM_AT");
    if (done || !at || !isUpdater()) return;
    const char *hash = strchr(at, '#');
    const char *eq = hash ? strchr(hash, '=') : NULL;
    if (!eq) return;
    size_t want = (size_t)(hash - at);
    if (len < want || memcmp(text, at, want) != 0) return;
    if (++seen != atoi(hash + 1)) return;
    done = 1;
    const char *action = eq + 1;
    int saved = errno;
    if (strcmp(action, "kill") == 0) {
        kill(0, SIGKILL);
        pause();
    }
    if (strncmp(action, "fill:", 5) == 0) fill(action + 5);
    if (strncmp(action, "hold:", 5) == 0) hold(action + 5);
    errno = saved;
}

int flock(int fd, int op)
{
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    int rc = real(fd, op);
    if ((op & ~LOCK_NB) == LOCK_UN && isProgressFile(fd)) {
        char text[64];
        ssize_t got = pread(fd, text, sizeof text - 1, 0);
        if (got > 0) act(text, (size_t)got);
    } else if (rc == 0 && (op & LOCK_EX) && fdIsFile(fd, RUN_LOCK_FILE)) {
        act("lock", 4);
    }
    return rc;
}

/* "KIND:NAME:" for a rename or link that succeeded onto newpath; rc
 * handed back with the caller's errno. */
static int named(int rc, const char *kind, const char *newpath)
{
    if (rc != 0) return rc;
    int saved = errno;
    const char *slash = strrchr(newpath, '/');
    char text[300];
    int n = snprintf(text, sizeof text, "%s:%s:", kind, slash ? slash + 1 : newpath);
    if (n > 0 && (size_t)n < sizeof text) act(text, (size_t)n);
    errno = saved;
    return rc;
}

int rename(const char *oldpath, const char *newpath)
{
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return named(real(oldpath, newpath), "rename", newpath);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    static int (*real)(int, const char *, int, const char *);
    if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    return named(real(olddirfd, oldpath, newdirfd, newpath), "rename", newpath);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags)
{
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return named(real(olddirfd, oldpath, newdirfd, newpath, flags), "rename", newpath);
}

int link(const char *oldpath, const char *newpath)
{
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
    return named(real(oldpath, newpath), "link", newpath);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    static int (*real)(int, const char *, int, const char *, int);
    if (!real) real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    return named(real(olddirfd, oldpath, newdirfd, newpath, flags), "link", newpath);
}
