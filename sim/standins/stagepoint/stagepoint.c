/* Acts once a chosen progress line has been written, for tests of runs that
 * are killed or run out of space part-way. Preloaded into the program file
 * named "updater"; HVX_SIM_AT holds "TEXT#N=ACTION":
 *
 *   TEXT    the progress text up to its second ":" ("P:60:")
 *   N       which writing of that text counts (1 for the first)
 *   ACTION  "kill": SIGKILL to the run's whole process group, or
 *           "fill:DIR": the file system of DIR filled to its last block
 *           with the file DIR/.stagepoint.fill
 *
 * The action follows the release of the progress file's lock, so the line
 * is in the file (and in the recorder's log) before it happens. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "progress_watch.h"


/* Writes zeros until the file system refuses a single byte more. */
static void fill(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/.stagepoint.fill", dir);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static char zeros[65536];
    for (size_t chunk = sizeof zeros; chunk > 0; chunk /= 2)
        while (write(fd, zeros, chunk) == (ssize_t)chunk) {
        }
    fsync(fd);
    close(fd);
}

static void act(int fd)
{
    static int seen, done;
    const char *at = getenv("HVX_SIM_AT");
    if (done || !at || !isUpdater() || !isProgressFile(fd)) return;
    const char *hash = strchr(at, '#');
    const char *eq = hash ? strchr(hash, '=') : NULL;
    if (!eq) return;
    char text[64];
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    size_t want = (size_t)(hash - at);
    if (got < (ssize_t)want || memcmp(text, at, want) != 0) return;
    if (++seen != atoi(hash + 1)) return;
    done = 1;
    const char *action = eq + 1;
    if (strcmp(action, "kill") == 0) {
        kill(0, SIGKILL);
        pause();
    }
    if (strncmp(action, "fill:", 5) == 0) {
        int saved = errno;
        fill(action + 5);
        errno = saved;
    }
}

int flock(int fd, int op)
{
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    int rc = real(fd, op);
    if ((op & ~LOCK_NB) == LOCK_UN) act(fd);
    return rc;
}
