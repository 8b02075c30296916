// The upgrade run's copies onto the factory partition (its factory step and
// the group update's boot files) on a nearly full partition, and with a
// copy failing or the run killed between the files that belong together.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "end_state.h"
#include "fake_program.h"
#include "hvxsim/machine.h"
#include "hvxsim/update.h"

namespace {

using namespace hvxsim;
using upgradetest::Files;
using upgradetest::UpdateNas;

// Only the factory partition's entries of a whole end state, with the test's
// filler left out (the collector leaves out names beginning with ".filler").
Files factoryState(UpdateNas &nas)
{
    Files out;
    upgradetest::collect(nas.m.inspect("/dev/kovaboot1").tree(), "/", "kovaboot1:", out);
    return out;
}

// Nothing of a replacement in /var or on the volume.
std::string leftovers(UpdateNas &nas)
{
    std::string out;
    for (const char *p : {"/var/.updater_kovaboot1.replace", "/var/.updater_kovaboot1.replace.done",
                          "/volume1/kovab@saved1"})
        if (nas.m.root().exists(p)) out += std::string(" ") + p;
    return out;
}



// After a killed run: its mount goes (as at the next start), then -f in a
// patch directory with nothing for the factory partition mounts it and
// settles what the killed run recorded.
void settleWithFactoryRun(UpdateNas &nas)
{
    nas.m.sh("umount /tmp/bootmnt");
    nas.m.root().mkdirs("/volume1/empty");
    Command c = nas.command({"-f", "/volume1/empty"});
    RunResult r = nas.m.run(c);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 0);
}

// A group update with the factory partition's boot files: a zImage of 1 MiB
// over the partition's 256 KiB one, rd.gz and grub.conf of the same size as
// theirs.
Patch groupPatch(UpdateNas &nas)
{
    UpdatePatchSpec want;
    want.zImageBytes = 1u << 20;
    Patch p = updatePatchFiles(nas.m, want);
    p.file(".update_kovaboot1", "", false);
    p.file("grub.conf", "menuentry hvx {}\n", false);
    sealUpdatePatch(p);
    return p;
}

// What the group copy brings onto the factory partition.
Files groupCopied(Files f)
{
    auto images = updateImages(1u << 20);
    f["kovaboot1:/zImage"] = "file of 0:" + images.at("zImage");
    f["kovaboot1:/rd.gz"] = "file of 0:" + images.at("rd.gz");
    f["kovaboot1:/EFI/boot/grub.conf"] = "file of 0:menuentry hvx {}\n";
    return f;
}

// The group copy needs room for the new files only in the old ones' place:
// less free than the new zImage alone, it still goes in whole; with less
// room than even in place, all three stay old and the update ends with 21.
struct GroupRoomCase {
    const char *name;
    unsigned roomKb;
    bool in;
};
void PrintTo(const GroupRoomCase &c, std::ostream *os) { *os << c.name; }

class GroupCopyRoom : public ::testing::TestWithParam<GroupRoomCase> {};

