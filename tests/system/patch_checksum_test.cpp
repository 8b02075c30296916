#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "patch_checksum.h"
#include "qlibc_err.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace {

using hvxtest::readFile;
using hvxtest::TempDir;
using hvxtest::writeFile;

// The directory the sandbox keeps in view: the fixture's scratch directory,
// which lies under /tmp when the checkout does.
std::string gSandboxKeeps;

// Runs fn in a forked child with a machine's view of its own: a private mount
// namespace with a fresh tmpfs on /tmp and `tool` bound over /usr/bin/cksum.
// The tool is bound before /tmp is covered, and a scratch directory under
// /tmp is bound back at its own path, so both may lie anywhere. Nothing
// outside the child is touched; the mounts end with it.
std::string InSandbox(const std::string &tool, const std::function<std::string()> &fn)
{
    auto setup = [&]() -> std::string {
        if (mount(tool.c_str(), "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0) return "cannot bind the tool";
        int keep = gSandboxKeeps.empty() ? -1 : open(gSandboxKeeps.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!gSandboxKeeps.empty() && keep < 0) return "cannot open " + gSandboxKeeps;
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "cannot mount /tmp";
        if (keep >= 0 && gSandboxKeeps.rfind("/tmp/", 0) == 0) {
            std::error_code ec;
            std::filesystem::create_directories(gSandboxKeeps, ec);
            std::string from = "/proc/self/fd/" + std::to_string(keep);
            if (ec || mount(from.c_str(), gSandboxKeeps.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return "cannot keep " + gSandboxKeeps;
        }
        if (keep >= 0) close(keep);
        return "";
    };
    return hvxtest::runInChild(fn, {.privateMounts = true, .setup = setup}).out;
}

std::string Tool() { return hvxtest::buildPath("sim/standins/cksum/cksum"); }

// A patch directory with one file of each kind. Checksum words are CRC-32
// values computed independently of the stand-in; sample sums by hand.
class PatchDir : public testing::Test {
protected:
    void SetUp() override
    {
        gSandboxKeeps = dir.path();
        writeFile(dir / "ten", "0123456789");  // bytes 5..8 sum to 218
        writeFile(dir / "c9", "123456789");    // bytes 0..3 sum to 202
        writeFile(dir / "four", "AAAA");       // every offset samples 260
        writeFile(dir / "empty", "");
        ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
        ASSERT_EQ(symlink("ten", (dir / "link").c_str()), 0);  // size 3
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    }

    void TearDown() override { gSandboxKeeps.clear(); }

    TempDir dir;
};

const char *kTen = "2793719750 10 ten 15 218\n";
const char *kC9 = "3421780262 9 c9 9 202\n";
const char *kFour = "2601322737 4 four 4 260\n";
const char *kEmpty = "0 0 empty 0 2767\n";
const char *kPipe = "0 0 pipe 77 1824\n";
const char *kLink = "0 3 link 10 7\n";
const char *kHugePipe = "0 0 pipe 999999999999999 1824\n";

std::string Repeat(const std::string &line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i) text += line;
    return text;
}

// kTen with text after field 5, so that the line (its newline included)
// is total bytes long.
std::string TenLineOf(size_t total)
{
    std::string line = "2793719750 10 ten 15 218 ";
    line.append(total - 1 - line.size(), 'x');
    return line + "\n";
}

// The line with a NUL in the text after field 5.
std::string WithNul(std::string line)
{
    line[30] = '\0';
    return line;
}

TEST_F(PatchDir, VerifyLines)
{
    const int32_t kMismatch = QLIBC_ERR_CHECKSUM_MISMATCH;
    writeFile(dir / "..ten", "0123456789");
    std::string dirName = dir.path().substr(dir.path().rfind('/') + 1);
    std::string all = std::string(kTen) + kC9 + kFour + kEmpty + kPipe + kLink;
    struct Case {
        const char *name;
        std::string content;  // of checksum.kova
        int32_t optional;     // result without a required trailer
        int32_t required;     // with one
    } cases[] = {
        {"one correct line", kTen, 0, kMismatch},
        {"with its trailer, text after it ignored", std::string(kTen) + "# Kovacksum 10 15 218\nnot read\n", 0, 0},
        {"every kind with the trailer", all + "# Kovacksum 26 115 5278\n", 0, 0},
        {"every kind without the trailer", all, 0, kMismatch},
        {"trailer without blank after #, tabs between", std::string(kTen) + "#Kovacksum\t10\t15\t218", 0, 0},
        {"trailer size total wrong", std::string(kTen) + "# Kovacksum 11 15 218\n", kMismatch, kMismatch},
        {"trailer offset total wrong", std::string(kTen) + "# Kovacksum 10 16 218\n", kMismatch, kMismatch},
        {"trailer sum total wrong", std::string(kTen) + "# Kovacksum 10 15 219\n", kMismatch, kMismatch},
        {"trailer keyword wrong", std::string(kTen) + "# Kovacksun 10 15 218\n", kMismatch, kMismatch},
        {"trailer keyword too long", std::string(kTen) + "# Kovacksum123456789 10 15 218\n", kMismatch, kMismatch},
        {"trailer missing a total", std::string(kTen) + "# Kovacksum 10 15\n", kMismatch, kMismatch},
        {"trailer first, totals 0", "# Kovacksum 0 0 0\n", kMismatch, kMismatch},
        {"# line that is no trailer", std::string("#comment\n") + kTen, kMismatch, kMismatch},
        {"blank line before the trailer", std::string(kTen) + "\n# Kovacksum 10 15 218\n", kMismatch, kMismatch},
        {"blanks-only line", std::string(kTen) + " \t\n", kMismatch, kMismatch},
        {"empty checksum file", "", kMismatch, kMismatch},
        {"four fields", "2793719750 10 ten 15\n", kMismatch, kMismatch},
        {"four fields and blanks", "2793719750 10 ten 15  \n", kMismatch, kMismatch},
        {"extra text after field 5", "2793719750 10 ten 15 218 extra words\n", 0, kMismatch},
        {"leading blanks and tabs", " \t2793719750\t10  ten 15 218\n", 0, kMismatch},
        {"missing file", "2793719750 10 gone 15 218\n", QLIBC_ERR_STAT_FAILED, QLIBC_ERR_STAT_FAILED},
        {"checksum word wrong", "2793719751 10 ten 15 218\n", kMismatch, kMismatch},
        // Fields 1 and 2 compare as strings, field 5 as a number.
        {"checksum word with a leading zero", "02793719750 10 ten 15 218\n", kMismatch, kMismatch},
        {"size wrong", "2793719750 11 ten 16 218\n", kMismatch, kMismatch},
        {"size with a leading zero", "2793719750 010 ten 15 218\n", kMismatch, kMismatch},
        {"sum with a leading zero", "2793719750 10 ten 15 0218\n", 0, kMismatch},
        {"sum wrong", "2793719750 10 ten 15 217\n", kMismatch, kMismatch},
        {"offset samples other bytes", "2793719750 10 ten 16 218\n", kMismatch, kMismatch},
        {"offset before the start", "2793719750 10 ten 9 218\n", QLIBC_ERR_BAD_OFFSET, QLIBC_ERR_BAD_OFFSET},
        // Every random offset of "AAAA" samples 260: a negative field would
        // pass by chance if it reached the sampler.
        {"negative size plus offset", "2601322737 4 four -1 260\n", kMismatch, kMismatch},
        {"last line without newline", "2793719750 10 ten 15 218", 0, kMismatch},
        {"second line bad", std::string(kTen) + "2793719750 10 ten 15 217\n", kMismatch, kMismatch},
        {"fifo", kPipe, 0, kMismatch},
        {"fifo, offset field free", "0 0 pipe 123456 1824\n", 0, kMismatch},
        {"fifo sum wrong", "0 0 pipe 77 1825\n", kMismatch, kMismatch},
        {"fifo checksum word wrong", "1 0 pipe 77 1824\n", kMismatch, kMismatch},
        {"symlink", kLink, 0, kMismatch},
        {"symlink sum wrong", "0 3 link 10 8\n", kMismatch, kMismatch},
        {"symlink size wrong", "0 4 link 10 6\n", kMismatch, kMismatch},
        {"empty file", kEmpty, 0, kMismatch},
        {"empty file sum wrong", "0 0 empty 0 2766\n", kMismatch, kMismatch},
        // A field cut at its width goes straight on into the next one.
        {"offset field cut at 15 characters", "0 0 empty 0000000000000002767\n", 0, kMismatch},
        {"directory: the tool fails", "0 4096 sub 4096 0\n", QLIBC_ERR_EXTERNAL_FAILED, QLIBC_ERR_EXTERNAL_FAILED},
        {"first line a line feed", std::string("\n") + kTen, kMismatch, kMismatch},
        // The path is relative to the directory and stays inside it.
        {"path through ..", "2793719750 10 sub/../ten 15 218\n", kMismatch, kMismatch},
        {"path out of the directory and back", "2793719750 10 ../" + dirName + "/ten 15 218\n", kMismatch, kMismatch},
        {"path ending in ..", "0 4096 sub/.. 4096 0\n", kMismatch, kMismatch},
        {"name that begins with two dots", "2793719750 10 ..ten 15 218\n", 0, kMismatch},
        {"path through .", "2793719750 10 ./ten 15 218\n", 0, kMismatch},
        // 511 bytes, newline included, is the longest line; a longer one is
        // malformed, never read on as a second line.
        {"line of 511 bytes", TenLineOf(511), 0, kMismatch},
        {"line of 511 bytes, then the trailer", TenLineOf(511) + "# Kovacksum 10 15 218\n", 0, 0},
        {"last line of 511 bytes without newline", TenLineOf(512).substr(0, 511), 0, kMismatch},
        {"line of 512 bytes", TenLineOf(512), kMismatch, kMismatch},
        {"tail past byte 511 that reads as the trailer", TenLineOf(512).substr(0, 511) + "# Kovacksum 10 15 218\n", kMismatch,
         kMismatch},
        // A NUL ends the fields, not the line: its length is what was read.
        {"NUL inside a line of 511 bytes, then the trailer", WithNul(TenLineOf(511)) + "# Kovacksum 10 15 218\n", 0, 0},
        {"NUL inside a longer line whose tail reads as the trailer",
         WithNul(TenLineOf(512).substr(0, 511)) + "# Kovacksum 10 15 218\n", kMismatch, kMismatch},
        // Field 4 of a fifo is free: enough of the largest overflow the
        // total, which no trailer can then match, not even one that holds
        // the total wrapped around 2^64.
        {"offset total overflows", Repeat(kHugePipe, 9224), 0, kMismatch},
        {"offset total wraps around", Repeat(kHugePipe, 18447) + "# Kovacksum 0 255926290429937 33647328\n",
         kMismatch, kMismatch},
    };
    std::string sumFile = dir / "checksum.kova";
    std::string out = InSandbox(Tool(), [&] {
        std::ostringstream o;
        for (const auto &c : cases) {
            writeFile(sumFile, c.content);
            o << PatchChecksumVerifyDir(dir.path().c_str(), 0) << " " << PatchChecksumVerifyDir(dir.path().c_str(), 1)
              << " " << PatchChecksumVerify(dir.path().c_str()) << "\n";
        }
        return o.str();
    });
    std::istringstream in(out);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t optional = -1, required = -1, verify = -1;
        ASSERT_TRUE(in >> optional >> required >> verify) << out;
        EXPECT_EQ(optional, c.optional);
        EXPECT_EQ(required, c.required);
        EXPECT_EQ(verify, c.optional);
    }
}

TEST_F(PatchDir, VerifyArgumentsAndMissingFile)
{
    std::string out = InSandbox(Tool(), [&] {
        std::ostringstream o;
        o << PatchChecksumVerify("") << " " << PatchChecksumVerify(nullptr) << " "
          << PatchChecksumVerifyDir(nullptr, 0) << " " << PatchChecksumVerify(dir.path().c_str()) << " "
          << PatchChecksumVerifyDir((dir / "nosuchdir").c_str(), 1) << " " << hvxtest::exists("/tmp/cksum.tmp");
        return o.str();
    });
    std::ostringstream expect;
    expect << QLIBC_ERR_EMPTY_PATH << " " << QLIBC_ERR_EMPTY_PATH << " " << QLIBC_ERR_EMPTY_PATH << " "
           << QLIBC_ERR_OPEN_FAILED << " " << QLIBC_ERR_OPEN_FAILED << " 0";
    EXPECT_EQ(out, expect.str());
}

// What the comparison reads is what the line put there: the tool's output,
// or the line that stands in for it.
TEST_F(PatchDir, ToolOutputKeptInTmp)
{
    struct Case {
        const char *line;
        std::string kept;
    } cases[] = {
        {kTen, "2793719750 10 " + (dir / "ten") + "\n"},
        {kPipe, "0 0\n"},
        {kLink, "0 3\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        writeFile(dir / "checksum.kova", c.line);
        std::string out = InSandbox(Tool(), [&] {
            int32_t rc = PatchChecksumVerify(dir.path().c_str());
            struct stat st;
            if (lstat("/tmp/cksum.tmp", &st) != 0) return std::string("no file");
            char mode[16];
            snprintf(mode, sizeof mode, "%o", st.st_mode);
            return std::to_string(rc) + " " + mode + "\n" + readFile("/tmp/cksum.tmp");
        });
        EXPECT_EQ(out, "0 100600\n" + c.kept);
    }
}

// The tool's exit status decides before its output is looked at.
TEST_F(PatchDir, FailingToolFailsTheLine)
{
    std::string liar = dir / "liar";
    writeFile(liar, "#!/bin/sh\necho \"2793719750 10 $3\"\nexit 1\n");
    ASSERT_EQ(chmod(liar.c_str(), 0755), 0);
    writeFile(dir / "checksum.kova", kTen);
    std::string out = InSandbox(liar, [&] { return std::to_string(PatchChecksumVerify(dir.path().c_str())); });
    EXPECT_EQ(out, std::to_string(QLIBC_ERR_EXTERNAL_FAILED));
}

// A link planted at /tmp/cksum.tmp would have root write wherever it points;
// the file is made anew instead, and the target stays as it was.
TEST_F(PatchDir, PlantedLinkInTmp)
{
    std::string victim = dir / "victim";
    writeFile(victim, "precious");
    writeFile(dir / "checksum.kova", kTen);
    std::string out = InSandbox(Tool(), [&] {
        if (symlink(victim.c_str(), "/tmp/cksum.tmp") != 0) return std::string("symlink failed");
        int32_t rc = PatchChecksumVerify(dir.path().c_str());
        struct stat st;
        lstat("/tmp/cksum.tmp", &st);
        return std::to_string(rc) + " " + std::to_string(S_ISREG(st.st_mode));
    });
    EXPECT_EQ(out, "0 1");
    EXPECT_EQ(readFile(victim), "precious");
}

// The signal arrives while the verifier waits for the next line of its
// checksum file (a fifo here, fed one good line): the read fails, and a file
// that could not be read to its end is no match.
TEST_F(PatchDir, ReadErrorIsNoMatch)
{
    std::string sumFile = dir / "checksum.kova";
    ASSERT_EQ(mkfifo(sumFile.c_str(), 0644), 0);
    std::string out = InSandbox(Tool(), [&] {
        struct sigaction act = {};
        act.sa_handler = [](int) {};
        sigaction(SIGUSR1, &act, nullptr);  // no SA_RESTART
        pthread_t verifier = pthread_self();
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            int fd = open(sumFile.c_str(), O_WRONLY);
            if (fd < 0 || write(fd, kLink, strlen(kLink)) < 0) return;
            usleep(300 * 1000);
            while (!done) {
                pthread_kill(verifier, SIGUSR1);
                usleep(100 * 1000);
            }
            close(fd);
        });
        int32_t rc = PatchChecksumVerifyDir(dir.path().c_str(), 0);
        done = true;
        feeder.join();
        return std::to_string(rc);
    });
    EXPECT_EQ(out, std::to_string(QLIBC_ERR_CHECKSUM_MISMATCH));
}

// A name that does not fit the path buffer would be cut to another file's
// name; here that other file exists and would match.
TEST_F(PatchDir, OverlongPathIsNotCut)
{
    size_t room = 255 - dir.path().size() - 1;
    ASSERT_LT(room + 1, 255u);
    std::string prefix(room, 'p');
    writeFile(dir / prefix, "0123456789");
    writeFile(dir / "checksum.kova", "2793719750 10 " + prefix + "xx 15 218\n");
    std::string out = InSandbox(Tool(), [&] { return std::to_string(PatchChecksumVerify(dir.path().c_str())); });
    EXPECT_EQ(out, std::to_string(QLIBC_ERR_STAT_FAILED));
}

TEST(PatchChecksumCompare, FirstTwoWordsOfTheKeptOutput)
{
    const int32_t kMismatch = QLIBC_ERR_CHECKSUM_MISMATCH;
    struct Case {
        const char *name;
        const char *kept;  // null: no file
        const char *crc;
        const char *size;
        int32_t result;
    } cases[] = {
        {"match", "3421780262 9 c9\n", "3421780262", "9", 0},
        {"only the first line counts", "3421780262 9 c9\n1 1\n", "1", "1", kMismatch},
        {"leading blanks", " \t3421780262\t 9\n", "3421780262", "9", 0},
        {"no name after the size", "3421780262 9", "3421780262", "9", 0},
        {"crc differs", "3421780262 9 c9\n", "3421780263", "9", kMismatch},
        {"size differs", "3421780262 9 c9\n", "3421780262", "09", kMismatch},
        {"size is a prefix", "3421780262 90 c9\n", "3421780262", "9", kMismatch},
        {"one word only", "3421780262\n", "3421780262", "", kMismatch},
        {"word cut at 15 characters", "123456789012345678 9\n", "123456789012345", "678", 0},
        {"empty", "", "0", "0", kMismatch},
        {"line feed first", "\n3421780262 9\n", "3421780262", "9", kMismatch},
        {"no file", nullptr, "0", "0", QLIBC_ERR_OPEN_FAILED},
    };
    std::string out = InSandbox(Tool(), [&] {
        std::ostringstream o;
        for (const auto &c : cases) {
            unlink("/tmp/cksum.tmp");
            if (c.kept) writeFile("/tmp/cksum.tmp", c.kept);
            o << PatchChecksumCompare(c.crc, c.size) << "\n";
        }
        // Read without following a planted link.
        unlink("/tmp/cksum.tmp");
        writeFile("/tmp/elsewhere", "3421780262 9 c9\n");
        if (symlink("/tmp/elsewhere", "/tmp/cksum.tmp") != 0) return std::string("symlink failed");
        o << PatchChecksumCompare("3421780262", "9") << "\n";
        o << PatchChecksumCompare(nullptr, "9") << "\n";
        return o.str();
    });
    std::istringstream in(out);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t result = -1;
        ASSERT_TRUE(in >> result) << out;
        EXPECT_EQ(result, c.result);
    }
    int32_t linked = -1, null = -1;
    ASSERT_TRUE(in >> linked >> null) << out;
    EXPECT_EQ(linked, QLIBC_ERR_OPEN_FAILED);
    EXPECT_EQ(null, QLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(PatchDir, SampleOfEachKind)
{
    writeFile(dir / "two", "AB");
    writeFile(dir / "six", "ABCDEF");
    ASSERT_EQ(mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    struct Case {
        const char *name;
        std::string path;
        int64_t offsetWord;
        int32_t result;
        int64_t offset, sum, size;  // reported on 0
    } cases[] = {
        {"inside the file", dir / "ten", 15, 0, 5, 218, 10},
        {"near the end moves back by four", dir / "ten", 18, 0, 4, 214, 10},
        {"last byte moves back by four", dir / "ten", 19, 0, 5, 218, 10},
        {"offset 3 of 4 moves to size - 4", dir / "four", 7, 0, 0, 260, 4},
        {"offset 4 of 6 moves back by four", dir / "six", 10, 0, 0, 266, 6},
        {"offset 3 of 6 moves to size - 4", dir / "six", 9, 0, 2, 274, 6},
        {"two bytes, both read", dir / "two", 2, 0, 0, 131, 2},
        {"two bytes, offset 1 moves to 0", dir / "two", 3, 0, 0, 131, 2},
        {"before the start", dir / "ten", 9, QLIBC_ERR_BAD_OFFSET, 0, 0, 0},
        {"beyond the end", dir / "ten", 100, QLIBC_ERR_READ_FAILED, 0, 0, 0},
        {"empty file", dir / "empty", 12345, 0, 0, 2767, 0},
        {"empty file, negative word", dir / "empty", -5, 0, 0, 2767, 0},
        {"fifo", dir / "pipe", 7, 0, 51, 1824, 0},
        {"character device", "/dev/null", 7, 0, 130, 1814, 0},
        {"block device", dir / "blk", 7, 0, 117, 2552, 0},
        {"symlink", dir / "link", 10, 0, 7, 7, 3},
        {"symlink before the start", dir / "link", 2, QLIBC_ERR_BAD_OFFSET, 0, 0, 0},
        {"directory", dir / "sub", 1 << 20, QLIBC_ERR_READ_FAILED, 0, 0, 0},
        {"missing", dir / "gone", 15, QLIBC_ERR_STAT_FAILED, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t offset = c.offsetWord, sum = -7, size = -7;
        ASSERT_EQ(PatchChecksumSampleGet(c.path.c_str(), &offset, &sum, &size), c.result);
        if (c.result == 0) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(sum, c.sum);
            EXPECT_EQ(size, c.size);
        } else {  // outputs untouched
            EXPECT_EQ(offset, c.offsetWord);
            EXPECT_EQ(sum, -7);
            EXPECT_EQ(size, -7);
        }
    }
    int64_t v = 0;
    EXPECT_EQ(PatchChecksumSampleGet(nullptr, &v, &v, &v), QLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(PatchChecksumSampleGet((dir / "ten").c_str(), nullptr, &v, &v), QLIBC_ERR_BAD_PARAMETERS);
}

// A writer asks for a random offset and writes size plus offset; the verifier
// must find the same bytes there.
TEST_F(PatchDir, RandomOffsetRepeats)
{
    std::string data;
    for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7 + 3);
    writeFile(dir / "data", data);
    for (const char *name : {"data", "ten", "four", "two", "link"}) {
        SCOPED_TRACE(name);
        if (std::string(name) == "two") writeFile(dir / "two", "AB");
        std::string path = dir / name;
        for (int i = 0; i < 50; ++i) {
            int64_t offset = -1, sum = 0, size = 0;
            ASSERT_EQ(PatchChecksumSampleGet(path.c_str(), &offset, &sum, &size), 0);
            ASSERT_GE(offset, 0);
            int64_t again = size + offset, sum2 = 0, size2 = 0;
            ASSERT_EQ(PatchChecksumSampleGet(path.c_str(), &again, &sum2, &size2), 0);
            EXPECT_EQ(again, offset);
            EXPECT_EQ(sum2, sum);
            EXPECT_EQ(size2, size);
        }
    }
}

}  // namespace
