// The pre-check's own helpers: the too-old text put together from the
// strings file, and the reason file written key by key.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "temp_dir.h"
#include "checks/precheck.h"

namespace {

using hvxtest::readFile;
using hvxtest::writeFile;

// The table traces the rule. "%%" gives one "%", so "%%s" ends as a literal "%s". A lone or
// trailing "%" and other conversions such as "%d" or "%5s" are copied unchanged. Only the first
// bare "%s" takes the argument, and the argument's own "%" signs are copied as they are.
TEST(ReasonFormat, TheArgumentGoesOnlyIntoTheFirstPercentS)
{
    struct Case {
        const char *format;
        const char *arg;
        const char *out;
    } cases[] = {
        {"Please upgrade to %s first.", "HVX 6.0-7321", "Please upgrade to HVX 6.0-7321 first."},
        {"No placeholder here", "HVX 6.0-7321", "No placeholder here"},
        {"", "HVX 6.0-7321", ""},
        {"%s", "", ""},
        {"%s and %s", "A", "A and %s"},
        {"100%% sure: %s", "A", "100% sure: A"},
        {"%%s stays text, %s", "A", "%s stays text, A"},
        {"%n%d%x%p %s", "A", "%n%d%x%p A"},
        {"%5s %s", "A", "%5s A"},
        {"ends in %", "A", "ends in %"},
        {"%", "A", "%"},
        // The argument is copied, never read as a format itself.
        {"[%s]", "%s%n%%", "[%s%n%%]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        char out[256];
        // Filling the buffer with '#' first means a missing terminator shows up as trailing '#'
        // instead of passing on stale zeros.
        memset(out, '#', sizeof out);
        UPDTReasonFormat(out, sizeof out, c.format, c.arg);
        EXPECT_STREQ(out, c.out);
    }
}

// cb is the whole buffer size, including the terminator. For example, "abc" into 3 keeps "ab" and
// the NUL, and "a%sb" into 4 cuts the argument to "xy".
TEST(ReasonFormat, CutToTheBufferAndTerminated)
{
    struct Case {
        size_t cb;
        const char *format;
        const char *arg;
        const char *out;
    } cases[] = {
        {1, "abc", "x", ""},
        {4, "abc", "x", "abc"},
        {3, "abc", "x", "ab"},
        {4, "a%sb", "xyz", "axy"},
        {3, "%%%%", "x", "%%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " into " + std::to_string(c.cb));
        char out[16];
        memset(out, '#', sizeof out);
        UPDTReasonFormat(out, c.cb, c.format, c.arg);
        EXPECT_STREQ(out, c.out);
        // out[cb] is the first byte past the given size. It must still be '#', so nothing is
        // written beyond cb bytes; with cb 1, out[0] is NUL and out[1] stays '#'.
        EXPECT_EQ(out[c.cb], '#');
    }
}

// What may stand at the reason file's path before a key is written.
enum class Planted { Nothing, OurFile, LinkToFile, DanglingLink, HardLink, ForeignFile, Fifo, Directory };

// Whatever stood at the path, the call returns 1 and leaves a regular file owned by the caller
// with a single link. Only the caller's own earlier file keeps its other lines; every other case
// ends with just the new key.
TEST(ReasonKeySet, WritesOnlyARegularFileOfItsOwn)
{
    struct Case {
        const char *name;
        Planted planted;
        std::string expected;  // the reason file afterwards
    } cases[] = {
        {"missing: created", Planted::Nothing, "can_continue=no\n"},
        {"our file: the key is replaced, other lines kept", Planted::OurFile, "x=1\ncan_continue=no\ny=2\n"},
        {"a link to a file: neither followed nor copied", Planted::LinkToFile, "can_continue=no\n"},
        {"a dangling link: its target is not created", Planted::DanglingLink, "can_continue=no\n"},
        {"a second name of a file: not copied", Planted::HardLink, "can_continue=no\n"},
        {"a file of another owner", Planted::ForeignFile, "can_continue=no\n"},
        {"a fifo", Planted::Fifo, "can_continue=no\n"},
        {"a directory: it goes with what it holds", Planted::Directory, "can_continue=no\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        const std::string path = dir / "customized_reason";
        const std::string victim = dir / "victim";
        // Because the victim holds can_continue=yes, any copy of it or write through it would show
        // up both in the result and in the victim afterwards.
        const std::string secret = "secret=1\ncan_continue=yes\n";
        writeFile(victim, secret);
        switch (c.planted) {
        case Planted::Nothing:
            break;
        case Planted::OurFile:
            writeFile(path, "x=1\ncan_continue=yes\ny=2\n");
            break;
        case Planted::LinkToFile:
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
            break;
        case Planted::DanglingLink:
            // The link names "made", which must not come into existence.
            ASSERT_EQ(symlink((dir / "made").c_str(), path.c_str()), 0);
            break;
        case Planted::HardLink:
            // A second name of the victim, so writing in place would change the victim's content
            // as well.
            ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
            break;
        case Planted::ForeignFile:
            writeFile(path, secret);
            if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
            // Gives the file to a uid other than the caller's.
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            break;
        case Planted::Fifo:
            // Opening a fifo for writing blocks until a reader appears, so writing through this
            // name would hang the case.
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            break;
        case Planted::Directory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            writeFile(path + "/inside", secret);
            break;
        }
        EXPECT_EQ(UPDTReasonKeySet(path.c_str(), "can_continue", "no"), 1);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The file left behind belongs to the caller, whoever owned what stood there before.
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(readFile(path), c.expected);
        EXPECT_EQ(readFile(victim), secret);
        EXPECT_FALSE(hvxtest::exists(dir / "made"));
    }
}

// A new key is appended after those already present. Setting a key again changes its value in its
// own line. A value keeps its spaces, quotes, '=' and markup as given, and an empty value leaves
// "reason=".
TEST(ReasonKeySet, KeysAddUpAndValuesStayAsGiven)
{
    hvxtest::TempDir dir;
    const std::string path = dir / "customized_reason";
    ASSERT_EQ(UPDTReasonKeySet(path.c_str(), "can_continue", "no"), 1);
    ASSERT_EQ(UPDTReasonKeySet(path.c_str(), "reason", "a=b \"c\"<br>[/volume1]"), 1);
    EXPECT_EQ(readFile(path), "can_continue=no\nreason=a=b \"c\"<br>[/volume1]\n");
    ASSERT_EQ(UPDTReasonKeySet(path.c_str(), "can_continue", "yes"), 1);
    ASSERT_EQ(UPDTReasonKeySet(path.c_str(), "reason", ""), 1);
    EXPECT_EQ(readFile(path), "can_continue=yes\nreason=\n");
}

}  // namespace
