/*
 * Builds a private filesystem root for one test body and runs the body there. The parent lays out
 * files on the host side of a TempDir. run() then forks a child whose setup unshares the mount and
 * IPC namespaces, mounts procfs and the requested /usr, /dev and tmpfs mounts, and chroots. The
 * child sends everything back over the runner's answer pipe as frames, which the parent parses
 * into a PrivateRunResult. The parent raises setup errors, timeouts and failed checks as gtest
 * failures. gReportFd joins the two halves: setup sets it, and sendFrame drops any frame while it
 * is -1.
 */
#include "private_root.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "child_run.h"

namespace hvxtest {

namespace {

// Frames from the child to the parent: type, priority, length, bytes.
enum Frame : char { kReport = 'R', kSyslog = 'S', kSetupError = 'E', kCheckFailed = 'F' };

int gReportFd = -1;  // the child's end of the pipe; -1 outside a body

// A frame is a 9-byte head followed by the text: the type at byte 0, then the priority and the
// length as 32-bit values in host byte order, which the parser in run() reads at offsets 1 and 5.
// For example, privateReport("ok") writes 'R', four zero bytes, a length of 2 and "ok", 11 bytes
// in all. The head and the text go out in one writeAll call.
void sendFrame(Frame type, int priority, const std::string &text)
{
    if (gReportFd < 0) return;
    char head[9];
    uint32_t prio = static_cast<uint32_t>(priority), len = static_cast<uint32_t>(text.size());
    head[0] = type;
    memcpy(head + 1, &prio, 4);
    memcpy(head + 5, &len, 4);
    writeAll(gReportFd, std::string(head, sizeof head) + text);
}

// strerror must run before anything else can change errno, so the message carries the failing
// call's error. Exit code 253 tells a setup failure apart from the body's default of 254, and
// _exit skips atexit handlers and destructors in the child.
[[noreturn]] void setupFailed(const std::string &what)
{
    sendFrame(kSetupError, 0, what + ": " + strerror(errno));
    _exit(253);
}

void mountOrDie(const char *source, const std::string &target, const char *type, unsigned long flags,
                const char *data)
{
    if (::mount(source, target.c_str(), type, flags, data) != 0) setupFailed("mount " + target);
}

// Opens a path of the root as the body would see it: links resolve inside
// the root, so a link that the code under test left there never leads the
// test to a host file.
int openInRoot(const std::string &root, const std::string &inside, int flags)
{
    // The O_PATH directory descriptor serves only as the starting point for openat2 and is closed
    // before returning.
    int dirFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -1;
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // RESOLVE_IN_ROOT treats dirFd as "/" for absolute paths, ".." and every symbolic link met on
    // the way, so "/etc/x" and a link to "/etc/x" both stay below the root.
    how.resolve = RESOLVE_IN_ROOT;
    int fd = static_cast<int>(syscall(SYS_openat2, dirFd, inside.c_str(), &how, sizeof how));
    // close may overwrite errno, so openat2's errno is kept across it for the caller.
    int saved = errno;
    close(dirFd);
    errno = saved;
    return fd;
}

// The layout is written from the host: a link on the way would lead there.
void refuseLinks(const std::string &root, const std::string &inside)
{
    std::string host = root;
    // Starting at 1 skips the leading slash. For "/a/b/c" the walk lstats root/a, then root/a/b,
    // then root/a/b/c, so the last component is checked too and writing onto an existing link
    // throws.
    size_t pos = 1;
    while (pos <= inside.size()) {
        size_t end = inside.find('/', pos);
        if (end == std::string::npos) end = inside.size();
        host += "/" + inside.substr(pos, end - pos);
        struct stat st;
        // The walk stops at the first missing component, because everything from there on is newly
        // created by create_directories or open.
        if (lstat(host.c_str(), &st) != 0) return;  // the rest is made anew
        if (S_ISLNK(st.st_mode)) throw std::runtime_error("layout through a link: " + host);
        pos = end + 1;
    }
}

// "ro,size=64k" -> MS_RDONLY and "size=64k".
void splitOptions(const std::string &options, unsigned long &flags, std::string &data)
{
    flags = 0;
    data.clear();
    size_t start = 0;
    // Using <= lets the word after the last comma, or the whole string when there is no comma, be
    // handled. For "ro,,size=64k,nodev" the flags become MS_RDONLY|MS_NODEV and the data becomes
    // "size=64k". Empty words are dropped, and an empty string gives no flags and no data.
    while (start <= options.size()) {
        size_t end = options.find(',', start);
        if (end == std::string::npos) end = options.size();
        std::string word = options.substr(start, end - start);
        if (word == "ro")
            flags |= MS_RDONLY;
        else if (word == "nosuid")
            flags |= MS_NOSUID;
        else if (word == "nodev")
            flags |= MS_NODEV;
        else if (word == "noexec")
            flags |= MS_NOEXEC;
        else if (!word.empty())
            data += (data.empty() ? "" : ",") + word;
        start = end + 1;
    }
}

}  // namespace

std::vector<std::string> PrivateRunResult::messages() const
{
    std::vector<std::string> out;
    // The same prefix stripping as SyslogCapture::messages(), applied to records carried back from
    // the child.
    for (const auto &r : syslog) out.push_back(stripSourcePrefix(r.text));
    return out;
}

// The parent appends report texts in arrival order with no separator, so two calls "a" and "b"
// give "ab".
void privateReport(const std::string &text) { sendFrame(kReport, 0, text); }

PrivateRoot::PrivateRoot() = default;

std::string PrivateRoot::hostPath(const std::string &inside) const
{
    // The path is not normalised, only concatenated: "/etc/x" becomes path() + "/etc/x".
    if (inside.empty() || inside[0] != '/') throw std::invalid_argument("not an absolute path: " + inside);
    return path() + inside;
}

void PrivateRoot::write(const std::string &inside, const std::string &content, mode_t mode)
{
    std::string host = hostPath(inside);
    refuseLinks(path(), inside);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    // The file is created 0600 and then given its mode with fchmod, because the mode passed to
    // open is reduced by the umask while fchmod's is not. O_NOFOLLOW refuses a link in the last
    // place.
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + host);
    // If the write fails, fchmod is skipped by short-circuiting. The descriptor is closed in every
    // case before the throw.
    bool ok = writeAll(fd, content) && fchmod(fd, mode) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("cannot write " + host);
}

