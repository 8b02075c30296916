// Patch file names and patch directories holding blanks, quotes, "$(...)",
// ";", backquotes and bytes that are no UTF-8, and names that begin with
// "-": no shell runs any part of them (the files their commands would make
// never appear), and the migration backup copies and collects each file as
// it does an ordinary one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using namespace hvxsim;
using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

constexpr uint64_t kMiB = 1ull << 20;

// Names whose commands, if a shell ran them, would leave a marker: in /tmp,
// or (a file name holds no "/") in the shell's working directory.
const Lines kMarkers = {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5"};

struct Case {
    const char *what;
    std::string patchDir;
    std::string name;  // one system file of the patch besides zImage
};

std::vector<Case> cases()
{
    const std::string plain = "/volume1/upd@te";
    return {
        {"command substitution", plain, "$(touch pwned1)"},
        {"backquotes", plain, "`touch pwned2`"},
        {"semicolon", plain, "x;touch pwned3"},
        {"quotes", plain, "it's \"quoted\""},
        {"bytes that are no UTF-8", plain, "bin\xff\xfe\x80"},
        {"a dash first, read as options if passed bare", plain, "-rf"},
        {"two dashes first", plain, "--help"},
        {"a dash and a blank", plain, "-n x"},
        {"hostile patch directory", "/volume1/upd $(touch /tmp/pwned4);`touch /tmp/pwned5` '\"", "kernel.bin"},
    };
}

TEST(HardeningNames, MigrationBackupCopiesAndCollectsEveryName)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        Machine m;
        SystemSpec sys;
        m.installSystem(sys);
        m.addVolume("/volume1", 64 * kMiB);
        DiskSpec disk;
        disk.bytes = 18 * kMiB;
        PartitionSpec part;
        part.sectors = 16 * 2048;
        part.fs = FsSpec{"ext4", 0, {}};
        disk.partitions = {part};
        m.attachDisk("/dev/sda", disk);
        {
            auto root = m.inspect("/dev/sda1", "ext4");
            installSystemFiles(root.tree(), sys);
        }
        hvxtest::installDriver(m);

        const Files files = {{"zImage", sampleBytes(8192, 61)}, {c.name, sampleBytes(3000, 62)}};
        std::string sums;
        for (const auto &[name, content] : files) {
            m.root().write(c.patchDir + "/" + name, content);
            sums += checksumLine(name, content) + "\n";
        }
        m.root().write(c.patchDir + "/checksum.kova", sums);

        EXPECT_EQ(hvxtest::drive(m, {"patchdir", c.patchDir, "backup"}), (Lines{"patchdir=1", "backup=0"}));
        for (const auto &marker : kMarkers)
            for (const std::string &dir : {std::string("/tmp"), std::string(""), c.patchDir})
                EXPECT_FALSE(m.root().exists(dir + "/" + marker)) << dir << "/" << marker;
        // Each file on the installed root as it is in the patch, and each
        // line collected once.
        auto root = m.inspect("/dev/sda1", "ext4");
        for (const auto &[name, content] : files) {
            EXPECT_TRUE(root.tree().exists("/.kova/patch/" + name)) << name;
            if (root.tree().exists("/.kova/patch/" + name)) {
                EXPECT_EQ(root.tree().read("/.kova/patch/" + name), content) << name;
            }
        }
        std::string collected =
            root.tree().exists("/.kova/patch/checksum.kova") ? root.tree().read("/.kova/patch/checksum.kova") : "";
        for (const auto &[name, content] : files) {
            std::string line = checksumLine(name, content) + "\n";
            size_t at = collected.find(line);
            EXPECT_NE(at, std::string::npos) << name;
            if (at != std::string::npos) {
                EXPECT_EQ(collected.find(line, at + 1), std::string::npos) << name;
            }
        }
    }
}

// The payload staged onto a volume whose name holds what a shell would run,
// from a patch directory of the same kind; decompressed (a shell command)
// and moved.
TEST(HardeningNames, PayloadStagedOntoHostileVolumeNames)
{
    // The volume setting holds 31 characters: short markers.
    const std::string volume = "/v $(touch p1);`touch p2`;'\"\xff";
    const std::string patchDir = volume + "/upd $(touch p3) '\"";
    const Lines markers = {"p1", "p2", "p3"};
    const std::string content = sampleBytes(64 << 10, 63);
    ASSERT_LT(volume.size(), 32u);
    for (bool decompress : {true, false}) {
        SCOPED_TRACE(decompress ? "decompressed" : "moved");
        Machine m;
        m.installSystem(SystemSpec{});
        m.addVolume(volume, 64 * kMiB);
        m.root().write("/tmp/raw", content);
        ASSERT_EQ(m.sh("xz -z -c /tmp/raw > /tmp/hda1.tgz && rm /tmp/raw").exitCode(), 0);
        const std::string archive = m.root().read("/tmp/hda1.tgz");
        m.root().remove("/tmp/hda1.tgz");
        m.root().write(patchDir + "/hda1.tgz", archive);
        hvxtest::installDriver(m);

        // Decompressed when there is room for it, moved when there is not.
        Lines out = hvxtest::drive(m, {"volume", volume, "patchdir", patchDir, "decompress", "0", "extract",
                                       decompress ? "1" : "999999999", "0", "0", "0", "stage"});
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(out[4], "stage=0") << testing::PrintToString(m.logMessages());
        for (const auto &marker : markers)
            for (const std::string &dir : {std::string("/tmp"), std::string(""), volume, patchDir, std::string("/root")})
                EXPECT_FALSE(m.root().exists(dir + "/" + marker)) << dir << "/" << marker;
        const std::string staged = volume + (decompress ? "/KovaUpgrade.tar" : "/KovaUpgrade.tar.gz");
        ASSERT_TRUE(m.root().exists(staged));
        EXPECT_EQ(m.root().read(staged), decompress ? content : archive);
        EXPECT_TRUE(m.root().exists(volume + "/checksum.kova"));
    }
}

}  // namespace
