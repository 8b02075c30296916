// The simulated NAS's "/usr/bin/cksum -o 3", which the checksum verifier runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_paths.h"

namespace {

using hvxtest::TempDir;
using hvxtest::writeFile;

// Bit by bit, with nothing shared with the tool: the reflected CRC-32 of
// zlib.
uint32_t Crc32(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in only then, without a branch. Empty input leaves the register all ones, which
        // the final XOR turns into 0, matching the "0 0" case.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

struct ToolRun {
    int status;
    std::string out, err;
};

// The built cksum is spawned with stdout and stderr sent to files in dir, truncated on each run,
// and those files are read back after waiting. If the spawn fails, the status stays -1 and both
// outputs stay empty, so every check fails.
ToolRun RunTool(const TempDir &dir, const std::vector<std::string> &args)
{
    std::string tool = hvxtest::buildPath("sim/standins/cksum/cksum");
    // argv[0] is the tool's path. The const_cast only fits posix_spawn's char* signature; the
    // strings outlive the call.
    std::vector<char *> argv{tool.data()};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::string out = dir / "stdout", err = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    ToolRun run{-1, "", ""};
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, &run.status, 0);
        run.out = hvxtest::readFile(out);
        run.err = hvxtest::readFile(err);
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

TEST(CksumStandin, ChecksumSizeAndName)
{
    TempDir dir;
    std::string c9 = dir / "c9", empty = dir / "empty", big = dir / "big", dash = dir / "-dash";
    writeFile(c9, "123456789");
    writeFile(empty, "");
    // Longer than the tool's read buffer and not a multiple of it.
    std::string data;
    // The loop builds 3,145,745 bytes of varying content from the index, so a tool that skipped or
    // repeated a chunk would get a different sum.
    for (size_t i = 0; i < 3 * 1024 * 1024 + 17; ++i) data += static_cast<char>((i * 131) ^ (i >> 9));
    writeFile(big, data);
    writeFile(dash, "x");
    // The expected line for the large file comes from the reference Crc32, not from a literal.
    std::string bigLine = std::to_string(Crc32(data)) + " " + std::to_string(data.size()) + " " + big + "\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"check value", {"-o", "3", c9}, "3421780262 9 " + c9 + "\n"},
        {"joined option", {"-o3", c9}, "3421780262 9 " + c9 + "\n"},
        {"empty file", {"-o", "3", empty}, "0 0 " + empty + "\n"},
        {"large file", {"-o", "3", big}, bigLine},
        {"several files", {"-o", "3", c9, empty}, "3421780262 9 " + c9 + "\n0 0 " + empty + "\n"},
        {"name after --", {"-o", "3", "--", dash}, std::to_string(Crc32("x")) + " 1 " + dash + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = RunTool(dir, c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
    // The reference is pinned to the same check value that the cases expect, so a wrong reference
    // cannot agree with a wrong tool.
    EXPECT_EQ(Crc32("123456789"), 3421780262u);  // the reference itself
}

TEST(CksumStandin, Failures)
{
    TempDir dir;
    std::string c9 = dir / "c9", gone = dir / "gone";
    writeFile(c9, "123456789");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exit;
        std::string out;
    } cases[] = {
        {"missing file, others still done", {"-o", "3", gone, c9}, 1, "3421780262 9 " + c9 + "\n"},
        {"directory", {"-o", "3", dir.path()}, 1, ""},
        {"no option", {c9}, 2, ""},
        {"other algorithm", {"-o", "1", c9}, 2, ""},
        {"other option", {"-o", "3", "-r", c9}, 2, ""},
        {"no file", {"-o", "3"}, 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = RunTool(dir, c.args);
        // If the tool did not exit normally, the ASSERT ends the whole test, because the later
        // checks would read a meaningless exit code.
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), c.exit);
        EXPECT_EQ(run.out, c.out);
        EXPECT_NE(run.err, "");
    }
    // The error text must name the missing file, not only report that something failed.
    EXPECT_NE(RunTool(dir, {"-o", "3", gone}).err.find(gone), std::string::npos);
}

}  // namespace
