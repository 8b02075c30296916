// The updater's boot-partition file removal, installed-root mount and payload
// removal against real mounts on a simulated NAS, called by the driver.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using hvxsim::FsSpec;
using hvxsim::Machine;
using hvxtest::drive;
using Lines = std::vector<std::string>;

// One mebibyte (1 << 20 = 1048576 bytes); every filesystem, disk and volume size below is a
// multiple of it.
constexpr uint64_t kMiB = 1ull << 20;

TEST(UPDTBootRemoveFile, RemovesUnderTheBootLock)
{
    const std::string odd = "odd $(touch /tmp/pwned) it's";
    // The 4090-character name cannot be removed, and its message names it without the /tmp/bootmnt
    // prefix that the directory case shows.
    const std::string tooLong(4090, 'n');
    struct Case {
        const char *name;
        FsSpec boot2;
        std::string file;
        // The driver's bootrm line; 256 is the wait status for an exit code of 1 (1 << 8), while
        // -1 comes from the updater itself.
        std::string out;
        Lines messages;
        // Paths are relative to the partition's root and are checked by reading the device
        // directly, not through a mount.
        std::vector<std::string> gone, kept;  // on the partition afterwards
    } cases[] = {
        {"present", {"ext2", 4 * kMiB, {{"/i211Tools.tgz", "x"}, {"/zImage", "z"}}}, "i211Tools.tgz", "bootrm=0", {},
         {"/i211Tools.tgz"}, {"/zImage"}},
        {"absent", {"ext2", 4 * kMiB, {{"/zImage", "z"}}}, "i211-tools.txz", "bootrm=0", {}, {}, {"/zImage"}},
        {"quoted name", {"ext2", 4 * kMiB, {{"/" + odd, "x"}, {"/odd", "o"}}}, odd, "bootrm=0", {}, {"/" + odd},
         {"/odd"}},
        // rm exits with 1: a positive result, so the caller goes on.
        {"directory in the way", {"ext2", 4 * kMiB, {{"/i211Tools.tgz/inner", "x"}}}, "i211Tools.tgz", "bootrm=256",
         {"Failed to remove file:/tmp/bootmnt/i211Tools.tgz, Err[1]"}, {}, {"/i211Tools.tgz/inner"}},
        {"name too long", {"ext2", 4 * kMiB, {{"/zImage", "z"}}}, tooLong, "bootrm=-1",
         {"Failed to remove file:" + tooLong + ", Err[-1]"}, {}, {"/zImage"}},
    };
    // Each case gets a new Machine, so partition contents, syslog and flag writes never carry over
    // between cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.attachFilesystem("/dev/kovaboot2", c.boot2);
        hvxtest::installDriver(m);
        // The lock is free again afterwards.
        EXPECT_EQ(drive(m, {"bootrm", c.file, "semval"}), (Lines{c.out, "semval=1"}));
        EXPECT_EQ(m.logMessages(), c.messages);
        EXPECT_EQ(m.installFlagWrites(), "10");
        // mountpoint -q exits 0 only for a mount point, so a nonzero status shows /tmp/bootmnt was
        // unmounted on every path, including the rm failures.
        EXPECT_NE(m.sh("mountpoint -q /tmp/bootmnt").exitCode(), 0);
        EXPECT_FALSE(m.root().exists("/tmp/pwned"));
        auto boot = m.inspect("/dev/kovaboot2");
        for (const auto &f : c.gone) EXPECT_FALSE(boot.tree().exists(f)) << f;
        for (const auto &f : c.kept) EXPECT_TRUE(boot.tree().exists(f)) << f;
    }
}

// The partition has no usable filesystem, so the mount fails before any removal is tried; bootrm
// gives -1 and the lock is still released.
TEST(UPDTBootRemoveFile, FailedMountLeavesNothingToUndo)
{
    Machine m;
    m.attachFilesystem("/dev/kovaboot2", {"", 4 * kMiB, {}});
    hvxtest::installDriver(m);
    EXPECT_EQ(drive(m, {"bootrm", "i211Tools.tgz", "semval"}), (Lines{"bootrm=-1", "semval=1"}));
    Lines messages = m.logMessages();
    // The size check guards the indexing on the next two lines.
    ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
    // rfind(prefix, 0) == 0 is a prefix test, because the mount failure message may carry more
    // text after the mount point.
    EXPECT_EQ(messages[0].rfind("failed to mount boot device /dev/kovaboot2 /tmp/bootmnt", 0), 0u);
    EXPECT_EQ(messages[1], "Failed to mount boot partition");
    EXPECT_EQ(m.installFlagWrites(), "10");
}

// Both ext4 partitions hold a /marker with different contents, so reading /tmpRoot/marker shows
// which device is on top.
class InstalledRoot : public testing::Test {
protected:
    void SetUp() override
    {
        hvxsim::DiskSpec disk;
        disk.bytes = 32 * kMiB;
        hvxsim::PartitionSpec first, second;
        first.sectors = second.sectors = 16384;
        first.fs = {"ext4", 0, {{"/marker", std::string("root")}}};
        second.fs = {"ext4", 0, {{"/marker", std::string("other")}}};
        disk.partitions = {first, second};
        m.attachDisk("/dev/sda", disk);
        hvxtest::installDriver(m);
    }
    // The spaces around /tmpRoot match only the mount-point field of /proc/mounts, so paths like
    // /tmpRoot/x do not count, and stacked mounts count once each.
    int mountsAtRoot() { return std::stoi(m.sh("grep -c ' /tmpRoot ' /proc/mounts").out); }
    Machine m;
};

