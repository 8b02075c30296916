#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "syslog_capture.h"
#include "temp_dir.h"
#include "base/shell.h"

namespace {

TEST(ShellQuote, PlainWordsStayAndOthersAreQuoted)
{
    struct Case {
        const char *word;
        const char *quoted;
    } cases[] = {
        {"/volume1/KovaUpgrade.tar", "/volume1/KovaUpgrade.tar"},
        {"a-Z_0@%+=:,./", "a-Z_0@%+=:,./"},
        {"", "''"},
        {"two words", "'two words'"},
        {"x;rm -rf /", "'x;rm -rf /'"},
        {"$(reboot)", "'$(reboot)'"},
        {"it's", "'it'\\''s'"},
        {"*.tgz", "'*.tgz'"},
        {"line\nfeed", "'line\nfeed'"},
    };
    for (const auto &c : cases) EXPECT_EQ(UPDTShellQuote(c.word), c.quoted) << c.word;
}

TEST(ShellQuote, QuotedWordReachesTheProgramUnchanged)
{
    hvxtest::TempDir dir;
    const std::string word = "a b'c\"$HOME;`x`\\";
    std::string out = dir / "out";
    std::string cmd = "/usr/bin/printf %s " + UPDTShellQuote(word) + " > " + UPDTShellQuote(out);
    ASSERT_EQ(UPDTShellRun(cmd.c_str()), 0);
    EXPECT_EQ(hvxtest::readFile(out), word);
}

TEST(ShellFormat, RefusesWhatWouldBeCut)
{
    char buf[18];  // "/bin/rm -f abcdef" is 17 characters
    EXPECT_TRUE(UPDTShellFormat(buf, sizeof buf, "/bin/rm -f %s", "abcdef"));
    EXPECT_STREQ(buf, "/bin/rm -f abcdef");
    EXPECT_FALSE(UPDTShellFormat(buf, sizeof buf, "/bin/rm -f %s", "abcdefg"));
    EXPECT_STREQ(buf, "");
}

// A command the buffer cannot hold whole is refused and never run: cut, it
// would act on another file (here: make "made" instead of "made-and-more").
TEST(ShellRunFormat, RefusedCommandIsNeverRun)
{
    hvxtest::TempDir dir;
    const std::string made = dir / "made";
    hvxtest::SyslogCapture log;
    char szCmd[256];
    EXPECT_EQ(UPDTShellRunFormat(szCmd, sizeof szCmd, "/usr/bin/touch %s", made.c_str()), 0);
    EXPECT_TRUE(hvxtest::exists(made));
    ASSERT_EQ(unlink(made.c_str()), 0);
    const std::string tooLong = made + std::string(sizeof szCmd, ' ') + "-and-more";
    EXPECT_EQ(UPDTShellRunFormat(szCmd, sizeof szCmd, "/usr/bin/touch %s", tooLong.c_str()), 255);
    EXPECT_STREQ(szCmd, "");
    EXPECT_FALSE(hvxtest::exists(made));
    EXPECT_TRUE(log.contains(LOG_ERR, "command refused: longer than 255 bytes"));
}

TEST(ShellExitStatus, SignalIsFailure)
{
    struct Case {
        const char *cmd;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"/nonexistent-program-hvx 2>/dev/null", 127},
    };
    for (const auto &c : cases) EXPECT_EQ(UPDTShellRun(c.cmd), c.status) << c.cmd;
    EXPECT_EQ(UPDTShellExitStatus(-1), 255);
}

}  // namespace