void PrivateRoot::mkdir(const std::string &inside, mode_t mode)
{
    std::string host = hostPath(inside);
    refuseLinks(path(), inside);
    std::filesystem::create_directories(host);
    // Only the last component gets the mode; directories made on the way keep create_directories'
    // defaults.
    if (::chmod(host.c_str(), mode) != 0) throw std::runtime_error("chmod " + host);
}

void PrivateRoot::symlink(const std::string &target, const std::string &inside)
{
    std::string host = hostPath(inside);
    refuseLinks(path(), inside);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    if (::symlink(target.c_str(), host.c_str()) != 0) throw std::runtime_error("symlink " + host);
}

std::string PrivateRoot::read(const std::string &inside) const
{
    // The hostPath call is used only to reject a relative or empty path; its result is discarded.
    hostPath(inside);
    int fd = openInRoot(path(), inside, O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot read " + inside + " in " + path());
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    close(fd);
    // The loop ends on 0 at end of file or on -1, so a negative n here marks a read error rather
    // than the end.
    if (n < 0) throw std::runtime_error("cannot read " + inside + " in " + path());
    return text;
}

bool PrivateRoot::exists(const std::string &inside) const
{
    hostPath(inside);
    // O_NOFOLLOW with O_PATH opens a link in the last place itself, so a dangling link still
    // counts as existing. Links earlier on the path resolve inside the root.
    int fd = openInRoot(path(), inside, O_PATH | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

PrivateRoot &PrivateRoot::withUsr()
{
    usr_ = true;
    return *this;
}

PrivateRoot &PrivateRoot::withDev()
{
    dev_ = true;
    return *this;
}

PrivateRoot &PrivateRoot::tmpfs(const std::string &inside, const std::string &options)
{
    hostPath(inside);  // refuses a relative path now rather than in the child
    tmpfs_.push_back({inside, options});
    return *this;
}

PrivateRunResult PrivateRoot::run(const std::function<int()> &body, int timeoutSeconds)
{
    // Mount points are made by the parent, inside the root only.
    mkdir("/proc", 0555);
    if (usr_) {
        mkdir("/usr");
        // Each link is relative, so /bin resolves to /usr/bin inside the root. The exists() check
        // keeps whatever the test laid out at that path, and lets run() be called again without
        // symlink throwing.
        for (const char *link : {"bin", "sbin", "lib", "lib64"})
            if (!exists(std::string("/") + link)) symlink(std::string("usr/") + link, std::string("/") + link);
    }
    if (dev_) mkdir("/dev");

    ChildOptions options;
    options.timeoutSeconds = timeoutSeconds;
    // Set-up failures travel as frames, so they are reported here rather
    // than as the runner's text.
    options.setup = [this]() -> std::string {
        // This is set first so that any later setupFailed can send its frame.
        gReportFd = childAnswerFd();
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) setupFailed("unshare");
        // Nothing mounted below may reach the host.
        mountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        // Mount sources such as "/usr" and "/dev/null" are host paths, so every mount happens
        // before the chroot.
        mountOrDie("proc", hostPath("/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        if (usr_) {
            mountOrDie("/usr", hostPath("/usr"), nullptr, MS_BIND | MS_REC, nullptr);
            // A bind mount ignores MS_RDONLY on its first call, so a second remount call makes it
            // read-only. That remount covers only the top mount, not submounts bound by MS_REC.
            mountOrDie(nullptr, hostPath("/usr"), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        }
        if (dev_) {
            mountOrDie("tmpfs", hostPath("/dev"), "tmpfs", MS_NOSUID, "mode=0755");
            for (const char *node : {"null", "zero", "full", "random", "urandom"}) {
                std::string target = hostPath(std::string("/dev/") + node);
                // A bind mount needs an existing target, so an empty file is created for each node
                // and the host node is bound over it.
                int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
                if (fd < 0) setupFailed("create " + target);
                close(fd);
                mountOrDie((std::string("/dev/") + node).c_str(), target, nullptr, MS_BIND, nullptr);
            }
        }
        for (const auto &m : tmpfs_) {
            unsigned long flags;
            std::string data;
            splitOptions(m.options, flags, data);
            // Made here, so that a mount point may lie inside an earlier tmpfs.
            std::error_code ec;
            // The error code is ignored here; a directory that could not be made shows up as the
            // mount's failure instead.
            std::filesystem::create_directories(hostPath(m.inside), ec);
            mountOrDie("tmpfs", hostPath(m.inside), "tmpfs", flags, data.empty() ? nullptr : data.c_str());
        }
        // chdir follows chroot so the working directory cannot stay outside the new root.
        if (chroot(path().c_str()) != 0) setupFailed("chroot " + path());
        if (chdir("/") != 0) setupFailed("chdir /");
        // setupFailed never returns, so reaching this return means every step succeeded.
        return "";
    };

    // Buffered stdio output is flushed before the fork so the child does not inherit it and write
    // it a second time.
    fflush(nullptr);
    ChildResult child = runInChild(
        [&]() -> std::string {
            // 254 remains the exit code when the body throws.
            int code = 254;
            // The capture's constructor clears the global record list in the child, so only lines
            // sent by the body are returned.
            SyslogCapture capture;
            ::testing::TestPartResultArray checks;
            {
                // The child's checks are collected here and raised again in the
                // parent, where the test's result is kept.
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &checks);
                try {
                    code = body();
                } catch (const std::exception &e) {
                    ADD_FAILURE() << "exception in the private root: " << e.what();
                } catch (...) {
                    ADD_FAILURE() << "exception in the private root";
                }
            }
            for (const auto &r : capture.records()) sendFrame(kSyslog, r.priority, r.text);
            // Only failed checks are forwarded. The line number travels in the priority field, and
            // the file name and message are joined by a NUL that the parent splits on again.
            for (int i = 0; i < checks.size(); i++) {
                const auto &check = checks.GetTestPartResult(i);
                if (!check.failed()) continue;
                std::string where = check.file_name() ? check.file_name() : "";
                sendFrame(kCheckFailed, check.line_number(), where + '\0' + check.message());
            }
            // _exit does not flush stdio, so the flush is done by hand.
            fflush(nullptr);
            close(gReportFd);
            // Only the low byte survives: a body returning 256 gives exit code 0, and -1 gives
            // 255.
            _exit(code & 0xff);  // the body's result is the exit code
        },
        options);

    PrivateRunResult result;
    result.timedOut = child.timedOut;
    // exitCode stays -1 after a signal, and signal stays 0 after a normal exit.
    if (WIFEXITED(child.status)) result.exitCode = WEXITSTATUS(child.status);
    if (WIFSIGNALED(child.status)) result.signal = WTERMSIG(child.status);
    const std::string &buffer = child.out;
    std::string setupError;
    struct Check {
        std::string file, message;
        int line;
    };
    std::vector<Check> checks;

    size_t pos = 0;
    // Parsing needs a full 9-byte head, and a frame whose text is cut short ends it. With 14 bytes
    // holding an 11-byte 'R' frame, pos becomes 11, 3 bytes remain, and the loop stops.
    while (buffer.size() - pos >= 9) {
        uint32_t prio, len;
        memcpy(&prio, buffer.data() + pos + 1, 4);
        memcpy(&len, buffer.data() + pos + 5, 4);
        if (buffer.size() - pos - 9 < len) break;
        char type = buffer[pos];
        std::string text = buffer.substr(pos + 9, len);
        pos += 9 + len;
        switch (type) {
        case kReport: result.report += text; break;
        case kSyslog: result.syslog.push_back({static_cast<int>(prio), text}); break;
        // If several setup errors arrive, the last one is kept.
        case kSetupError: setupError = text; break;
        case kCheckFailed: {
            size_t nul = text.find('\0');
            checks.push_back({text.substr(0, nul), text.substr(nul + 1), static_cast<int>(prio)});
            break;
        }
        // Unknown types are skipped, but their length has already been consumed, so parsing
        // continues at the next frame.
        default: break;
        }
    }

    // Failures are raised only after all frames are parsed: the setup error first, then the
    // timeout, then each check at its original file and line, with "private root" as the file when
    // none was sent.
    if (!setupError.empty()) ADD_FAILURE() << "private root not set up: " << setupError;
    if (result.timedOut) ADD_FAILURE() << "private root body ran longer than " << timeoutSeconds << " s";
    for (const auto &c : checks)
        ADD_FAILURE_AT(c.file.empty() ? "private root" : c.file.c_str(), c.line)
            << "inside the private root: " << c.message;
    return result;
}

}  // namespace hvxtest
