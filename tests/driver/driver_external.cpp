// Driver actions for the board's identity, the BIOS device and UART2.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "driver_actions.h"
#include "kova_external.h"

namespace {

using hvxdriver::nullable;
using hvxdriver::print;

// How writes to the machine's /dev/ttyS1 behave: as they are, one byte at a
// time, or failing with an errno.
enum class Tty { Real, Short, Fail } ttyMode = Tty::Real;
int ttyErrno = 0;
std::string ttyWrites;  // the count of each write that reached the line
int ttyCloexec = -1;    // FD_CLOEXEC of the line's descriptor at its first write

bool isTty(int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(KOVA_UART2_DEVICE, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The buffer starts as '#' so the test sees what the call wrote; newlines
// are shown as "\n". A negative size comes with a buffer of 8 bytes, as a
// caller's negative int would.
std::string identity(int (*get)(char *, size_t), const char *size, int *pResult)
{
    int n = atoi(size);
    std::string buf(n < 0 ? 8 : static_cast<size_t>(n), '#');
    *pResult = get(buf.empty() ? nullptr : buf.data(), n < 0 ? static_cast<size_t>(n) : buf.size());
    std::string text = buf.substr(0, strnlen(buf.data(), buf.size()));
    for (size_t p; (p = text.find('\n')) != std::string::npos;) text.replace(p, 1, "\\n");
    return text;
}

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    if ((a == "hwversion" || a == "hwrevision") && has(1)) {
        int r;
        std::string text = identity(a == "hwversion" ? KOVAHwVersionGet : KOVAExternalHwRevisionGet, argv[i + 1], &r);
        return print(a, std::to_string(r) + " " + text), 2;
    }
    // The open descriptors, to show that a call leaves none behind; the
    // syslog socket, opened at the first message, does not count.
    if (a == "fds") {
        int n = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (struct dirent *e = readdir(d)) {
                char link[64] = {0};
                std::string path = std::string("/proc/self/fd/") + e->d_name;
                if (readlink(path.c_str(), link, sizeof link - 1) > 0 && strncmp(link, "socket:", 7) != 0) ++n;
            }
            closedir(d);
        }
        return print(a, n), 1;
    }
    if (a == "biosopen") {
        int fd = KOVABiosOpen();
        if (fd < 0) return print(a, "-1"), 1;
        int cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        close(fd);
        return print(a, std::string("open cloexec=") + std::to_string(cloexec)), 1;
    }
    // uart2 CODE LENGTH DATA: the code in C notation (0x5500), DATA "null"
    // for none.
    if (a == "uart2" && has(3)) {
        auto code = static_cast<UART2_COMMAND>(strtol(argv[i + 1], nullptr, 0));
        return print(a, KOVAUart2Write(code, atoi(argv[i + 2]), nullable(argv[i + 3]))), 4;
    }
    if (a == "ttyshort") return ttyMode = Tty::Short, print(a, 1), 1;
    if (a == "ttyfail" && has(1)) return ttyMode = Tty::Fail, ttyErrno = atoi(argv[i + 1]), print(a, 1), 2;
    if (a == "ttywrites") return print(a, ttyWrites + " cloexec=" + std::to_string(ttyCloexec)), 1;
    return 0;
}

const bool registered = hvxdriver::addActions(act);

}  // namespace

// The library's writes, so that a test can see each write to the serial line
// and make it short or failing.
extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    using Real = ssize_t (*)(int, const void *, size_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
    if (fd < 0 || !isTty(fd)) return real(fd, buf, count);
    if (ttyCloexec < 0) ttyCloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    if (ttyMode == Tty::Fail) {
        ttyWrites += (ttyWrites.empty() ? "" : ",") + std::string("fail");
        errno = ttyErrno;
        return -1;
    }
    if (ttyMode == Tty::Short && count > 1) count = 1;
    ssize_t n = real(fd, buf, count);
    ttyWrites += (ttyWrites.empty() ? "" : ",") + std::to_string(n);
    return n;
}
