/*
 * Wraps a directory descriptor so every path, absolute or not, is resolved inside it with openat2,
 * the descriptor acting as "/". Most operations go through parent, which walks to the containing
 * directory, creating it on request, and returns its descriptor with the last name, so the final
 * step uses *at calls that do not follow a symlink there. Failures throw std::runtime_error naming
 * the path, while lstat, stat and exists report absence as an empty result.
 */
#include "hvxsim/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace hvxsim {

namespace {

// errno is read as a default argument, so it must still hold the failing call's value when fail is
// entered.
[[noreturn]] void fail(const std::string &what, const std::string &path, int err = errno)
{
    throw std::runtime_error(what + " " + path + ": " + strerror(err));
}

// Resolution never leaves at: ".." and absolute links stop at it.
int openInRoot(int at, const std::string &path, int flags, mode_t mode = 0)
{
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    size_t first = path.find_first_not_of('/');
    // "/a/b" becomes "a/b", and "" or "/" become "." to open the root itself.
    std::string rel = first == std::string::npos ? std::string(".") : path.substr(first);
    long fd;
    do {
        fd = syscall(SYS_openat2, at, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return static_cast<int>(fd);
}

// "/a//b/" gives {"a", "b"}: empty components are dropped, so "" and "/" give nothing.
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

void writeAll(int fd, const std::string &content, const std::string &path)
{
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write", path);
        done += static_cast<size_t>(n);
    }
}

// Deletes name under at recursively without following symlinks, so a link to a directory is
// unlinked and its target kept; a name already gone is not an error. shown is used only in
// messages.
void removeAt(int at, const std::string &name, const std::string &shown)
{
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail("cannot stat", shown);
    }
    if (S_ISDIR(st.st_mode)) {
        int sub = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) fail("cannot open", shown);
        DIR *dir = fdopendir(sub);
        if (!dir) {
            ::close(sub);
            fail("cannot list", shown);
        }
        // Names are gathered before any deletion so readdir never walks a directory changing under
        // it.
        std::vector<std::string> names;
        while (struct dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        for (const auto &n : names) removeAt(dirfd(dir), n, shown + "/" + n);
        // closedir waits until after the recursion because dirfd(dir) is the directory each child
        // is removed from.
        closedir(dir);
        if (unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) fail("cannot remove", shown);
    } else if (unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
        fail("cannot remove", shown);
    }
}

}  // namespace

Fd Tree::open(const std::string &path, int flags, mode_t mode) const
{
    int fd = openInRoot(root_.get(), path, flags, mode);
    if (fd < 0) fail("cannot open", path);
    return Fd(fd);
}

