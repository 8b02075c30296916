// A small program that the simulation's own tests run inside a machine in
// place of the updater: each action exercises one thing the machine offers.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

// Read only by the "env" action, which prints each entry of the environment on its own line.
extern char **environ;

namespace {

// Whole milliseconds on the monotonic clock since `from`. The nanosecond difference may be
// negative; seconds are scaled first, so the sum is still right: from 1.9 s to 3.1 s gives 2000 +
// (-800) = 1200.
long elapsedMs(const struct timespec &from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1000000;
}

// Decodes pairs of hex digits into bytes. A trailing odd digit is ignored, so "abc" yields the
// single byte 0xab.
std::string unhex(const char *text)
{
    std::string out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        char b[3] = {text[i], text[i + 1], 0};
        out += static_cast<char>(strtoul(b, nullptr, 16));
    }
    return out;
}

// Prints errno's text for the failed step and returns 1, which main passes on as its exit status.
int fail(const char *what)
{
    printf("%s failed: %s\n", what, strerror(errno));
    return 1;
}

}  // namespace

// The first argument picks the action. An unknown action or a wrong argument count returns 2, a
// failed system call returns 1, and success returns 0; "exit" returns its own code.
int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    std::string action = argv[1];
    if (action == "env") {
        for (char **e = environ; *e; ++e) printf("%s\n", *e);
    } else if (action == "self") {
        char cwd[256] = "";
        if (!getcwd(cwd, sizeof cwd)) return fail("getcwd");
        printf("pid=%d argv0=%s cwd=%s\n", static_cast<int>(getpid()), argv[0], cwd);
    } else if (action == "out" && argc == 4) {
        fputs(argv[2], stdout);
        fputs(argv[3], stderr);
    } else if (action == "exit" && argc == 3) {
        // The process's exit status keeps only the low 8 bits of this value.
        return atoi(argv[2]);
    } else if (action == "raise" && argc == 3) {
        // The default action is restored first, so a signal inherited as ignored still ends the
        // process.
        signal(atoi(argv[2]), SIG_DFL);
        raise(atoi(argv[2]));
    } else if (action == "hang") {
        // Waits until a signal ends the process; a handled signal only resumes the wait.
        for (;;) pause();
    } else if (action == "cat") {
        int c;
        while ((c = getchar()) != EOF) putchar(c);
    } else if (action == "log" && argc >= 4) {
        // log PRIORITY TEXT [TAG]: the tag as openlog sets it
        if (argc == 5) openlog(argv[4], LOG_PID, LOG_USER);
        // The text goes in as an argument, not as the format, so any % in it is printed literally.
        syslog(atoi(argv[2]), "%s", argv[3]);
    } else if (action == "sleeps") {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        // 5 s, then 337 µs, then 1.5 s through three different calls; the printed total lets the
        // test see how the machine's clock treats each one.
        sleep(5);
        usleep(337);
        struct timespec half = {1, 500000000};
        nanosleep(&half, nullptr);
        printf("%ld\n", elapsedMs(start));
    } else if (action == "usleep" && argc == 3) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        // The argument is in microseconds; 1500000 prints about 1500.
        usleep(static_cast<useconds_t>(atol(argv[2])));
        printf("%ld\n", elapsedMs(start));
    } else if (action == "write" && argc == 4) {
        // As the boot lock writes the install flag: read-write, never created.
        int fd = open(argv[2], O_RDWR);
        if (fd < 0) return fail("open");
        if (write(fd, argv[3], strlen(argv[3])) != static_cast<ssize_t>(strlen(argv[3]))) return fail("write");
        close(fd);
    } else if (action == "uart" && argc == 3) {
        // O_NOCTTY keeps the serial port from becoming the process's controlling terminal.
        int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
        if (fd < 0) return fail("open");
        struct termios t;
        if (tcgetattr(fd, &t) != 0) return fail("tcgetattr");
        // Only the speed changes; every other attribute is written back as it was read.
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        if (tcsetattr(fd, TCSANOW, &t) != 0) return fail("tcsetattr");
        if (write(fd, argv[2], strlen(argv[2])) != static_cast<ssize_t>(strlen(argv[2]))) return fail("write");
        close(fd);
    } else if (action == "ioctl" && argc == 5) {
        // ioctl DEVICE REQUEST-HEX ARG-HEX|null: prints result, errno, argument after
        int fd = open(argv[2], O_RDWR);
        if (fd < 0) return fail("open");
        // The output line is "rc errno bytes": errno is 0 unless rc is negative, and the bytes
        // show the buffer after the call, empty for "null".
        unsigned long request = strtoul(argv[3], nullptr, 16);
        bool null = strcmp(argv[4], "null") == 0;
        std::string arg = null ? "" : unhex(argv[4]);
        // Cleared so the printed errno belongs to this call alone.
        errno = 0;
        int rc = ioctl(fd, request, null ? nullptr : arg.data());
        int err = errno;
        printf("%d %d ", rc, rc < 0 ? err : 0);
        for (unsigned char c : arg) printf("%02x", c);
        printf("\n");
        close(fd);
    } else {
        return 2;
    }
    return 0;
}
