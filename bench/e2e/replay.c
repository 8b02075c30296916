/* Replays, in order, the work an update run handed to other programs: the
 * programs it started and the mounts, unmounts and directories it made
 * itself, as a script of records, one a line, fields separated by tabs and
 * each field hex-encoded:
 *   S letter          the run's progress stage changed here
 *   E status cwd argv...  run argv[0] (no PATH search) in cwd; it must end with
 *                     status, as it did in the run
 *   W status cwd file argv...  the same with standard output to file (made anew)
 *   N from to flags   renameat2(2)
 *   M source target type flags data   mount(2); flags as a decimal number
 *   U target flags    umount2(2)
 *   D path mode       mkdir(2)
 *   C from to         the bytes of from copied into a new file beside to (in
 *                     the nearest directory above it that is there), as the
 *                     run copied them itself; removed at the end
 *   Y path kind       fsync(2) ("f") or syncfs(2) ("s") of path, or of the
 *                     nearest directory above it that is there (the run's
 *                     own files are not replayed)
 * Prints the seconds spent in each stage ("A 0.012"), then those of the syncs
 * alone ("Y 0.250", counted in their stages too), and exits 1 at the
 * first record that does not end as it did in the run. A field is "x" and
 * the hex digits of its bytes, so that an empty one is still a field. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int unhex(char *s)
{
    if (*s != 'x') return -1;
    memmove(s, s + 1, strlen(s));
    size_t n = strlen(s);
    if (n % 2) return -1;
    for (size_t i = 0; i < n / 2; ++i) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1) return -1;
        s[i] = (char)v;
    }
    s[n / 2] = '\0';
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    FILE *fp = fopen(argv[1], "r");
    if (!fp) return 2;
    char *line = NULL;
    size_t cb = 0;
    char stage = 'A';  /* the analysis writes no progress line of its own */
    double start = now();
    int bad = 0;
    double synced = 0;
    char *copies[1024];
    int cCopies = 0;
    for (ssize_t n; !bad && (n = getline(&line, &cb, fp)) > 0;) {
        if (line[n - 1] == '\n') line[n - 1] = '\0';
        char *field[256];
        int nf = 0;
        for (char *save = NULL, *t = strtok_r(line, "\t", &save); t && nf < 256; t = strtok_r(NULL, "\t", &save))
            field[nf++] = t;
        if (nf < 2) continue;
        for (int i = 1; i < nf; ++i)
            if (unhex(field[i]) != 0) return 2;
        switch (field[0][0]) {
        case 'S': {
            double t = now();
            if (field[1][0] != stage) {
                printf("%c %.6f\n", stage, t - start);
                start = t;
            }
            stage = field[1][0];
            break;
        }
        case 'E':
        case 'W': {
            int to = field[0][0] == 'W';
            if (nf < 4 + to) return 2;
            int want = atoi(field[1]);
            char **args = field + 3 + to;
            field[nf] = NULL;
            if (chdir(field[2]) != 0) {
                bad = 1;
                break;
            }
            pid_t pid;
            int status = -1;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, to ? field[3] : "/dev/null",
                                             to ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY, 0600);
            if (posix_spawn(&pid, args[0], &actions, NULL, args, environ) != 0 ||
                waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != want) {
                fprintf(stderr, "replay: %s ended with %d, not %d\n", args[0], status, want);
                bad = 1;
            }
            posix_spawn_file_actions_destroy(&actions);
            break;
        }
        case 'N':
            if (nf < 4) return 2;
            if (renameat2(AT_FDCWD, field[1], AT_FDCWD, field[2], (unsigned)strtoul(field[3], NULL, 10)) != 0) {
                fprintf(stderr, "replay: rename %s: %s\n", field[1], strerror(errno));
                bad = 1;
            }
            break;
        case 'M':
            if (nf < 6) return 2;
            if (mount(field[1], field[2], field[3], strtoul(field[4], NULL, 10), nf > 5 && *field[5] ? field[5] : NULL)) {
                fprintf(stderr, "replay: mount %s: %s\n", field[2], strerror(errno));
                bad = 1;
            }
            break;
        case 'U':
            if (umount2(field[1], atoi(field[2])) != 0) {
                fprintf(stderr, "replay: umount %s: %s\n", field[1], strerror(errno));
                bad = 1;
            }
            break;
        case 'D':
            mkdir(field[1], (mode_t)strtoul(field[2], NULL, 8));
            break;
        case 'C': {
            if (nf < 3) return 2;
            if (cCopies == 1024) {
                fprintf(stderr, "replay: more than 1024 copies\n");
                bad = 1;
                break;
            }
            char *slash;
            struct stat st;
            while ((slash = strrchr(field[2], '/')) && slash != field[2] && (*slash = '\0', stat(field[2], &st) != 0))
                ;
            char *to = NULL;
            if (asprintf(&to, "%s/.replay-copy.%d", field[2], cCopies) < 0) return 2;
            copies[cCopies++] = to;
            int in = open(field[1], O_RDONLY | O_CLOEXEC);
            int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            static char buf[1 << 20];
            ssize_t n = 0;
            while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0 && write(out, buf, (size_t)n) == n)
                ;
            if (in < 0 || out < 0 || n != 0) {
                fprintf(stderr, "replay: copy %s to %s: %s\n", field[1], to, strerror(errno));
                bad = 1;
            }
            if (in >= 0) close(in);
            if (out >= 0) close(out);
            break;
        }
        case 'Y': {
            if (nf < 3) return 2;
            double t = now();
            int fd;
            char *slash;
            while ((fd = open(field[1], O_RDONLY | O_CLOEXEC)) < 0 && (slash = strrchr(field[1], '/')) && slash != field[1])
                *slash = '\0';
            if (fd >= 0) {
                if ((field[2][0] == 's' ? syncfs(fd) : fsync(fd)) != 0) {
                    fprintf(stderr, "replay: sync %s: %s\n", field[1], strerror(errno));
                    bad = 1;
                }
                close(fd);
            }
            synced += now() - t;
            break;
        }
        }
    }
    printf("%c %.6f\n", stage, now() - start);
    for (int i = 0; i < cCopies; ++i) {
        unlink(copies[i]);
        free(copies[i]);
    }
    printf("Y %.6f\n", synced);
    free(line);
    fclose(fp);
    return bad;
}