TEST_F(InstalledRoot, MountsOnceAndAgainOnlyForAnotherDevice)
{
    EXPECT_EQ(drive(m, {"mountroot", "/dev/sda1"}), Lines{"mountroot=0"});
    EXPECT_TRUE(m.logMessages().empty());
    EXPECT_EQ(m.root().read("/tmpRoot/marker"), "root");
    EXPECT_EQ(mountsAtRoot(), 1);

    EXPECT_EQ(drive(m, {"mountroot", "/dev/sda1"}), Lines{"mountroot=0"});
    EXPECT_EQ(m.logMessages(), Lines{"already mounted. dev=/dev/sda1, path=/tmpRoot"});
    EXPECT_EQ(mountsAtRoot(), 1);

    // The "already mounted" line from the step above is cleared so the next check sees only this
    // step's messages.
    m.clearSyslog();
    EXPECT_EQ(drive(m, {"mountroot", "/dev/sda2"}), Lines{"mountroot=0"});
    EXPECT_TRUE(m.logMessages().empty());
    EXPECT_EQ(m.root().read("/tmpRoot/marker"), "other");
    EXPECT_EQ(mountsAtRoot(), 2);

    // The forced unmount of a network installation takes the top one.
    EXPECT_EQ(drive(m, {"umount", "/tmpRoot", "1"}), Lines{"umount=0"});
    EXPECT_EQ(mountsAtRoot(), 1);
    // The non-forced unmount removes the remaining sda1 layer, leaving nothing at /tmpRoot.
    EXPECT_EQ(drive(m, {"umount", "/tmpRoot", "0"}), Lines{"umount=0"});
    EXPECT_EQ(mountsAtRoot(), 0);
}

TEST_F(InstalledRoot, FailuresGiveTheCommandsStatus)
{
    struct Case {
        const char *name;
        const char *shell;  // run in the machine first
        std::string device;
        std::string out;
        std::string message;
    } cases[] = {
        // mount(8) fails with 32; a word split at the blank would be a usage
        // error (1) instead.
        {"missing device", nullptr, "/dev/sdz", "mountroot=32", "mount root partition failed. devPath=/dev/sdz, path=/tmpRoot"},
        {"quoted device", nullptr, "/dev/sd a", "mountroot=32", "mount root partition failed. devPath=/dev/sd a, path=/tmpRoot"},
        {"mount point is a file", "rmdir /tmpRoot 2>/dev/null; touch /tmpRoot", "/dev/sda1", "mountroot=1",
         "fail to make directory :/tmpRoot"},
    };
    // All cases share the fixture's one Machine, so the case that turns /tmpRoot into a file must
    // stay last, or it would break the mounts of the cases after it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shell) {
            ASSERT_EQ(m.sh(c.shell).exitCode(), 0);
        }
        m.clearSyslog();
        EXPECT_EQ(drive(m, {"mountroot", c.device}), Lines{c.out});
        EXPECT_EQ(m.logMessages(), Lines{c.message});
        EXPECT_EQ(m.syslog().at(0).level(), LOG_ERR);
    }
}

TEST(UPDTRemovePayload, RemovesEachStagedPathThatExists)
{
    const Lines payload = {"/volume1/KovaUpgrade.tar", "/volume1/KovaUpgrade.tar.gz",
                           "/volume1/KovaUpgradePackages", "/volume1/KovaUpgradeIndexdb.txz",
                           "/volume1/KovaUpgradeKovahdpackImg.txz"};
    struct Case {
        const char *name;
        bool stage;          // all five staged
        const char *shell;   // then this
        Lines messages;
        Lines kept;
    } cases[] = {
        {"all staged", true, nullptr, {}, {"/volume1/keep"}},
        {"nothing staged", false, nullptr, {}, {"/volume1/keep"}},
        // A failure does not stop the others.
        {"directory where a file was", true, "rm /volume1/KovaUpgrade.tar && mkdir -p /volume1/KovaUpgrade.tar/x",
         {"unlink /volume1/KovaUpgrade.tar fail [Is a directory]"}, {"/volume1/keep", "/volume1/KovaUpgrade.tar/x"}},
        // The packages entry is a link: the link goes, not what it points at.
        {"packages as a link", true,
         "rm -r /volume1/KovaUpgradePackages && mkdir /volume1/precious && touch /volume1/precious/f && "
         "ln -s /volume1/precious /volume1/KovaUpgradePackages",
         {}, {"/volume1/keep", "/volume1/precious/f"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.addVolume("/volume1", 16 * kMiB);
        m.root().write("/volume1/keep", "k");
        if (c.stage) {
            for (const auto &p : payload)
                if (p != "/volume1/KovaUpgradePackages") m.root().write(p, "payload");
            m.root().write("/volume1/KovaUpgradePackages/pkg/a.spk", "a");
        }
        if (c.shell) {
            ASSERT_EQ(m.sh(c.shell).exitCode(), 0);
        }
        hvxtest::installDriver(m);
        // The result is 1 in every case, including a failed unlink and an empty volume, so it
        // never reports which removals failed.
        EXPECT_EQ(drive(m, {"payload", "/volume1"}), Lines{"payload=1"});
        EXPECT_EQ(m.logMessages(), c.messages);
        for (const auto &p : payload) {
            bool kept = false;
            // A payload path should survive only if a kept path lies under it; for example
            // "/volume1/KovaUpgrade.tar/x" keeps "/volume1/KovaUpgrade.tar". The added "/" stops
            // ".tar" matching ".tar.gz".
            for (const auto &k : c.kept) kept |= k.rfind(p + "/", 0) == 0;
            EXPECT_EQ(m.root().exists(p), kept) << p;
        }
        // This also confirms that the target of the packages link, /volume1/precious/f, survives.
        for (const auto &k : c.kept) EXPECT_TRUE(m.root().exists(k)) << k;
    }
}

}  // namespace
