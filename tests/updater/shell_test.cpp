/*
 * Checks the shell helpers: quoting single words, formatting a command into a fixed buffer,
 * running a formatted command, and mapping a wait status to an exit code. Quoting is judged two
 * ways: by its exact text, and by sending a word full of shell syntax through a real shell.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "syslog_capture.h"
#include "temp_dir.h"
#include "base/shell.h"

namespace {

// Letters, digits and the characters of the second case stay bare. Anything else, including the
// empty word, is put in single quotes, and an inner quote becomes the sequence seen in the it's
// case.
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
    // printf with %s adds no newline, so the file must equal the word byte for byte.
    std::string cmd = "/usr/bin/printf %s " + UPDTShellQuote(word) + " > " + UPDTShellQuote(out);
    ASSERT_EQ(UPDTShellRun(cmd.c_str()), 0);
    EXPECT_EQ(hvxtest::readFile(out), word);
}

TEST(ShellFormat, RefusesWhatWouldBeCut)
{
    char buf[18];  // "/bin/rm -f abcdef" is 17 characters
    EXPECT_TRUE(UPDTShellFormat(buf, sizeof buf, "/bin/rm -f %s", "abcdef"));
    EXPECT_STREQ(buf, "/bin/rm -f abcdef");
    // One more character needs 19 bytes with the NUL. The call then refuses and empties the buffer
    // rather than leaving the 17 characters that would fit.
    EXPECT_FALSE(UPDTShellFormat(buf, sizeof buf, "/bin/rm -f %s", "abcdefg"));
    EXPECT_STREQ(buf, "");
}

// A command the buffer cannot hold whole is refused and never run: cut, it
// would be the first command again and make "made".
TEST(ShellRunFormat, RefusedCommandIsNeverRun)
{
    hvxtest::TempDir dir;
    const std::string made = UPDTShellQuote(dir / "made"), more = UPDTShellQuote(dir / "more");
    // Sized for the first command and its NUL only, so the longer second command cannot fit.
    std::vector<char> cmd(std::string("/usr/bin/touch " + made).size() + 1);
    EXPECT_EQ(UPDTShellRunFormat(cmd.data(), cmd.size(), "/usr/bin/touch %s", made.c_str()), 0);
    EXPECT_TRUE(hvxtest::exists(dir / "made"));
    ASSERT_EQ(unlink((dir / "made").c_str()), 0);
    hvxtest::SyslogCapture log;
    EXPECT_EQ(UPDTShellRunFormat(cmd.data(), cmd.size(), "/usr/bin/touch %s %s", made.c_str(), more.c_str()), 255);
    EXPECT_STREQ(cmd.data(), "");
    EXPECT_FALSE(hvxtest::exists(dir / "made"));
    EXPECT_FALSE(hvxtest::exists(dir / "more"));
    EXPECT_TRUE(log.contains(LOG_ERR, "command refused: longer than " + std::to_string(cmd.size() - 1) + " bytes"));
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
    // A shell killed by SIGTERM gives 128 plus the signal number; a program that is not found
    // gives 127.
    for (const auto &c : cases) EXPECT_EQ(UPDTShellRun(c.cmd), c.status) << c.cmd;
    // A status of -1 gives 255, the same result a refused command returns.
    EXPECT_EQ(UPDTShellExitStatus(-1), 255);
}

}  // namespace
