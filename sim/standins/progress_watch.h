/* What the preloaded stand-ins that watch a run's progress share: whether
 * this process is the updater, and whether a descriptor is its progress
 * file. No allocation: they run inside the program's own calls. */
#pragma once

#include <string.h>
#include <unistd.h>

#define PROGRESS_FILE "/tmp/update.progress"
#define RUN_LOCK_FILE "/var/run/kovaupdate.lock"

static int isUpdater(void)
{
    static int known = -1;
    if (known < 0) {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        known = 0;
        if (n > 0) {
            exe[n] = '\0';
            const char *base = strrchr(exe, '/');
            known = strcmp(base ? base + 1 : exe, "updater") == 0;
        }
    }
    return known;
}

/* Whether the descriptor is open on the file of that path. */
static int fdIsFile(int fd, const char *file)
{
    char self[32] = "/proc/self/fd/", path[64], digits[12];
    size_t n = strlen(self), want = strlen(file);
    int v = fd, count = 0;
    do digits[count++] = (char)('0' + v % 10), v /= 10; while (v);
    while (count) self[n++] = digits[--count];
    self[n] = '\0';
    ssize_t len = readlink(self, path, sizeof path);
    return want < sizeof path && len == (ssize_t)want && memcmp(path, file, want) == 0;
}

static int isProgressFile(int fd) { return fdIsFile(fd, PROGRESS_FILE); }
