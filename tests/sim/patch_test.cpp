// The patch builder: checksum lines as the verifier reads them, version and
// information files, and the patch directory written into a machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "hvxsim/machine.h"
#include "hvxsim/text.h"
#include "temp_dir.h"

namespace {

using namespace hvxsim;

TEST(ChecksumWord, IsZlibCrc32InDecimal)
{
    // The empty input gives "0", the CRC-32 of no bytes.
    EXPECT_EQ(checksumWord("123456789"), "3421780262");  // the CRC-32 check value
    EXPECT_EQ(checksumWord(""), "0");
}

// Rule traced from the table: an offset with four bytes after it stays (6 in size 10 gives 6..9);
// otherwise it moves back by four (7 gives 3), clamped at 0; content shorter than four bytes sums
// whatever bytes exist from 0.
TEST(ChecksumSample, OffsetMovesAsTheVerifierMovesIt)
{
    struct Case {
        std::string content;
        long offset, moved, sum;
    } cases[] = {
        {"0123456789", 5, 5, '5' + '6' + '7' + '8'},
        {"0123456789", 0, 0, '0' + '1' + '2' + '3'},
        {"0123456789", 6, 6, '6' + '7' + '8' + '9'},
        {"0123456789", 7, 3, '3' + '4' + '5' + '6'},  // fewer than four bytes left: back by four
        {"0123456789", 8, 4, '4' + '5' + '6' + '7'},
        {"0123456789", 9, 5, '5' + '6' + '7' + '8'},
        {"abcd", 2, 0, 'a' + 'b' + 'c' + 'd'},         // offset at most 3: size - 4
        {"ab", 1, 0, 'a' + 'b'},                       // shorter than four bytes: from 0
        {std::string("\xff\xfe\x00\x01", 4), 0, 0, 0xff + 0xfe + 0x00 + 0x01},  // bytes count unsigned
        {"", 0, 0, 2767},                              // an empty file
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content + " @" + std::to_string(c.offset));
        // The result is a pair of the moved offset and the byte sum, in that order.
        auto [moved, sum] = checksumSample(c.content, c.offset);
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(sum, c.sum);
    }
    // Valid offsets run from 0 to size - 1; both size itself and -1 throw.
    EXPECT_THROW(checksumSample("0123456789", 10), std::invalid_argument);
    EXPECT_THROW(checksumSample("0123456789", -1), std::invalid_argument);
}

// Moving must be idempotent: for size 10, offset 7 moves to 3, and 3 has four bytes after it, so
// sampling again at 3 returns the same pair.
TEST(ChecksumSample, WrittenOffsetIsNotMovedAgain)
{
    // The verifier repeats the sample at the written offset: it must find
    // the same bytes there, for every size and offset a writer may pick.
    for (size_t size = 1; size <= 12; ++size) {
        std::string content = sampleBytes(size, static_cast<uint32_t>(size));
        for (long o = 0; o < static_cast<long>(size); ++o) {
            SCOPED_TRACE(std::to_string(size) + " @" + std::to_string(o));
            auto first = checksumSample(content, o);
            EXPECT_EQ(checksumSample(content, first.first), first);
        }
    }
}

TEST(ChecksumLine, HoldsWordSizeNameOffsetAndSum)
{
    // The fields are CRC word, size, name, moved offset plus size, and sum: offset 8 in size 10
    // moves to 4, giving 14 and '4'+'5'+'6'+'7' = 214. For the link, 5 is the length of "rd.gz"
    // and 8 is 3 + 5.
    EXPECT_EQ(checksumLine("zImage", "0123456789", 8), "2793719750 10 zImage 14 214");
    EXPECT_EQ(checksumLine("empty", ""), "0 0 empty 0 2767");
    EXPECT_EQ(checksumLineForLink("rd.link", "rd.gz", 3), "0 5 rd.link 8 3");

    // Without an offset, one is picked from the name: stable and inside the file.
    std::string content = sampleBytes(4096, 7);
    std::string line = checksumLine("rd.gz", content);
    EXPECT_EQ(line, checksumLine("rd.gz", content));
    auto w = words(line);
    ASSERT_EQ(w.size(), 5u);
    long offset = std::stol(w[3]) - 4096;
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 4096);
    EXPECT_EQ(std::stol(w[4]), checksumSample(content, offset).second);
}