TEST_P(GroupCopyRoom, FitsWhereTheOldFilesWere)
{
    const GroupRoomCase &c = GetParam();
    UpdateNas nas;
    nas.m.inspect("/dev/kovaboot1").tree().write("/EFI/boot/grub.conf", "menuentry old {}\n");
    nas.install(groupPatch(nas));
    nas.fillPartition("/dev/kovaboot1", c.roomKb);
    const Files before = factoryState(nas);

    RunResult r = nas.run({"-g"});
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), c.in ? 0 : 21) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(nas.logged("fail to specially upgrade factory partition"), !c.in);
    EXPECT_EQ(upgradetest::filesDiff(factoryState(nas), c.in ? groupCopied(before) : before), "");
    EXPECT_EQ(leftovers(nas), "");
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(FactoryRoom, GroupCopyRoom,
                         ::testing::Values(GroupRoomCase{"RoomOnlyInPlace", 900, true},
                                           GroupRoomCase{"TooLittleEvenInPlace", 300, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// rd.gz, zImage and grub.conf go in together: a failed grub.conf copy puts
// rd.gz and zImage back (five tries, then 21); a run killed while the
// zImage is copied leaves a record, and the next run that mounts the
// partition puts rd.gz back before anything else.
struct GroupCopyCase {
    const char *name;
    const char *pattern;
    const char *action;
};
void PrintTo(const GroupCopyCase &c, std::ostream *os) { *os << c.name; }

class GroupCopy : public ::testing::TestWithParam<GroupCopyCase> {};

TEST_P(GroupCopy, AllNewOrAllOld)
{
    const GroupCopyCase &c = GetParam();
    const bool kill = std::string(c.action) == "kill";
    UpdateNas nas;
    nas.m.inspect("/dev/kovaboot1").tree().write("/EFI/boot/grub.conf", "menuentry old {}\n");
    nas.install(groupPatch(nas));
    const Files before = factoryState(nas);
    nas.m.installProgram("/usr/bin/cp", "/root/cp");
    {
        hvxtest::FakeProgram cp(nas.m, "/usr/bin/cp", hvxtest::actingCp(c.pattern, c.action, "$1 $2 $3"));
        RunResult r = nas.run({"-g"});
        // Lazily: a script that killed the run may not have closed it yet.
        nas.m.unmount("/usr/bin/cp", true);
        if (kill) {
            ASSERT_TRUE(r.signaled() && r.signal() == SIGKILL) << r.err;
        } else {
            ASSERT_TRUE(r.exited()) << r.err;
            EXPECT_EQ(r.exitCode(), 21);
            EXPECT_TRUE(nas.logged("Failed to update grub.conf on kovaboot1"));
        }
    }
    if (kill) {
        EXPECT_TRUE(nas.m.root().exists("/var/.updater_kovaboot1.replace"));
        settleWithFactoryRun(nas);
    }
    EXPECT_EQ(upgradetest::filesDiff(factoryState(nas), before), "");
    EXPECT_EQ(leftovers(nas), "");
    nas.expectReleased();
}

// The factory copy's options (-af) tell it from the second partition's.
INSTANTIATE_TEST_SUITE_P(FactoryRoom, GroupCopy,
                         ::testing::Values(GroupCopyCase{"GrubConfCopyFails", "-af\\ grub.conf\\ *", "fail"},
                                           GroupCopyCase{"KilledInTheZImageCopy", "-af\\ zImage\\ /tmp/bootmnt/*", "kill"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The upgrade run's factory step with a boot loader of 24 KiB over one of
// 8 KiB: with room for it only in the old one's place it goes in with its
// checksum file and GRUB version; with less room than even in place the
// factory partition stays as it was and the update goes on. When the
// checksum file's copy fails or the run is killed there, the loader goes
// back (for the kill at the next run that mounts the partition).
struct FactoryStepCase {
    const char *name;
    int roomKb;          // -1: the partition as it is
    const char *action;  // at the checksum file's copy: "fail", "kill" or none
    bool in;
};
void PrintTo(const FactoryStepCase &c, std::ostream *os) { *os << c.name; }

class UpgradeRunsFactoryStep : public ::testing::TestWithParam<FactoryStepCase> {};

TEST_P(UpgradeRunsFactoryStep, AllOrNothing)
{
    const std::string oldLoader = sampleBytes(8 << 10, 210), newLoader = sampleBytes(24 << 10, 211);
    {
        const FactoryStepCase &c = GetParam();
        UpdateNas nas;
        Patch p = updatePatchFiles(nas.m);
        p.file("GRUB_VER", "GRUB_VERSION=\"4\"\n", false);
        p.file("KovaBootLoader.efi", newLoader);
        sealUpdatePatch(p);
        nas.install(p);
        {
            auto factory = nas.m.inspect("/dev/kovaboot1");
            factory.tree().write("/GRUB_VER", "GRUB_VERSION=\"3\"\n");
            factory.tree().write("/EFI/boot/KovaBootLoader.efi", oldLoader);
            factory.tree().write("/EFI/boot/checksum.kova", checksumLine("KovaBootLoader.efi", oldLoader) + "\n");
        }
        if (c.roomKb >= 0) nas.fillPartition("/dev/kovaboot1", static_cast<unsigned>(c.roomKb));
        const Files before = factoryState(nas);
        Files expected = before;
        if (c.in) {
            expected["kovaboot1:/EFI/boot/KovaBootLoader.efi"] = "file of 0:" + newLoader;
            expected["kovaboot1:/EFI/boot/checksum.kova"] =
                "file of 0:" + checksumLine("KovaBootLoader.efi", newLoader) + "\n";
            expected["kovaboot1:/GRUB_VER"] = "file of 0:GRUB_VERSION=\"4\"\n";
        }
        const bool kill = c.action && std::string(c.action) == "kill";
        nas.m.installProgram("/usr/bin/cp", "/root/cp");
        {
            std::optional<hvxtest::FakeProgram> cp;
            if (c.action)
                cp.emplace(nas.m, "/usr/bin/cp",
                           hvxtest::actingCp("/tmp/checksum.kova.boot1\\ /tmp/bootmnt/EFI/*", c.action));
            RunResult r = nas.run({});
            // Lazily: a script that killed the run may not have closed it yet.
            if (c.action) nas.m.unmount("/usr/bin/cp", true);
            if (kill) {
                ASSERT_TRUE(r.signaled() && r.signal() == SIGKILL) << r.err;
            } else {
                ASSERT_TRUE(r.exited()) << r.err;
                // A checksum file that cannot be installed fails the factory
                // update five times: 21, rolled back.
                EXPECT_EQ(r.exitCode(), c.action ? 21 : 0) << testing::PrintToString(nas.m.logMessages());
            }
        }
        if (kill) {
            EXPECT_TRUE(nas.m.root().exists("/var/.updater_kovaboot1.replace"));
            settleWithFactoryRun(nas);
        }
        EXPECT_EQ(upgradetest::filesDiff(factoryState(nas), expected), "");
        EXPECT_EQ(leftovers(nas), "");
        nas.expectReleased();
    }
}

INSTANTIATE_TEST_SUITE_P(FactoryRoom, UpgradeRunsFactoryStep,
                         ::testing::Values(FactoryStepCase{"RoomOnlyInPlace", 20, nullptr, true},
                                           FactoryStepCase{"TooLittleEvenInPlace", 6, nullptr, false},
                                           FactoryStepCase{"ChecksumFileCopyFails", -1, "fail", false},
                                           FactoryStepCase{"KilledInTheChecksumFileCopy", -1, "kill", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
