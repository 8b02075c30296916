/*
 * Tests the key=value readers and the rewriter QLIBCFileSetKeyValue. The readers take the first
 * matching line, or the last one with QLIBC_FILE_KEY_LAST_MATCH, never change the file, and treat
 * anything but a regular file as one that cannot be opened. The rewriter writes a new file beside
 * the target and renames it into place, keeping owner, group and mode; when it fails, target and
 * directory stay as they were, with no temporary file left. Cases that need limits, dropped
 * capabilities or private mounts run in a forked child through inChild or runInChild, so their
 * effects end with the child.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "child_run.h"
#include "qlibc_err.h"
#include "qlibc_file.h"
#include "qlibc_list.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

void clearErr() { QLIBCErrSet(0, nullptr, 0); }

// Lists a directory without '.' and '..', sorted so it compares with a fixed vector; a directory
// that cannot be opened gives an empty list.
std::vector<std::string> dirNames(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs f in a forked child and hands back what it reports: an empty text
// when all went well, else what went wrong.
std::string inChild(const std::function<std::string()> &f, const hvxtest::ChildOptions &options = {})
{
    hvxtest::ChildResult r = hvxtest::runInChild(f, options);
    // A child that does not exit with code 0 gets a note appended, so even an empty report then
    // fails the caller's comparison with "".
    return r.exitCode() == 0 ? r.out : r.out + " (child did not exit cleanly)";
}

// Reports the first mismatch, the result before the error code, as text a child can hand back; an
// empty text means both matched.
std::string expectResult(int got, int want, int32_t code)
{
    if (got != want) return "result " + std::to_string(got) + ", wanted " + std::to_string(want);
    if (QLIBCErrGet() != code) return "code " + std::to_string(QLIBCErrGet()) + ", wanted " + std::to_string(code);
    return "";
}

// ---- reading ---------------------------------------------------------------

TEST(FileGetKeyValue, LineFormat)
{
    hvxtest::TempDir dir;
    std::string file = dir / "conf";
    // A found value returns its length plus one, so 'value' gives 6 and a blank value 1, with code
    // 0; a result of 0 means no line with a value and sets QLIBC_ERR_KEY_NOT_FOUND. Only space,
    // tab, CR and LF count as blanks around key and value, one pair of quotes keeps the blanks
    // inside, and the value runs to the line's end, later '=' included.
    struct Case {
        const char *name;
        const char *content;
        const char *key;
        int32_t flags;
        int32_t result;
        const char *value;  // buffer content when found
    } cases[] = {
        {"plain", "key=value\n", "key", 0, 6, "value"},
        {"no final newline", "key=value", "key", 0, 6, "value"},
        {"quoted with blanks", "  key  =  \"  two words \"   \n", "key", 0, 13, "  two words "},
        {"blanks are space tab cr lf", "\tkey\t=\tv\r\n", "key", 0, 2, "v"},
        {"vertical tab is kept", "key=\vv\n", "key", 0, 3, "\vv"},
        {"no value after =", "key=\n", "key", 0, 0, nullptr},
        {"no =", "key\n", "key", 0, 0, nullptr},
        {"blank value is present", "key=   \n", "key", 0, 1, ""},
        {"two quotes are present", "key=\"\"\n", "key", 0, 1, ""},
        {"first match without value hides later", "key\nkey=b\n", "key", 0, 0, nullptr},
        {"first match wins", "key=a\nkey=bb\n", "key", 0, 2, "a"},
        {"last match wins", "key=a\nkey=bb\n", "key", QLIBC_FILE_KEY_LAST_MATCH, 3, "bb"},
        {"last match skips lines without value", "key=a\nkey\n", "key", QLIBC_FILE_KEY_LAST_MATCH, 2, "a"},
        {"last match, no value at all", "key\n", "key", QLIBC_FILE_KEY_LAST_MATCH, 0, nullptr},
        {"case matters", "Key=x\n", "key", 0, 0, nullptr},
        {"hash comment", "#key=x\n", "key", 0, 0, nullptr},
        {"semicolon comment", ";key=x\n", "key", 0, 0, nullptr},
        {"blank before hash is a key", " #key=x\n", "#key", 0, 2, "x"},
        {"value keeps further =", "a=b=c\n", "a", 0, 4, "b=c"},
        {"leading = skipped", "==a=b\n", "a", 0, 2, "b"},
        {"sections do not scope", "other=1\n[s]\nkey = v \n", "key", 0, 2, "v"},
        {"quoted key", "\"key\"=q\n", "key", 0, 2, "q"},
        {"absent", "other=1\n", "key", 0, 0, nullptr},
        {"empty file", "", "key", 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::writeFile(file, c.content);
        char buf[32];
        // The '#' fill shows the value was written NUL-terminated into the buffer; when the key is
        // not found the buffer is not checked.
        memset(buf, '#', sizeof buf);
        clearErr();
        EXPECT_EQ(QLIBCFileGetKeyValue(file.c_str(), c.key, buf, sizeof buf, c.flags), c.result);
        if (c.value) {
            EXPECT_STREQ(buf, c.value);
            EXPECT_EQ(QLIBCErrGet(), 0);
        } else {
            EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_KEY_NOT_FOUND);
        }
        // The file is only read.
        EXPECT_EQ(hvxtest::readFile(file), c.content);
    }
}

TEST(FileGetKeyValue, BufferSizes)
{
    hvxtest::TempDir dir;
    std::string file = dir / "conf";
    // size counts the closing NUL, so the 5-letter 'value' needs 6 bytes, and a null buffer with
    // size 0 asks only for that length. With LAST_MATCH the buffer still holds the earlier 'b'
    // when a later value proves too long and the call fails, while an earlier too-long value does
    // not fail the call when a later one fits.
    struct Case {
        const char *name;
        const char *content;
        int32_t flags;
        bool nullBuffer;
        int32_t size;
        int32_t result;
        int32_t code;
        const char *buffer;  // afterwards; "untouched" is the fill pattern
    } cases[] = {
        {"size minus one fits", "key=value\n", 0, false, 6, 6, 0, "value"},
        {"one more is too small", "key=value\n", 0, false, 5, -1, QLIBC_ERR_BUFFER_TOO_SMALL, "untouched"},
        {"length query", "key=value\n", 0, true, 0, 6, 0, nullptr},
        {"size 0 with a buffer", "key=value\n", 0, false, 0, -1, QLIBC_ERR_BUFFER_TOO_SMALL, "untouched"},
        {"size 0, empty value", "key= \n", 0, false, 0, -1, QLIBC_ERR_BUFFER_TOO_SMALL, "untouched"},
        {"later value too long keeps earlier one", "key=b\nkey=toolong\n", QLIBC_FILE_KEY_LAST_MATCH, false, 4, -1,
         QLIBC_ERR_BUFFER_TOO_SMALL, "b"},
        {"earlier value too long, later fits", "key=toolong\nkey=b\n", QLIBC_FILE_KEY_LAST_MATCH, false, 4, 2, 0, "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::writeFile(file, c.content);
        char buf[16];
        // Fifteen 'u' bytes and a NUL, so an untouched buffer still compares as a string.
        memset(buf, 'u', sizeof buf - 1);
        buf[sizeof buf - 1] = '\0';
        std::string untouched(buf);
        clearErr();
        EXPECT_EQ(QLIBCFileGetKeyValue(file.c_str(), "key", c.nullBuffer ? nullptr : buf, c.size, c.flags), c.result);
        EXPECT_EQ(QLIBCErrGet(), c.code);
        if (!c.buffer || std::string(c.buffer) == "untouched")
            EXPECT_EQ(std::string(buf), untouched);
        else
            EXPECT_STREQ(buf, c.buffer);
    }
}

TEST(FileGetKeyValue, Failures)
{
    hvxtest::TempDir dir;
    std::string file = dir / "conf";
    hvxtest::writeFile(file, "key=value\n");
    std::string missing = dir / "missing";
    char buf[16];
    struct Case {
        const char *name;
        const char *file;
        const char *key;
        char *buf;
        int32_t size;
        int32_t flags;
        int32_t code;
    } cases[] = {
        {"negative flags", file.c_str(), "key", buf, 16, -1, QLIBC_ERR_BAD_PARAMETERS},
        {"null file", nullptr, "key", buf, 16, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"null key", file.c_str(), nullptr, buf, 16, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"null buffer with size", file.c_str(), "key", nullptr, 16, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"negative size", file.c_str(), "key", buf, -1, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"missing file", missing.c_str(), "key", buf, 16, 0, QLIBC_ERR_OPEN_FAILED},
        // Opens, but cannot be read: not the same as a file without the key.
        {"directory", dir.path().c_str(), "key", buf, 16, 0, QLIBC_ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearErr();
        EXPECT_EQ(QLIBCFileGetKeyValue(c.file, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
        // Every failure names the reader's own source file in the error record.
        EXPECT_STREQ(QLIBCErrGetFile(), "file_get_key_value.cpp");
    }
}

// The address space of this process in bytes, from /proc/self/status.
uint64_t addressSpaceInUse()
{
    std::string status = hvxtest::readFile("/proc/self/status");
    size_t at = status.find("VmSize:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) << 10;
}

// A disk we do not trust may hold a FIFO or a device where a key=value file
// belongs: the readers neither wait on it nor read it, they fail as on a file
// that cannot be opened. Each case runs in a child with a time limit, so a
// reader that blocks fails the case instead of the suite.
TEST(FileKeyValueReaders, OnlyRegularFilesAreRead)
{
    hvxtest::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / "fifo-held").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "to-null").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "to-zero").c_str()), 0);
    hvxtest::writeFile(dir / "plain", "[s]\nkey=value\n");
    ASSERT_EQ(symlink("plain", (dir / "to-plain").c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
        bool holdWriter;  // a writer keeps the FIFO open, so only a read could wait
        int get, check, sections;
    } cases[] = {
        {"fifo without writer", dir / "fifo", false, -1, 0, -1},
        {"fifo with a silent writer", dir / "fifo-held", true, -1, 0, -1},
        {"link to a device without content", dir / "to-null", false, -1, 0, -1},
        {"link to an endless device", dir / "to-zero", false, -1, 0, -1},
        {"link to a regular file", dir / "to-plain", false, 6, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::ChildOptions options;
        // A reader that waits for ever is ended; one that ends is never
        // this slow, however loaded the machine.
        options.timeoutSeconds = 30;
        hvxtest::ChildResult r = hvxtest::runInChild(
            [&]() -> std::string {
                // A reader that reads an endless device runs out of memory
                // here, well before it could hurt the machine.
                struct rlimit rl;
                if (getrlimit(RLIMIT_AS, &rl) != 0) return "no limit";
                // The soft limit becomes what is mapped now plus 256 MiB, so the child has room
                // for the reader and little more.
                rl.rlim_cur = addressSpaceInUse() + (256ull << 20);
                if (setrlimit(RLIMIT_AS, &rl) != 0) return "no limit";
                // Also unblocks a reader that waits for a writer to open.
                int held = c.holdWriter ? open(c.path.c_str(), O_RDWR) : -1;
                if (c.holdWriter && held < 0) return "no writer";
                char buf[16];
                clearErr();
                // All three readers run on the same path in the same child, and their results are
                // joined into one text so a single comparison covers them.
                std::string out = std::to_string(QLIBCFileGetKeyValue(c.path.c_str(), "key", buf, sizeof buf, 0));
                // Only a refused path must report OPEN_FAILED; any other code is appended and
                // breaks the comparison.
                if (c.get < 0 && QLIBCErrGet() != QLIBC_ERR_OPEN_FAILED) out += " code " + std::to_string(QLIBCErrGet());
                out += " " + std::to_string(QLIBCFileCheckKeyValue(c.path.c_str(), "key", "VALUE"));
                QLIBCList *list = QLIBCListAlloc(512);
                out += " " + std::to_string(QLIBCFileEnumSection(c.path.c_str(), &list));
                QLIBCListFree(list);
                return out;
            },
            options);
        // A timeout means one of the readers blocked on the path, which no case allows.
        EXPECT_FALSE(r.timedOut);
        // For the link to a regular file: the get returns 6 for 'value', the check against 'VALUE'
        // ignores case and gives 1, and one section is found; every other path gives -1, 0 and -1.
        EXPECT_EQ(r.out, std::to_string(c.get) + " " + std::to_string(c.check) + " " + std::to_string(c.sections));
    }
}

TEST(FileLineKeyMatch, CutsAtTheKeysEquals)
{
    // The line is cut in place at its first '=' whenever it has one and is not a comment, matched
    // or not, leaving the key as written with its blanks; leading '=' are passed over when the key
    // is found, and a line without '=' stays whole, yet still matches.
    struct Case {
        const char *line;
        const char *key;
        int result;
        const char *after;  // the line's text afterwards
    } cases[] = {
        {"key=v\n", "key", 1, "key"},
        {" key = v\n", "key", 1, " key "},
        {"==key=v\n", "key", 1, ""},
        {"key\n", "key", 1, "key\n"},
        {"keys=v\n", "key", 0, "keys"},
        {"#key=v\n", "key", 0, "#key=v\n"},
        {";key=v\n", "key", 0, ";key=v\n"},
        {"===\n", "key", 0, ""},  // the token is the line feed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string line(c.line);
        // The line is passed as the string's writable data, which the match cuts short.
        EXPECT_EQ(QLIBCFileLineKeyMatch(line.data(), c.key), c.result);
        EXPECT_STREQ(line.c_str(), c.after);
    }
    clearErr();
    EXPECT_EQ(QLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
}

TEST(FileCheckKeyValue, CompareWithoutCaseAndLogFailedRead)
{
    hvxtest::TempDir dir;
    hvxtest::SyslogCapture syslog;
    std::string file = dir / "conf";
    std::string missing = dir / "missing";
    // QLIBCFileCheckKeyValue reads through QLIBCFileGetKeyValue, as its log lines show: a
    // 511-character value is read and compared, while 512 characters make that read fail, and the
    // failure is logged.
    std::string fits(511, 'v'), tooLong(512, 'v');
    hvxtest::writeFile(file, "key=Value\nempty=\nfits=" + fits + "\nlong=" + tooLong + "\n");
    struct Case {
        const char *name;
        const char *file;
        const char *key;
        const char *value;
        int result;
        const char *debugPrefix;  // expected LOG_DEBUG line, or null
    } cases[] = {
        {"case differs", file.c_str(), "key", "vALUE", 1, nullptr},
        {"different", file.c_str(), "key", "Values", 0, nullptr},
        {"missing key", file.c_str(), "nokey", "", 0, nullptr},
        {"key without value", file.c_str(), "empty", "", 0, nullptr},
        {"511 characters fit", file.c_str(), "fits", fits.c_str(), 1, nullptr},
        {"512 characters do not", file.c_str(), "long", tooLong.c_str(), 0,
         "QLIBCFileGetKeyValue(long) failed [0x0100 file_get_key_value.cpp:"},
        {"missing file", missing.c_str(), "key", "Value", 0,
         "QLIBCFileGetKeyValue(key) failed [0x0900 file_get_key_value.cpp:"},
    };
    // Only a failed read logs, once and at LOG_DEBUG; a missing key or a key without value just
    // gives 0 with nothing logged, even against an empty expected value.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        syslog.clear();
        EXPECT_EQ(QLIBCFileCheckKeyValue(c.file, c.key, c.value), c.result);
        auto records = syslog.records();
        if (!c.debugPrefix) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, LOG_DEBUG);
        // The prefix stops after the source file name, so the line number in the message is not
        // pinned, but the message must still close with ']'.
        std::string msg = hvxtest::stripSourcePrefix(records[0].text);
        EXPECT_EQ(msg.rfind(c.debugPrefix, 0), 0u) << msg;
        EXPECT_EQ(msg.back(), ']');
    }
    // A null key gives 0 like a mismatch, told apart only by BAD_PARAMETERS.
    clearErr();
    EXPECT_EQ(QLIBCFileCheckKeyValue(file.c_str(), nullptr, "x"), 0);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
}

// ---- rewriting -------------------------------------------------------------

TEST(FileSetKeyValue, Rewrites)
{
    hvxtest::TempDir dir;
    std::string file = dir / "conf";
    // With no format a line is written as 'key=value' and a line feed. The first matching line is
    // rewritten with its text before '=' kept as written, later matching lines are dropped,
    // comments and other lines are copied byte for byte, and a key with no line is appended, after
    // a line feed added to an open last line.
    struct Case {
        const char *name;
        const char *before;
        const char *key;
        const char *value;
        const char *format;
        const char *after;
    } cases[] = {
        {"replace in place", "a=1\nkey=old\nb=2\n", "key", "new", nullptr, "a=1\nkey=new\nb=2\n"},
        // The first of three stays, the others go; comments and other lines
        // stay byte for byte.
        {"duplicates dropped", "# c=1\nkey=1\nother = x \n;key=2\nkey = 2\n  key=3\n[s]\nlast",
         "key", "new", nullptr, "# c=1\nkey=new\nother = x \n;key=2\n[s]\nlast"},
        {"key text kept as written", "  key = old\n", "key", "new", nullptr, "  key =new\n"},
        {"quoted key text kept", "\"key\"=old\n", "key", "new", nullptr, "\"key\"=new\n"},
        {"line without =", "key\nz=1\n", "key", "v", nullptr, "key=v\nz=1\n"},
        {"line with leading =", "==key=old\n", "key", "v", nullptr, "==key=v\n"},
        {"matched last line without newline", "a=1\nkey=old", "key", "v", nullptr, "a=1\nkey=v\n"},
        {"append after newline", "a=1\n", "key", "value", nullptr, "a=1\nkey=value\n"},
        {"append to open last line", "a=1", "key", "value", nullptr, "a=1\nkey=value\n"},
        {"append after empty last line", "a=1\n\n", "key", "value", nullptr, "a=1\n\nkey=value\n"},
        {"empty file", "", "key", "value", nullptr, "key=value\n"},
        {"comment is not the key", "#key=1\n", "key", "2", nullptr, "#key=1\nkey=2\n"},
        {"own format", "a=1\nkey=\"old\"\n", "key", "new", "%s=\"%s\"\n", "a=1\nkey=\"new\"\n"},
        {"own format appended", "a=1", "key", "new", "%s=\"%s\"\n", "a=1\nkey=\"new\"\n"},
        {"percent sign in format", "", "key", "5", "%s=%s%%\n", "key=5%\n"},
        // Written as the format says; the line reads back as a key without value.
        {"empty value", "key=x\n", "key", "", nullptr, "key=\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::writeFile(file, c.before);
        // The rewriter returns 1 on success.
        ASSERT_EQ(QLIBCFileSetKeyValue(file.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(hvxtest::readFile(file), c.after);
        // Only the target is left in the directory, so the temporary file was renamed into its
        // place.
        EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"conf"});
        // What was written reads back, where the format writes it plainly.
        if (c.format && strcmp(c.format, "%s=%s%%\n") == 0) continue;
        // An empty value is written as 'key=', which the reader reports as a key without value.
        if (!*c.value) continue;
        char buf[32];
        // The read-back length is the value's length plus one, as with any found value.
        EXPECT_EQ(QLIBCFileGetKeyValue(file.c_str(), c.key, buf, sizeof buf, 0),
                  static_cast<int32_t>(strlen(c.value) + 1));
        EXPECT_STREQ(buf, c.value);
    }
    // Lines are copied as bytes, a NUL inside included.
    std::string withNul("a=\0b\nkey=1\n", 11);
    hvxtest::writeFile(file, withNul);
    ASSERT_EQ(QLIBCFileSetKeyValue(file.c_str(), "key", "2", nullptr), 1);
    EXPECT_EQ(hvxtest::readFile(file), std::string("a=\0b\nkey=2\n", 11));
}

TEST(FileSetKeyValue, CreatesMissingFile)
{
    hvxtest::TempDir dir;
    std::string file = dir / "new.conf";
    // A new file gets its mode through the umask: 027 clears group write and every bit for others,
    // which leaves 0640 here.
    mode_t old = umask(027);
    int result = QLIBCFileSetKeyValue(file.c_str(), "key", "value", nullptr);
    umask(old);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(hvxtest::readFile(file), "key=value\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileSetKeyValue, KeepsOwnerGroupAndModeWithSetId)
{
    hvxtest::TempDir dir;
    std::string file = dir / "conf";
    hvxtest::writeFile(file, "key=old\n");
    // Giving the file other owner and group ids needs the right to chown; the set-user-ID bit in
    // 04751 must survive the rewrite as well.
    ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(file.c_str(), 04751), 0);
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    ASSERT_EQ(QLIBCFileSetKeyValue(file.c_str(), "key", "new", nullptr), 1);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written over
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 04751u);
    EXPECT_EQ(hvxtest::readFile(file), "key=new\n");
}

TEST(FileSetKeyValue, BadArgumentsTouchNothing)
{
    hvxtest::TempDir dir;
    std::string file = dir / "conf";
    const char *content = "key=old\n";
    hvxtest::writeFile(file, content);
    // Each of these is refused before any file is made: a null or empty key, a key with '=' or a
    // line feed, a value with a line feed, and a format that is not exactly two %s with %% as its
    // only other conversion.
    struct Case {
        const char *name;
        const char *file, *key, *value, *format;
    } cases[] = {
        {"null file", nullptr, "key", "v", nullptr},
        {"null key", file.c_str(), nullptr, "v", nullptr},
        {"null value", file.c_str(), "key", nullptr, nullptr},
        {"empty key", file.c_str(), "", "v", nullptr},
        {"key with =", file.c_str(), "k=ey", "v", nullptr},
        {"key with line feed", file.c_str(), "key\nevil", "v", nullptr},
        {"value with line feed", file.c_str(), "key", "v\nevil=1", nullptr},
        {"format with one string", file.c_str(), "key", "v", "%s\n"},
        {"format with three strings", file.c_str(), "key", "v", "%s=%s%s\n"},
        {"format with a number", file.c_str(), "key", "v", "%s=%d\n"},
        {"format writing to memory", file.c_str(), "key", "v", "%n%s=%s\n"},
        {"format ending in %", file.c_str(), "key", "v", "%s=%s%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearErr();
        EXPECT_EQ(QLIBCFileSetKeyValue(c.file, c.key, c.value, c.format), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        // The target keeps its content, so no partial rewrite happened.
        EXPECT_EQ(hvxtest::readFile(file), content);
        // No temporary file was created for a refused call.
        EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"conf"});
    }
}

TEST(FileSetKeyValue, RefusesWhatIsNoRegularFile)
{
    hvxtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Making a device node needs privilege; without it that case is skipped below.
    bool haveNode = mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    // loop names a/b and a names loop, so resolving either path never ends.
    ASSERT_EQ(symlink("a/b", (dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "a").c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"directory", dir / "sub"},
        {"fifo without writer", dir / "fifo"},
        {"device node", dir / "null"},
        // Not a missing file: a link whose target is missing is not created.
        {"dangling link", dir / "dangling"},
        {"link loop", dir / "loop"},
        {"missing directory", dir / "nodir/conf"},
    };
    // Every case must leave the directory listing exactly as it was, without a created target or a
    // temporary file.
    auto before = dirNames(dir.path());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == dir / "null" && !haveNode) continue;
        clearErr();
        EXPECT_EQ(QLIBCFileSetKeyValue(c.path.c_str(), "key", "v", nullptr), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OPEN_FAILED);
        EXPECT_EQ(dirNames(dir.path()), before);
    }
    struct stat st;
    // The FIFO is still a FIFO, not replaced by a regular file.
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Nothing was created at the dangling link's target through the link.
    EXPECT_FALSE(hvxtest::exists(dir / "nowhere"));
}

// A link at the target is followed as the kernel's protected-links rule
// would: in a sticky, world-writable directory only when it belongs to the
// directory's owner or to the caller. Either way the rename puts a file in
// the link's place; a link followed lends it the content of the file it
// names, one not followed gives a file with the one line alone.
TEST(FileSetKeyValue, LinksInSharedDirectories)
{
    struct Case {
        const char *name;
        mode_t dirMode;
        uid_t linkOwner;  // 0: the caller
        uid_t dirOwner;   // 0: the caller
        bool followed;
    } cases[] = {
        {"another user's link in a shared directory", 01777, 1234, 0, false},
        {"our own link in a shared directory", 01777, 0, 0, true},
        {"the directory owner's link in a shared directory", 01777, 1234, 1234, true},
        {"another user's link without the sticky bit", 0777, 1234, 0, true},
        {"another user's link in a sticky directory others cannot write", 01755, 1234, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        ASSERT_EQ(mkdir((dir / "private").c_str(), 0700), 0);
        std::string secret = dir / "private/secret";
        hvxtest::writeFile(secret, "token=1\n");
        ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
        std::string shared = dir / "shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        std::string link = shared + "/update.message";
        ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
        uid_t me = geteuid();
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner ? c.linkOwner : me, c.linkOwner ? c.linkOwner : me), 0);
        ASSERT_EQ(chown(shared.c_str(), c.dirOwner ? c.dirOwner : me, c.dirOwner ? c.dirOwner : me), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.dirMode), 0);

        clearErr();
        EXPECT_EQ(QLIBCFileSetKeyValue(link.c_str(), "extramsg", "x", "%s=\"%s\"\n"), 1);
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Followed, the new file takes the secret's line plus the new one; not followed, the link
        // is read as no file and only the new line is written. Either way the secret itself never
        // changes.
        EXPECT_EQ(hvxtest::readFile(link), c.followed ? "token=1\nextramsg=\"x\"\n" : "extramsg=\"x\"\n");
        EXPECT_EQ(hvxtest::readFile(secret), "token=1\n");
        ASSERT_EQ(chmod(shared.c_str(), 0700), 0);
    }
}

TEST(FileSetKeyValue, UnreadableExistingFileIsLeftAlone)
{
    // Without the capability to override permissions, a write-only file
    // cannot be opened for reading; it must not be taken for a missing one
    // and created anew (emptied).
    hvxtest::TempDir dir;
    std::string file = dir / "conf";
    hvxtest::writeFile(file, "key=old\nother=1\n");
    ASSERT_EQ(chmod(file.c_str(), 0200), 0);
    std::string report = inChild([&]() -> std::string {
        // The version-3 capability interface uses two data words; CAP_DAC_OVERRIDE and
        // CAP_DAC_READ_SEARCH are in the first, and their bits are cleared from the effective set.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2];
        if (syscall(SYS_capget, &header, data) != 0) return "capget failed";
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (syscall(SYS_capset, &header, data) != 0) return "capset failed";
        // If the file still opens, the process kept an override and the case could not show
        // anything.
        if (open(file.c_str(), O_RDONLY) >= 0) return "file still readable";
        clearErr();
        return expectResult(QLIBCFileSetKeyValue(file.c_str(), "key", "new", nullptr), -1, QLIBC_ERR_OPEN_FAILED);
    });
    EXPECT_EQ(report, "");
    // The parent, which kept its rights, sees content and directory unchanged.
    EXPECT_EQ(hvxtest::readFile(file), "key=old\nother=1\n");
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"conf"});
}

TEST(FileSetKeyValue, ReadErrorWhileCopyingAbortsRewrite)
{
    // This process's memory file fails to read at offset 0 (EIO), yet opens
    // as a regular file; the link to it must survive the failed rewrite.
    hvxtest::TempDir dir;
    std::string link = dir / "conf";
    ASSERT_EQ(symlink("/proc/self/mem", link.c_str()), 0);
    clearErr();
    EXPECT_EQ(QLIBCFileSetKeyValue(link.c_str(), "key", "v", nullptr), -1);
    // The failure comes while copying the content, so it is reported as WRITE_FAILED, not as
    // OPEN_FAILED.
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_WRITE_FAILED);
    char target[64] = {0};
    // readlink writes no NUL, so the buffer is zeroed and one byte kept free for it.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/proc/self/mem");
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"conf"});
}

// Failures of the file system itself, each in a small tmpfs of a private
// mount namespace; nothing outside the child's namespace is touched.
TEST(FileSetKeyValue, FileSystemFailuresLeaveTargetAndNoTemporaryFile)
{
    std::string content;
    // Ten key lines and a comment without a line feed, so the copy has more than one line to carry
    // past key3.
    for (int i = 0; i < 10; ++i) content += "key" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
    content += "# end";

    struct Case {
        const char *name;
        // Prepares the mounted directory after the target was written.
        std::function<std::string(const std::string &dir, const std::string &target)> prepare;
        int32_t code;
        std::vector<std::string> names;  // left in the directory afterwards
    } cases[] = {
        {"file system full",
         [](const std::string &dir, const std::string &) -> std::string {
             // Writes 4096-byte blocks until the 64k tmpfs refuses with ENOSPC, leaving no room
             // for the copy of the target.
             int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (fd < 0) return "no filler";
             std::string block(4096, 'f');
             while (write(fd, block.data(), block.size()) > 0) {
             }
             bool full = errno == ENOSPC;
             close(fd);
             return full ? "" : "not full";
         },
         QLIBC_ERR_WRITE_FAILED,
         {"conf", "filler"}},
        {"read-only file system",
         [](const std::string &dir, const std::string &) -> std::string {
             // Remounted read-only after the target was written, so not even the temporary file
             // can be created, hence OPEN_FAILED.
             return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0 ? "" : "remount failed";
         },
         QLIBC_ERR_OPEN_FAILED,
         {"conf"}},
        {"target busy (a mount point)",
         [](const std::string &, const std::string &target) -> std::string {
             // The same content mounted over itself: rename fails with EBUSY.
             return mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 ? "" : "bind failed";
         },
         QLIBC_ERR_RENAME_FAILED,
         {"conf"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        std::string mnt = dir / "mnt";
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        // The small tmpfs is mounted on mnt inside the child's own namespace, before rewrite runs.
        auto smallTmpfs = [&]() -> std::string {
            return mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0 ? "" : "tmpfs failed";
        };
        auto rewrite = [&]() -> std::string {
            std::string target = mnt + "/conf";
            hvxtest::writeFile(target, content);
            std::string prepared = c.prepare(mnt, target);
            if (!prepared.empty()) return prepared;
            clearErr();
            // key3 is in content, so success would have changed its line; after the -1 and the
            // case's code, the target and the directory listing are checked.
            std::string r = expectResult(QLIBCFileSetKeyValue(target.c_str(), "key3", "changed", nullptr), -1, c.code);
            if (hvxtest::readFile(target) != content) r += "; target changed";
            if (dirNames(mnt) != c.names) r += "; temporary file left";
            return r;
        };
        // privateMounts gives the child its own mount namespace, and setup mounts the tmpfs in it.
        EXPECT_EQ(inChild(rewrite, {.privateMounts = true, .setup = smallTmpfs}), "");
        // The mount went with the child's namespace.
        EXPECT_TRUE(dirNames(mnt).empty());
    }
}

}  // namespace
