// Block devices of the machine: loop devices over images the test fills and
// inspects, a disk with a real partition table, and the partition tool
// stand-in that reads it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "hvxsim/machine.h"
#include "hvxsim/text.h"

namespace {

using namespace hvxsim;

// Reads four bytes at the offset as a little-endian number, from the highest byte down: bytes 00
// 08 00 00 give 0x800 = 2048. The string must hold at least at + 4 bytes.
uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// A start of 0 is filled in: the first partition goes to 2048, a later one to the end of the
// previous one rounded up to 2048 sectors (1 MiB), so 2048 + 4000 = 6048 becomes 6144. Given
// starts such as 40000 are kept.
TEST(DiskLayout, StartsAreFilledAndBadLayoutsRefused)
{
    DiskSpec d;
    d.bytes = 64 << 20;
    d.partitions = {{0, 4000, 0xfd, true, {}}, {0, 100, 0x83, false, {}}, {40000, 2048, 0x82, false, {}}};
    DiskSpec l = layOut(d);
    EXPECT_EQ(l.partitions[0].start, 2048u);
    EXPECT_EQ(l.partitions[1].start, 6144u);  // after the first, 1 MiB aligned
    EXPECT_EQ(l.partitions[2].start, 40000u);

    // 64u << 11 is 131072 sectors, the whole 64 MiB disk, so starting at 2048 it runs past the
    // end. The last case asks for a 1 MiB file system in 100 sectors (51200 bytes).
    struct Case {
        const char *name;
        std::vector<PartitionSpec> parts;
    } bad[] = {
        {"overlap", {{2048, 4096, 0x83, false, {}}, {4000, 10, 0x83, false, {}}}},
        {"past the end", {{2048, 64u << 11, 0x83, false, {}}}},
        {"no sectors", {{2048, 0, 0x83, false, {}}}},
        {"five primaries", std::vector<PartitionSpec>(5, PartitionSpec{0, 8, 0x83, false, {}})},
        {"file system larger than the partition", {{2048, 100, 0x83, false, FsSpec{"ext2", 1 << 20, {}}}}},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        DiskSpec b;
        b.bytes = 64 << 20;
        b.partitions = c.parts;
        EXPECT_THROW(layOut(b), std::invalid_argument);
    }
}

// MBR entries are 16 bytes from offset 446: boot flag at +0, type at +4, start at +8, sector count
// at +12, and the signature 55 aa at 510. Start 63 is written as given, not aligned.
TEST(DiskLayout, MbrHoldsTheEntries)
{
    DiskSpec d;
    d.bytes = 64 << 20;
    d.partitions = {{63, 938, 0xfd, true, {}}, {2048, 8192, 0x83, false, {}}};
    std::string s = mbrSector(d);
    ASSERT_EQ(s.size(), 512u);
    EXPECT_EQ(static_cast<unsigned char>(s[510]), 0x55);
    EXPECT_EQ(static_cast<unsigned char>(s[511]), 0xaa);
    EXPECT_EQ(static_cast<unsigned char>(s[446]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(s[446 + 4]), 0xfd);
    EXPECT_EQ(le32(s, 446 + 8), 63u);
    EXPECT_EQ(le32(s, 446 + 12), 938u);
    EXPECT_EQ(static_cast<unsigned char>(s[462]), 0x00);
    EXPECT_EQ(static_cast<unsigned char>(s[462 + 4]), 0x83);
    EXPECT_EQ(le32(s, 462 + 8), 2048u);
    EXPECT_EQ(le32(s, 462 + 12), 8192u);
    EXPECT_EQ(static_cast<unsigned char>(s[478 + 4]), 0x00);  // no third partition
}

// attachFilesystem makes a block device node. Writes and removals through the shell's mount reach
// the image, as inspect shows after the unmount.
TEST(BootPartition, FilledImageIsABlockDeviceTheProgramMounts)
{
    Machine m;
    FsSpec fs;
    fs.files = {{"/zImage", "kernel bytes"}, {"/sub/rd.gz", "ramdisk"}};
    m.attachFilesystem("/dev/kovaboot2", fs);
    auto st = m.root().lstat("/dev/kovaboot2");
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISBLK(st->st_mode));

    RunResult r = m.sh(
        "set -e; mkdir -p /tmp/bootmnt; mount -t ext2 /dev/kovaboot2 /tmp/bootmnt;"
        "cat /tmp/bootmnt/zImage /tmp/bootmnt/sub/rd.gz; printf new > /tmp/bootmnt/checksum.kova;"
        "rm /tmp/bootmnt/zImage; umount /tmp/bootmnt");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "kernel bytesramdisk");

    Machine::Mounted fsNow = m.inspect("/dev/kovaboot2");
    EXPECT_EQ(fsNow.tree().read("/checksum.kova"), "new");
    EXPECT_FALSE(fsNow.tree().exists("/zImage"));
    EXPECT_EQ(fsNow.tree().read("/sub/rd.gz"), "ramdisk");
}