// Returns the directory holding path's last component, plus that name; "" or "/" throw. With
// create, missing ancestors are made top down with mode 0755 less the umask, so the inner call
// with create false finds its own ancestors present; EEXIST covers a concurrent creator.
std::pair<Fd, std::string> Tree::parent(const std::string &path, bool create) const
{
    auto parts = components(path);
    if (parts.empty()) throw std::runtime_error("no file name in path \"" + path + "\"");
    std::string last = parts.back();
    parts.pop_back();
    std::string walked;
    for (const auto &p : parts) {
        walked += "/" + p;
        if (!create) continue;
        int fd = openInRoot(root_.get(), walked, O_PATH | O_DIRECTORY);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno != ENOENT) fail("cannot open", walked);
        auto [up, name] = parent(walked, false);
        if (mkdirat(up.get(), name.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create", walked);
    }
    return {open(walked.empty() ? "/" : walked, O_PATH | O_DIRECTORY), last};
}

void Tree::write(const std::string &path, const std::string &content, mode_t mode) const
{
    auto [dir, name] = parent(path, true);
    // O_NOFOLLOW makes a symlink in the final position an error rather than a write through it.
    int fd = openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot create", path);
    Fd owner(fd);
    writeAll(fd, content, path);
    // fchmod sets the full mode on an existing file, where O_CREAT's mode is ignored, and past the
    // umask on a new one.
    if (fchmod(fd, mode) != 0) fail("cannot chmod", path);
}

void Tree::append(const std::string &path, const std::string &content) const
{
    auto [dir, name] = parent(path, true);
    // 0644 applies only when the file is created, and then less the umask.
    int fd = openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open", path);
    Fd owner(fd);
    writeAll(fd, content, path);
}

std::string Tree::read(const std::string &path) const
{
    Fd fd = open(path, O_RDONLY);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", path);
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::optional<struct stat> Tree::lstat(const std::string &path) const
{
    // The root has no parent or name, so it is looked up directly.
    if (components(path).empty()) return stat(path);
    std::pair<Fd, std::string> p;
    try {
        p = parent(path, false);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    struct stat st;
    // Not following the final symlink lets a dangling link count, which exists relies on.
    if (fstatat(p.first.get(), p.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

std::optional<struct stat> Tree::stat(const std::string &path) const
{
    // Unlike lstat this follows symlinks, the last one included, though never out of the root.
    int fd = openInRoot(root_.get(), path, O_PATH);
    if (fd < 0) return std::nullopt;
    Fd owner(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return std::nullopt;
    return st;
}

bool Tree::exists(const std::string &path) const { return lstat(path).has_value(); }

std::vector<std::string> Tree::list(const std::string &dirPath) const
{
    Fd fd = open(dirPath, O_RDONLY | O_DIRECTORY);
    DIR *dir = fdopendir(fd.get());
    if (!dir) fail("cannot list", dirPath);
    // After fdopendir the DIR owns the descriptor; releasing it leaves closedir as its only
    // closer.
    fd.release();
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    // Sorted so callers see one order whatever the filesystem returns.
    std::sort(names.begin(), names.end());
    return names;
}

std::string Tree::readlink(const std::string &path) const
{
    auto [dir, name] = parent(path, false);
    char buf[4096];
    ssize_t n = readlinkat(dir.get(), name.c_str(), buf, sizeof buf);
    if (n < 0) fail("cannot read link", path);
    return std::string(buf, static_cast<size_t>(n));
}

void Tree::mkdirs(const std::string &path, mode_t mode) const
{
    if (components(path).empty()) return;
    auto [dir, name] = parent(path, true);
    // An existing path is left alone, its mode untouched.
    if (mkdirat(dir.get(), name.c_str(), mode) != 0) {
        if (errno != EEXIST) fail("cannot create", path);
        return;
    }
    // mkdir is subject to the umask; the caller asked for these bits.
    Fd made(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || fchmod(made.get(), mode) != 0) fail("cannot chmod", path);
}

void Tree::symlink(const std::string &target, const std::string &path) const
{
    auto [dir, name] = parent(path, true);
    if (symlinkat(target.c_str(), dir.get(), name.c_str()) != 0) fail("cannot link", path);
}

void Tree::mkfifo(const std::string &path, mode_t mode) const
{
    auto [dir, name] = parent(path, true);
    if (mkfifoat(dir.get(), name.c_str(), mode) != 0) fail("cannot make fifo", path);
    // mkfifoat's mode is umasked, so the bits are set again.
    if (fchmodat(dir.get(), name.c_str(), mode, 0) != 0) fail("cannot chmod", path);
}

void Tree::chmod(const std::string &path, mode_t mode) const
{
    auto [dir, name] = parent(path, false);
    // Linux answers EOPNOTSUPP when asked to chmod a symlink itself, so a link at path is left as
    // it is.
    if (fchmodat(dir.get(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP)
        fail("cannot chmod", path);
}

void Tree::remove(const std::string &path) const
{
    if (components(path).empty()) throw std::runtime_error("refusing to remove the root");
    std::pair<Fd, std::string> p;
    try {
        p = parent(path, false);
    } catch (const std::runtime_error &) {
        return;  // a missing parent: nothing to remove
    }
    removeAt(p.first.get(), p.second, path);
}

}  // namespace hvxsim
