/*
 * Gives the harnesses a private mount namespace and a few helpers for files, directories,
 * descriptors and input. EnterPrivateMounts unshares the mounts, makes them private and covers
 * /tmp (and /var/log where present) with tmpfs, and the other mount helpers then work inside that
 * namespace. Every failure goes through Fail, which prints file, line and message and aborts.
 * Input reads the raw bytes front to back, with one pointer and one remaining count shared by
 * byte, line and rest.
 */
#include "fuzz_support.h"

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace hvxfuzz {

void Fail(const char *file, int line, const char *fmt, ...)
{
    fprintf(stderr, "%s:%d check failed: ", file, line);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    // abort rather than exit, so the fuzzer records the input as a crash.
    abort();
}

void MountTmpfs(const char *szDir)
{
    // Mode 1777 gives the world-writable, sticky directory that /tmp normally is; nosuid and nodev
    // keep set-id programs and device files from working there.
    if (mount("tmpfs", szDir, "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") != 0)
        Fail(__FILE__, __LINE__, "tmpfs on %s: %s", szDir, strerror(errno));
}

void BindFile(const char *szSource, const char *szTarget)
{
    if (mount(szSource, szTarget, nullptr, MS_BIND, nullptr) != 0)
        Fail(__FILE__, __LINE__, "bind %s on %s: %s", szSource, szTarget, strerror(errno));
}

void OverlayUsr()
{
    MakeDir("/tmp/.usr");
    MakeDir("/tmp/.usr/upper");
    MakeDir("/tmp/.usr/work");
    if (mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/tmp/.usr/upper,workdir=/tmp/.usr/work") != 0)
        Fail(__FILE__, __LINE__, "overlay on /usr: %s", strerror(errno));
}

namespace {

void MakeDirs(const std::string &path)
{
    // Creates each prefix of path in turn, then path itself: "/tmp/r/proc" gives "/tmp", "/tmp/r"
    // and "/tmp/r/proc", and MakeDir accepts ones that already exist.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) MakeDir(path.substr(0, at));
    MakeDir(path);
}

void BindTree(const std::string &from, const std::string &to)
{
    MakeDirs(to);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        Fail(__FILE__, __LINE__, "bind %s on %s: %s", from.c_str(), to.c_str(), strerror(errno));
}

// The top entries of /tmp that the caller reaches (its working directory,
// its own program and so the build tree): a checkout under /tmp must stay
// reachable once a private /tmp covers the host's.
std::vector<std::string> TmpEntriesInUse()
{
    std::vector<std::string> tops;
    char cwd[4096], exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    for (const char *path : {getcwd(cwd, sizeof cwd) ? cwd : "", static_cast<const char *>(exe)}) {
        std::string p = path;
        if (p.rfind("/tmp/", 0) != 0) continue;
        // Keeps "/tmp/" plus the first component: "/tmp/build/x/fuzz" gives "/tmp/build", while
        // "/tmp/build" with no further slash is kept whole.
        std::string top = p.substr(0, p.find('/', 5));
        if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
    }
    return tops;
}

}  // namespace

void EnterRoot(const std::string &root)
{
    char cwd[4096];
    // The working directory is read before anything is bound, since it is bound into root at the
    // same path and entered again after the chroot.
    if (!getcwd(cwd, sizeof cwd)) Fail(__FILE__, __LINE__, "getcwd: %s", strerror(errno));
    MakeDirs(root);
    BindTree("/proc", root + "/proc");
    BindTree("/usr", root + "/usr");
    for (const char *link : {"bin", "sbin", "lib", "lib64"}) {
        std::string target = std::string("usr/") + link;
        struct stat st;
        // Each link is relative ("usr/bin") and made only where the host has that name, so inside
        // root it resolves to the bound /usr; a failed symlink is ignored.
        if (lstat((std::string("/") + link).c_str(), &st) == 0) symlink(target.c_str(), (root + "/" + link).c_str());
    }
    if (std::string(cwd) != "/") BindTree(cwd, root + cwd);
    if (chroot(root.c_str()) != 0 || chdir(cwd) != 0) Fail(__FILE__, __LINE__, "chroot %s: %s", root.c_str(), strerror(errno));
}

void EnterPrivateMounts()
{
    static bool entered = false;
    if (entered) return;
    if (unshare(CLONE_NEWNS) != 0) Fail(__FILE__, __LINE__, "unshare: %s (run as root)", strerror(errno));
    // Recursive private propagation keeps the mounts made below from reaching the host's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail(__FILE__, __LINE__, "private /: %s", strerror(errno));
    // Held by descriptor across the mount, then bound back at its own path.
    std::vector<std::pair<int, std::string>> kept;
    for (const std::string &top : TmpEntriesInUse()) {
        // The O_PATH descriptors are opened before /tmp is covered: once the tmpfs is on top these
        // paths name nothing, but the descriptors still reach the host's directories.
        int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) Fail(__FILE__, __LINE__, "open %s: %s", top.c_str(), strerror(errno));
        kept.emplace_back(fd, top);
    }
    MountTmpfs("/tmp");
    for (const auto &[fd, top] : kept) {
        // /proc/self/fd/N names the held directory, so the bind puts it back at its old path on
        // the new tmpfs; BindTree creates the mount point first.
        BindTree("/proc/self/fd/" + std::to_string(fd), top);
        close(fd);
    }
    struct stat st;
    if (stat("/var/log", &st) == 0) MountTmpfs("/var/log");
    entered = true;
}

void RestartAfterTimerSignal()
{
    struct sigaction sa;
    if (sigaction(SIGALRM, nullptr, &sa) != 0 || (sa.sa_flags & SA_RESTART)) return;
    // With the default action or ignore there is no handler whose interruptions need restarting.
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) return;
    sa.sa_flags |= SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
}

void WriteFile(const std::string &path, std::string_view data, unsigned mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) Fail(__FILE__, __LINE__, "open %s: %s", path.c_str(), strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail(__FILE__, __LINE__, "write %s: %s", path.c_str(), strerror(errno));
        done += static_cast<size_t>(n);
    }
    // open applies mode only when it creates the file, and then minus the umask; fchmod also sets
    // it on a file that already existed.
    fchmod(fd, mode);
    close(fd);
}

void MakeDir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        Fail(__FILE__, __LINE__, "mkdir %s: %s", path.c_str(), strerror(errno));
}

void RemoveTree(const std::string &path)
{
    // FTW_DEPTH visits a directory's contents before the directory, so each is empty when remove
    // reaches it; FTW_PHYS removes links instead of following them. The callback returns 0
    // whatever remove did, so the walk continues.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p) == 0 ? 0 : 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
}

int OpenFdCount()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) Fail(__FILE__, __LINE__, "/proc/self/fd: %s", strerror(errno));
    // The count includes the "." and ".." entries and the descriptor opendir holds, so it only
    // means something compared with another call.
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

uint8_t Input::byte()
{
    if (n_ == 0) return 0;
    --n_;
    return static_cast<uint8_t>(*p_++);
}

std::string_view Input::line()
{
    std::string_view all(p_, n_);
    size_t end = all.find('\n');
    std::string_view text = all.substr(0, end);
    // The line feed is consumed but not returned: "ab\ncd" gives "ab" and leaves "cd"; with no
    // line feed the whole rest is taken.
    size_t used = end == std::string_view::npos ? n_ : end + 1;
    p_ += used;
    n_ -= used;
    return text;
}

std::string_view Input::rest()
{
    std::string_view all(p_, n_);
    p_ += n_;
    n_ = 0;
    return all;
}

}  // namespace hvxfuzz
