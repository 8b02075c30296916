/*
 * Exercises hvxtest::PrivateRoot, which lays out files from the host side, runs a lambda inside
 * that root with run(), and reports its exit code, signal, timeout flag, privateReport text and
 * syslog entries. After the run, read() and exists() look at the same tree from the host. Mount
 * options such as tmpfs, withDev and withUsr chain on the root before the run. A failed gtest
 * check inside the body becomes a failure of the outer test. A body that runs past its time limit
 * is killed and counted as a failure.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "private_root.h"

namespace {

// The fixed paths the body writes are the root's, never the host's.
TEST(PrivateRoot, FixedPathsAreTheRootsOwn)
{
    hvxtest::PrivateRoot root;
    root.write("/etc.defaults/VERSION", "buildnumber=\"7321\"\n");
    root.mkdir("/tmp");
    // The lambda's return value becomes exitCode.
    auto r = root.run([] {
        std::string text = hvxtest::readFile("/etc.defaults/VERSION");
        hvxtest::writeFile("/tmp/update.message", "from the body\n");
        // messages() drops the "x.cpp:3 " part, leaving the text from "seen" on.
        syslog(LOG_ERR, "%s:%d seen %s", "x.cpp", 3, text.c_str());
        char cwd[64] = "";
        // Reports "?" if getcwd fails; the expected "cwd /" shows the body starts at the top of
        // the root.
        hvxtest::privateReport(std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?"));
        return 7;
    });
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.report, "cwd /");
    ASSERT_EQ(r.syslog.size(), 1u);
    EXPECT_EQ(r.syslog[0].priority, LOG_ERR);
    EXPECT_EQ(r.messages()[0], "seen buildnumber=\"7321\"\n");
    // The write reached the root's /tmp, seen from the host after the run.
    EXPECT_EQ(root.read("/tmp/update.message"), "from the body\n");
}

TEST(PrivateRoot, MountsOfTheOptionsAndTheirLimits)
{
    hvxtest::PrivateRoot root;
    root.write("/var/hidden", "below the mount\n");
    // /var's tmpfs covers /var/hidden, /var/log is mounted inside it, and /ro is read-only.
    root.tmpfs("/var", "size=16k").tmpfs("/var/log", "size=8k").tmpfs("/ro", "ro").withDev().withUsr();
    auto r = root.run([] {
        std::string out;
        out += hvxtest::exists("/var/hidden") ? "hidden visible;" : "hidden covered;";
        out += hvxtest::exists("/var/log") ? "nested mount;" : "no nested mount;";
        // 16 KB fill up.
        FILE *f = fopen("/var/big", "w");
        std::string block(4096, 'x');
        bool full = false;
        for (int i = 0; i < 16 && f; i++)
            if (fwrite(block.data(), 1, block.size(), f) != block.size() || fflush(f) != 0) full = true;
        if (f) fclose(f);
        out += full ? "var full;" : "var roomy;";
        out += open("/ro/x", O_CREAT | O_WRONLY, 0644) < 0 ? "ro refused;" : "ro written;";
        int fd = open("/dev/null", O_WRONLY);
        out += fd >= 0 && ::write(fd, "x", 1) == 1 ? "null works;" : "null missing;";
        // system() returns 0 only if a shell and /bin/true could both run inside the root.
        out += system("/bin/true") == 0 ? "programs run;" : "programs missing;";
        out += hvxtest::exists("/proc/self/maps") ? "proc" : "no proc";
        hvxtest::privateReport(out);
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.report, "hidden covered;nested mount;var full;ro refused;null works;programs run;proc");
    // What the tmpfs hid is still there, and what the body wrote in it is gone.
    EXPECT_EQ(root.read("/var/hidden"), "below the mount\n");
    EXPECT_FALSE(root.exists("/var/big"));
}

// A link that the body leaves behind names a path of the root, never of the
// host, also when the parent reads it afterwards.
TEST(PrivateRoot, LinksResolveInsideTheRoot)
{
    hvxtest::PrivateRoot root;
    root.write("/etc/hostname", "inside\n");
    root.mkdir("/tmp");
    // The exit code is not checked here; the link's presence afterwards is what matters.
    root.run([] { return symlink("/etc/hostname", "/tmp/link") == 0 ? 0 : 1; });
    EXPECT_TRUE(root.exists("/tmp/link"));
    EXPECT_EQ(root.read("/tmp/link"), "inside\n");
    // A link made from the host side also resolves within the root when exists() and read() follow
    // it.
    root.symlink("/etc", "/tmp/etc");
    EXPECT_TRUE(root.exists("/tmp/etc/hostname"));
    EXPECT_FALSE(root.exists("/tmp/etc/missing"));
    // Writing the layout through a link could leave the root.
    EXPECT_THROW(root.write("/tmp/etc/x", "x"), std::runtime_error);
    EXPECT_THROW(root.write("/tmp/link", "x"), std::runtime_error);
    EXPECT_THROW(root.mkdir("/tmp/etc/d"), std::runtime_error);
    // None of the refused writes reached the file behind the links.
    EXPECT_EQ(root.read("/etc/hostname"), "inside\n");
}

TEST(PrivateRoot, FailedCheckInsideFailsTheTest)
{
    // EXPECT_NONFATAL_FAILURE needs exactly one nonfatal failure whose message contains the given
    // text, which is why gtest-spi is included.
    EXPECT_NONFATAL_FAILURE(
        {
            hvxtest::PrivateRoot root;
            root.run([] {
                EXPECT_EQ(1, 2) << "inside";
                return 0;
            });
        },
        "inside the private root: Expected equality");
}

TEST(PrivateRoot, SignalAndTimeLimit)
{
    hvxtest::PrivateRoot root;
    auto killed = root.run([] {
        // abort() raises SIGABRT; a body ended by a signal reports exitCode -1.
        abort();
        return 0;
    });
    EXPECT_EQ(killed.signal, SIGABRT);
    EXPECT_EQ(killed.exitCode, -1);

    EXPECT_NONFATAL_FAILURE(
        {
            hvxtest::PrivateRoot slow;
            auto r = slow.run(
                [] {
                    // pause() waits for a signal that never comes, so only the 1 s limit ends the
                    // body, with SIGKILL.
                    pause();
                    return 0;
                },
                1);
            EXPECT_TRUE(r.timedOut);
            EXPECT_EQ(r.signal, SIGKILL);
        },
        "ran longer than 1 s");
}

}  // namespace
