// A machine root of the test's own for code that uses fixed system paths
// ("/etc.defaults/VERSION", "/tmp/update.message", "/var/log/...").
//
// The parent lays the root out in a TempDir (host side, removed with the
// object), then run() forks a child that unshares its mount and IPC
// namespaces, makes every mount private, mounts a procfs (the sanitizers read
// /proc/self) and whatever the options ask for, chroots into the root and
// calls the body. Mounts die with the child; the host's /etc, /tmp, /var,
// /dev and /proc are never touched. Files the body writes outside a tmpfs
// option stay in the root for the parent to inspect afterwards.
//
//   hvxtest::PrivateRoot root;
//   root.write("/etc.defaults/VERSION", "buildnumber=\"7321\"\n");
//   auto r = root.run([] { return readSomething("/etc.defaults/VERSION"); });
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_EQ(root.read("/tmp/update.message"), "...");
//
// Inside the body, gtest EXPECT_* checks work: a check that fails in the
// child fails the calling test in the parent, with its place and message.
// Syslog lines sent by the body come back in the result.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "temp_dir.h"

namespace hvxtest {

struct PrivateRunResult {
    int exitCode = -1;      // the body's result (taken modulo 256), -1 when it did not return
    int signal = 0;         // the signal that ended the child, 0 when it exited
    bool timedOut = false;  // the child was killed after the time limit
    std::string report;     // everything the body passed to privateReport()
    std::vector<SyslogRecord> syslog;  // syslog lines the body sent, in order

    // Texts of the syslog lines with the "file:line " prefix removed.
    std::vector<std::string> messages() const;
};

class PrivateRoot {
public:
    PrivateRoot();
    PrivateRoot(const PrivateRoot &) = delete;
    PrivateRoot &operator=(const PrivateRoot &) = delete;

    // The root on the host, and a path inside the root seen from the host.
    const std::string &path() const { return dir_.path(); }
    std::string hostPath(const std::string &inside) const;

    // Layout from the parent; parent directories are made as needed. A
    // symbolic link on the way is refused (it could lead out of the root).
    void write(const std::string &inside, const std::string &content, mode_t mode = 0644);
    void mkdir(const std::string &inside, mode_t mode = 0755);
    void symlink(const std::string &target, const std::string &inside);
    // A file as the body sees it: links resolve inside the root. exists()
    // does not follow a link in the last place.
    std::string read(const std::string &inside) const;
    bool exists(const std::string &inside) const;

    // The host's /usr bound read-only, with bin, sbin, lib, lib64 as links
    // into it, for bodies that run programs.
    PrivateRoot &withUsr();
    // A tmpfs /dev holding null, zero, full, random and urandom bound from
    // the host's nodes.
    PrivateRoot &withDev();
    // A tmpfs mounted at a path inside the root before the body runs
    // (options as for mount(8), e.g. "size=64k" or "ro"). It hides what the
    // parent wrote below that path, and its contents vanish with the child.
    PrivateRoot &tmpfs(const std::string &inside, const std::string &options = "");

    // Runs body in the private root; the result holds how the child ended.
    PrivateRunResult run(const std::function<int()> &body, int timeoutSeconds = 60);

private:
    struct Mount {
        std::string inside;
        std::string options;
    };
    TempDir dir_;
    bool usr_ = false;
    bool dev_ = false;
    std::vector<Mount> tmpfs_;
};

// From inside a body: appends text to PrivateRunResult::report.
void privateReport(const std::string &text);

}  // namespace hvxtest
