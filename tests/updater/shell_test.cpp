#include <gtest/gtest.h>

#include <signal.h>

#include <string>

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