// An empty file system type leaves the 4 MiB image all zeros: tr deletes every zero byte so wc
// counts 0, mount fails and inspect throws.
TEST(BootPartition, ZeroedImageCannotBeMounted)
{
    Machine m;
    m.attachFilesystem("/dev/kovaboot1", FsSpec{"", 4 << 20, {}});
    RunResult r = m.sh("mkdir -p /tmp/bootmnt; mount -t ext2 /dev/kovaboot1 /tmp/bootmnt");
    EXPECT_NE(r.exitCode(), 0);
    EXPECT_EQ(m.sh("head -c 4194304 /dev/kovaboot1 | tr -d '\\0' | wc -c").out, "0\n");
    EXPECT_THROW(m.inspect("/dev/kovaboot1"), std::runtime_error);
}

TEST(SystemPartition, RaidDeviceHasTheImageSizeAndHoldsAnInstalledSystem)
{
    Machine m;
    m.attachFilesystem("/dev/md0", FsSpec{"ext4", 16 << 20, {}});
    {
        // The braces end root's lifetime before the shell mounts the same device.
        Machine::Mounted root = m.inspect("/dev/md0", "ext4");
        SystemSpec sys;
        sys.build = 7001;
        installSystemFiles(root.tree(), sys);
    }
    // 16 << 20 is 16777216 bytes, the size of the image.
    EXPECT_EQ(m.sh("blockdev --getsize64 /dev/md0").out, "16777216\n");
    RunResult r = m.sh("mkdir /tmpRoot && mount /dev/md0 /tmpRoot && grep buildnumber /tmpRoot/etc.defaults/VERSION");
    EXPECT_EQ(r.out, "buildnumber=\"7001\"\n") << r.err;
}

// With starts filled in, the first partition is bootable raid at 2048 for 8192 sectors with a file
// system holding VERSION; the swap partition starts at 2048 + 8192 = 10240, already aligned.
class PartitionedDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        DiskSpec d;
        d.bytes = 64 << 20;
        d.partitions = {{0, 8192, 0xfd, true, FsSpec{"ext2", 0, {{"/etc.defaults/VERSION", "buildnumber=\"7400\"\n"}}}},
                        {0, 4096, 0x82, false, {}}};
        m.attachDisk("/dev/sda", d);
    }
    Machine m;
};

TEST_F(PartitionedDisk, PartitionToolListsEachPartitionFromTheTable)
{
    // The end column is start + count - 1: 2048 + 8192 - 1 = 10239, and 10240 + 4096 - 1 = 14335.
    // The failing rows cover partitions that do not exist, number 0, no -uS, no device, and an
    // unknown device.
    struct Case {
        std::string args;
        int exitCode;
        std::vector<std::string> words;  // of the one output line
    } cases[] = {
        {"-l -uS -N1 /dev/sda", 0, {"/dev/sda1", "*", "2048", "10239", "8192", "fd", "Linux", "raid", "autodetect"}},
        {"-l -uS -N2 /dev/sda", 0, {"/dev/sda2", "10240", "14335", "4096", "82", "Linux", "swap", "/", "Solaris"}},
        {"-l -uS -N3 /dev/sda", 1, {}},
        {"-l -uS -N5 /dev/sda", 1, {}},
        {"-l -uS -N1 /dev/sda1", 1, {}},  // a partition holds no table
        {"-l -uS -N0 /dev/sda", 1, {}},
        {"-l -N1 /dev/sda", 1, {}},
        {"-l -uS -N1", 1, {}},
        {"-l -uS -N1 /dev/nothing", 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = m.sh("/sbin/sfdisk " + c.args);
        EXPECT_EQ(r.exitCode(), c.exitCode);
        EXPECT_EQ(words(r.out), c.words);
        // A failure must explain itself on stderr, and a success prints exactly one line.
        if (c.exitCode != 0) {
            EXPECT_FALSE(r.err.empty());
        } else {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        }
    }
}

TEST_F(PartitionedDisk, PartitionNodesReachTheirPartitions)
{
    EXPECT_EQ(m.sh("blockdev --getsize64 /dev/sda").out, std::to_string(64 << 20) + "\n");
    // 8192 sectors of 512 bytes is 4194304 bytes.
    EXPECT_EQ(m.sh("blockdev --getsize64 /dev/sda1").out, std::to_string(8192 * 512) + "\n");
    EXPECT_EQ(m.sh("blockdev --getsize64 /dev/sda2").out, std::to_string(4096 * 512) + "\n");
    RunResult r = m.sh("mkdir /tmpRoot && mount /dev/sda1 /tmpRoot && cat /tmpRoot/etc.defaults/VERSION");
    EXPECT_EQ(r.out, "buildnumber=\"7400\"\n") << r.err;
    // The table survives the file system made behind it.
    EXPECT_EQ(m.sh("head -c 512 /dev/sda | tail -c 2 | od -An -tx1 | tr -d ' '").out, "55aa\n");
}

// A "p" separates the number from a disk name ending in a digit, as with md0.
TEST(PartitionNode, NamesFollowTheDiskName)
{
    EXPECT_EQ(partitionNode("/dev/sda", 1), "/dev/sda1");
    EXPECT_EQ(partitionNode("/dev/md0", 2), "/dev/md0p2");
}

}  // namespace
