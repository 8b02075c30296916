/* rusage_run FILE PROGRAM ARGS...: runs the program (argv[0] as given, so a
 * program that finds its directory from argv[0] finds it) and writes the
 * peak resident set that wait4 reports for it, in KiB, to FILE. The program
 * is this process's only child: what wait4 gives is the program's own peak,
 * its children's apart. Exits with the program's status. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) return 2;
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 2;
    FILE *fp = fopen(argv[1], "w");
    if (fp) {
        fprintf(fp, "%ld\n", ru.ru_maxrss);
        fclose(fp);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
