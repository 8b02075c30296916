// Driver actions for the analysis before an upgrade: the whole analysis, the
// system-partition test and its rule for old layouts, and what became of the
// descriptor the size was asked on.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "driver_actions.h"
#include "base/settings.h"
#include "checks/space.h"

namespace {

using hvxdriver::print;

// The file of the last size request, and whether its descriptor was to be
// closed across exec when the request came.
std::string sizeFile;
int sizeFdCloexec = -1;

std::string fdTarget(const std::string &fdPath)
{
    char target[4096];
    ssize_t n = readlink(fdPath.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Whether any descriptor of this process still refers to the file; a freed
// number is soon taken by another file (the log socket), so the number
// alone tells nothing.
bool stillOpen(const std::string &file)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return true;
    bool found = false;
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.' && fdTarget(std::string("/proc/self/fd/") + e->d_name) == file) found = true;
    closedir(dir);
    return found;
}

std::string record(const PatchVersionInfo &p)
{
    return std::to_string(p.build) + " " + std::to_string(p.extractsize) + " " +
           std::to_string(p.packageextractsize) + " [" + std::string(p.unique, strnlen(p.unique, sizeof p.unique)) +
           "]";
}

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    if (a == "space" && has(1)) {
        bNoInitrd = atoi(argv[i + 1]);
        // Filled with a pattern, so the test sees the record cleared.
        PatchVersionInfo info;
        memset(&info, 0x5a, sizeof info);
        info.unique[sizeof info.unique - 1] = '\0';
        int r = CheckPackageSize(bNoInitrd, &info);
        print(a, r);
        print("patch", record(info));
        return 2;
    }
    if (a == "spacenull" && has(1)) {
        bNoInitrd = atoi(argv[i + 1]);
        return print(a, CheckPackageSize(bNoInitrd, nullptr)), 2;
    }
    if (a == "sufficient" && has(1)) return print(a, IsSystemPartitionSufficient(strtoull(argv[i + 1], nullptr, 10))), 2;
    if (a == "resizeable" && has(1)) return print(a, IsSystemPartitionResizeable(strtoull(argv[i + 1], nullptr, 10))), 2;
    if (a == "sizefd") {
        if (sizeFile.empty()) return print(a, "none"), 1;
        return print(a, std::string(sizeFdCloexec ? "cloexec" : "inherited") +
                            (stillOpen(sizeFile) ? " open " : " closed ") + sizeFile),
               1;
    }
    return 0;
}

const bool registered = hvxdriver::addActions(act);

}  // namespace

// The library's ioctl, so that a test sees the descriptor the size was asked on.
extern "C" int ioctl(int fd, unsigned long request, ...)
{
    using Real = int (*)(int, unsigned long, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == BLKGETSIZE64) {
        sizeFile = fdTarget("/proc/self/fd/" + std::to_string(fd));
        int flags = fcntl(fd, F_GETFD);
        sizeFdCloexec = flags >= 0 && (flags & FD_CLOEXEC) ? 1 : 0;
    }
    return real(fd, request, arg);
}
