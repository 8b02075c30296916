// The read and write loops every layer shares: a pipe hands data over in
// pieces, so a single read or write is never enough.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <string>
#include <thread>

#include "qlibc_fd.h"
#include "temp_dir.h"

namespace {

// A pipe whose writer sends text in pieces of three bytes, then closes.
struct Trickle {
    int fds[2] = {-1, -1};
    std::thread writer;
    explicit Trickle(const std::string &text)
    {
        EXPECT_EQ(pipe(fds), 0);
        writer = std::thread([this, text] {
            for (size_t at = 0; at < text.size(); at += 3) {
                EXPECT_TRUE(qlibc::WriteAll(fds[1], text.data() + at, std::min<size_t>(3, text.size() - at)));
                usleep(1000);
            }
            close(fds[1]);
        });
    }
    ~Trickle()
    {
        writer.join();
        close(fds[0]);
    }
};

TEST(FdRead, FullAndAllGatherThePieces)
{
    const std::string text = "one two three four five six seven";
    {
        Trickle t(text);
        char buf[64] = {};
        EXPECT_EQ(qlibc::ReadFull(t.fds[0], buf, 10), 10);
        EXPECT_EQ(std::string(buf, 10), text.substr(0, 10));
        // Fewer only at the end.
        EXPECT_EQ(qlibc::ReadFull(t.fds[0], buf, sizeof buf), static_cast<ssize_t>(text.size() - 10));
        EXPECT_EQ(qlibc::ReadFull(t.fds[0], buf, sizeof buf), 0);
    }
    {
        Trickle t(text);
        std::string out;
        EXPECT_TRUE(qlibc::ReadAll(t.fds[0], &out, text.size()));
        EXPECT_EQ(out, text);
    }
}

TEST(FdRead, AllRefusesMoreThanItsBoundAndReadErrors)
{
    const std::string text = "one two three four five six seven";
    {
        Trickle t(text);
        std::string out;
        EXPECT_FALSE(qlibc::ReadAll(t.fds[0], &out, text.size() - 1));
        char rest[64];
        while (qlibc::ReadFull(t.fds[0], rest, sizeof rest) > 0) {
        }
    }
    hvxtest::TempDir d;
    qlibc::UniqueFd dir(open(d.path().c_str(), O_RDONLY | O_DIRECTORY));
    std::string out;
    char buf[4];
    EXPECT_FALSE(qlibc::ReadAll(dir.get(), &out, 100));
    EXPECT_EQ(qlibc::ReadFull(dir.get(), buf, sizeof buf), -1);
}

// A listing reads from the top whatever was read through the caller's
// descriptor, and a directory that cannot be listed is never taken for an
// empty one.
TEST(FdDirNames, FromTheTopAndNeverEmptyWhenUnlisted)
{
    hvxtest::TempDir d;
    hvxtest::writeFile(d / "a", "");
    mkdir((d / "b").c_str(), 0700);
    qlibc::UniqueFd dir(open(d.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir);
    char buf[4096];
    while (syscall(SYS_getdents64, dir.get(), buf, sizeof buf) > 0) {
    }
    std::vector<std::string> names;
    ASSERT_TRUE(qlibc::DirNames(dir.get(), &names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(qlibc::DirIsEmpty(dir.get()));
    qlibc::UniqueFd empty(open((d / "b").c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(qlibc::DirIsEmpty(empty.get()));
    qlibc::UniqueFd file(open((d / "a").c_str(), O_RDONLY));
    EXPECT_FALSE(qlibc::DirNames(file.get(), &names));
    EXPECT_FALSE(qlibc::DirIsEmpty(file.get()));
    EXPECT_FALSE(qlibc::DirIsEmpty(-1));
}

}  // namespace