TEST(KeyValueFiles, TextsOfTheRecords)
{
    // Each record becomes key="value" on its own line, an empty value included.
    EXPECT_EQ(keyValueText({{"a", "1"}, {"empty", ""}}), "a=\"1\"\nempty=\"\"\n");
    // SystemSpec's built-in keys come first, and keys set here follow them in the expected text.
    SystemSpec sys;
    sys.defaultsInfo = {{"supportraid", "yes"}};
    sys.version = {{"smallfixnumber", "2"}};
    EXPECT_EQ(sys.versionText(),
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\n"
              "buildnumber=\"7500\"\nsmallfixnumber=\"2\"\n");
    EXPECT_EQ(sys.defaultsInfoText(), "unique=\"hvx_sim_x86_64\"\nsupportraid=\"yes\"\n");
    PatchVersion pv;
    pv.build = 7700;
    pv.extractsize = 2048;
    EXPECT_EQ(pv.text(),
              "unique=\"hvx_sim_x86_64\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
              "productversion=\"6.2\"\nbuildnumber=\"7700\"\nextractsize=\"2048\"\npackageextractsize=\"0\"\n"
              "indexdbextractsize=\"0\"\nkovahdpackimgextractsize=\"0\"\n");
}

TEST(PatchBuilder, ChecksumFileListsTheListedEntriesInOrder)
{
    Patch p;
    // file() returns the Patch, so calls chain; a false third argument (notes.txt) keeps a file
    // out of the checksum file, and the fourth argument is the sample offset.
    p.file("zImage", "kernel", true, 1).file("notes.txt", "x", false).file("rd.gz", "ramdisk", true, 0);
    p.link("rd.link", "rd.gz");
    EXPECT_EQ(p.checksumFile(), checksumLine("zImage", "kernel", 1) + "\n" + checksumLine("rd.gz", "ramdisk", 0) +
                                    "\n" + checksumLineForLink("rd.link", "rd.gz", 0) + "\n");
    // Text given here replaces the generated checksum file verbatim; noChecksum then turns off
    // writing it.
    p.checksumText("as given\n");
    EXPECT_EQ(p.checksumFile(), "as given\n");
    p.noChecksum();
    EXPECT_FALSE(p.writesChecksum());
}

TEST(PatchBuilder, InstallsTheDirectoryWithItsProgram)
{
    Machine m;
    m.addVolume("/volume1", 32 << 20);
    std::string probe = builtFile("sim/probe/sim_probe");
    Patch p;
    p.program(probe).version(PatchVersion{}).file("zImage", "kernel").file("hook.sh", "#!/bin/sh\nexit 0\n");
    p.mode("hook.sh", 0755).link("zImage.link", "zImage");
    // With no directory given, the patch goes to /volume1/upd@te, and the program is copied there
    // as "updater" with mode 0755; the returned path is where to run it.
    std::string program = m.installPatch(p);
    EXPECT_EQ(program, "/volume1/upd@te/updater");

    const Tree &t = m.root();
    EXPECT_EQ(t.read("/volume1/upd@te/VERSION"), PatchVersion{}.text());
    EXPECT_EQ(t.read("/volume1/upd@te/checksum.kova"), p.checksumFile());
    EXPECT_EQ(t.read("/volume1/upd@te/zImage"), "kernel");
    EXPECT_EQ(t.lstat("/volume1/upd@te/hook.sh")->st_mode & 0777, 0755u);
    // The link target is stored exactly as given, relative to the patch directory.
    EXPECT_EQ(t.readlink("/volume1/upd@te/zImage.link"), "zImage");
    EXPECT_EQ(t.read(program), hvxtest::readFile(probe));
    EXPECT_EQ(t.lstat(program)->st_mode & 0777, 0755u);

    Command c;
    c.program = program;
    c.args = {"exit", "9"};
    EXPECT_EQ(m.run(c).exitCode(), 9);

    Patch bare;
    // With version and checksum turned off, the directory holds only the program.
    bare.noVersion().noChecksum().program(probe);
    m.installPatch(bare, "/volume1/bare");
    EXPECT_EQ(t.list("/volume1/bare"), std::vector<std::string>{"updater"});

    Patch missing;
    missing.program("/nonexistent/updater");
    // A program path that does not exist on the host makes installPatch throw runtime_error.
    EXPECT_THROW(m.installPatch(missing, "/volume1/other"), std::runtime_error);
}

TEST(PatchBuilder, LinesAgreeWithTheChecksumTool)
{
    std::string tool = builtFile("sim/standins/cksum/cksum");
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "the cksum stand-in is not built";
    Machine m;
    std::string content = sampleBytes(100000, 3);
    m.root().write("/tmp/patch/rd.gz", content);
    // The cd makes the tool print the bare name "rd.gz", so it can match the builder's line; only
    // word, size and name are compared below.
    RunResult r = m.sh("cd /tmp/patch && /usr/bin/cksum -o 3 rd.gz");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    auto tool3 = words(r.out), ours = words(checksumLine("rd.gz", content));
    ASSERT_GE(tool3.size(), 3u);
    EXPECT_EQ(tool3[0], ours[0]);
    EXPECT_EQ(tool3[1], ours[1]);
    EXPECT_EQ(tool3[2], ours[2]);
}

}  // namespace
