/* The checksum tool alone, run once per file as a verifier runs it:
 * "/usr/bin/cksum -o 3 FILE" for each argument in turn, output discarded.
 * Started with posix_spawn, or with -f by fork and execv as the library's
 * popen must start it. Exits 1 at the first run that fails. */
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int useFork = argc > 1 && strcmp(argv[1], "-f") == 0;
    for (int i = 1 + useFork; i < argc; ++i) {
        char *args[] = {"/usr/bin/cksum", "-o", "3", argv[i], 0};
        pid_t pid;
        int status;
        if (useFork) {
            pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                execv(args[0], args);
                _exit(127);
            }
        } else if (posix_spawn(&pid, args[0], &actions, 0, args, environ) != 0) {
            pid = -1;
        }
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return 1;
    }
    return 0;
}
