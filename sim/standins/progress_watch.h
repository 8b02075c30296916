/* What the preloaded stand-ins that watch a run's progress share: whether
 * this process is the updater, and whether a descriptor is its progress
 * file. No allocation: they run inside the program's own calls. */
#pragma once

#include <string.h>
#include <unistd.h>

#define PROGRESS_FILE "/tmp/update.progress"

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

static int isProgressFile(int fd)
{
    char self[32] = "/proc/self/fd/", path[sizeof PROGRESS_FILE + 1], digits[12];
    size_t n = strlen(self);
    int v = fd, count = 0;
    do digits[count++] = (char)('0' + v % 10), v /= 10; while (v);
    while (count) self[n++] = digits[--count];
    self[n] = '\0';
    ssize_t len = readlink(self, path, sizeof path);
    return len == (ssize_t)strlen(PROGRESS_FILE) && memcmp(path, PROGRESS_FILE, (size_t)len) == 0;
}
