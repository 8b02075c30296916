/* The machine's /sbin/reboot, /sbin/halt and /sbin/poweroff: nothing is
 * stopped, the call is recorded in /.sim/power.log as the name it was
 * started under (its last path component) and its arguments, one line per
 * call. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char line[1024];
    const char *name = argc > 0 ? strrchr(argv[0], '/') : NULL;
    name = name ? name + 1 : (argc > 0 ? argv[0] : "");
    int len = snprintf(line, sizeof line, "%s", name);
    for (int i = 1; i < argc && len < (int)sizeof line; ++i)
        len += snprintf(line + len, sizeof line - (size_t)len, " %s", argv[i]);
    if (len >= (int)sizeof line - 1) len = (int)sizeof line - 2;
    line[len++] = '\n';
    int fd = open("/.sim/power.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    int ok = write(fd, line, (size_t)len) == len;
    close(fd);
    return ok ? 0 : 1;
}
