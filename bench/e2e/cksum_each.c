/* The checksum tool alone, run once per file as a verifier runs it:
 * "/usr/bin/cksum -o 3 FILE" for each argument in turn, output discarded.
 * Exits 1 at the first run that fails. */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (int i = 1; i < argc; ++i) {
        char *args[] = {"/usr/bin/cksum", "-o", "3", argv[i], 0};
        pid_t pid;
        int status;
        if (posix_spawn(&pid, args[0], &actions, 0, args, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            status != 0)
            return 1;
    }
    return 0;
}
