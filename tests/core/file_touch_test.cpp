/*
 * Tests two file helpers. QLIBCFileIsRegular follows symbolic links and returns 1 only when the
 * final target is a regular file; it returns 0 for everything else, including a null path, which
 * records no error. QLIBCFileTouch returns 0 when it creates a missing file or finds an existing
 * regular file, directly or through a link, and leaves that file's content and modification time
 * as they were. Any other kind of existing name, or a path whose directory is missing, makes it
 * return -1 and log the path with the errno text. Those failures leave the recorded error
 * untouched; a null path records QLIBC_ERR_BAD_PARAMETERS.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "qlibc_err.h"
#include "qlibc_file.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

TEST(FileIsRegular, FollowsLinks)
{
    hvxtest::TempDir dir;
    hvxtest::writeFile(dir / "f", "x");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
    ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("none", (dir / "dead").c_str()), 0);
    struct Case {
        const char *name;
        int result;
    } cases[] = {{"f", 1}, {"link", 1}, {"d", 0}, {"p", 0}, {"dead", 0}, {"missing", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QLIBCFileIsRegular((dir / c.name).c_str()), c.result);
    }
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCFileIsRegular(nullptr), 0);
    EXPECT_EQ(QLIBCErrGet(), 0);
}

TEST(FileTouch, CreatesOrKeepsRegularFile)
{
    hvxtest::TempDir dir;
    std::string existing = dir / "existing";
    hvxtest::writeFile(existing, "content");
    // The access time is set to 1000 and the modification time to 2000. A modification time still
    // at 2000 afterwards shows that touch does not update the times.
    struct timespec old[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, existing.c_str(), old, 0), 0);
    EXPECT_EQ(QLIBCFileTouch(existing.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(hvxtest::readFile(existing), "content");

    ASSERT_EQ(symlink("existing", (dir / "link").c_str()), 0);
    EXPECT_EQ(QLIBCFileTouch((dir / "link").c_str()), 0);

    std::string fresh = dir / "fresh";
    // The umask is pinned to 022 so the expected 0644 does not depend on the process's umask, then
    // restored.
    mode_t mask = umask(022);
    EXPECT_EQ(QLIBCFileTouch(fresh.c_str()), 0);
    umask(mask);
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileTouch, RefusesLinksFifosDevicesAndDirectories)
{
    hvxtest::TempDir dir;
    hvxtest::SyslogCapture syslog;
    ASSERT_EQ(symlink("target", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // Creating a device node can be refused without privilege; the loop then skips that case.
    bool haveNode = mknod((dir / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    // A reader on the FIFO sees a hang-up only if someone opened it for
    // writing.
    int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    struct Case {
        const char *name;
        const char *errnoText;
    } cases[] = {
        {"dangling", "File exists"}, {"fifo", "File exists"}, {"sub", "File exists"},
        {"zero", "File exists"},     {"nodir/file", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "zero" && !haveNode) continue;
        std::string path = dir / c.name;
        syslog.clear();
        // Setting a known error first shows that these failures leave the recorded error as it
        // was.
        QLIBCErrSet(QLIBC_ERR_KEY_NOT_FOUND, "sentinel", 1);
        EXPECT_EQ(QLIBCFileTouch(path.c_str()), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_KEY_NOT_FOUND);  // records nothing
        // The "nodir/file" case fails with ENOENT because its parent directory is missing, and it
        // is reported in the same format.
        EXPECT_TRUE(syslog.contains(LOG_ERR, "file exist: " + path + ", errno=" + c.errnoText))
            << (syslog.messages().empty() ? "" : syslog.messages()[0]);
    }
    EXPECT_FALSE(hvxtest::exists(dir / "target"));  // the link was not followed
    pollfd p{reader, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the FIFO was opened for writing";
    close(reader);

    syslog.clear();
    QLIBCErrSet(0, nullptr, 0);
    // Only the null path sets an error code, and it also logs a line.
    EXPECT_EQ(QLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    EXPECT_TRUE(syslog.contains(LOG_ERR, "Bad parameters"));
}

}  // namespace
