// A small update stages a BIOS image (RC power switched on, its marker
// made); before the restart a second update stages another image and then
// fails in its migration backup (61, rolled back). The earlier staging is
// left as the second run found it: its image, its marker and RC power on.
#include <gtest/gtest.h>

#include <string>

#include "boot_flash_scenes.h"

namespace {

using namespace bootflash;

constexpr const char *kMarker = "/var/.updater_enable_rcpower";
constexpr const char *kFirst = "/volume1/upd1";
constexpr const char *kSecond = "/volume1/upd2";

// An update patch with its own BIOS image; broken: one of its files has no
// checksum line, so its migration backup fails.
hvxsim::Patch withBios(hvxsim::Machine &m, const std::string &image, bool broken)
{
    hvxsim::UpdatePatchSpec s;
    s.bios = false;
    hvxsim::Patch p = hvxsim::updatePatchFiles(m, s);
    p.file("bios.ROM", image);
    if (broken) p.file("notes.txt", "no line for me", false);
    hvxsim::sealUpdatePatch(p);
    return p;
}

TEST(BiosStaging, FailedRunLeavesAnEarlierStagingAsItFoundIt)
{
    const std::string first = hvxsim::sampleBytes(64 << 10, 301), second = hvxsim::sampleBytes(96 << 10, 302);
    UpdateNas nas;
    // An installed build that needs a BIOS image, RC power set off, the
    // commands on UART2, a dual-head system (its migration backup must not
    // fail).
    hvxsim::SystemSpec sys;
    sys.build = 2000;
    sys.defaultsInfo = {{"supportuart2", "yes"}, {"support_dual_head", "yes"}};
    sys.info = {{"enableRCPower", "no"}};
    nas.m.installSystem(sys);
    nas.m.installPatch(withBios(nas.m, first, false), kFirst);
    nas.m.installPatch(withBios(nas.m, second, true), kSecond);

    hvxsim::RunResult good = nas.m.run(commandAt(nas, kFirst, {"-r", "/volume1"}));
    ASSERT_EQ(good.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    ASSERT_EQ(nas.m.inspect("/dev/kovaboot2").tree().read("/bios.ROM"), first);
    ASSERT_TRUE(nas.m.root().exists(kMarker));
    ASSERT_EQ(nas.m.uartBytes(), "q");
    const Files staged = compared(nas);

    hvxsim::RunResult failed = nas.m.run(commandAt(nas, kSecond, {"-i", "-r", "/volume1"}));
    ASSERT_TRUE(failed.exited()) << failed.err;
    EXPECT_EQ(failed.exitCode(), 61) << testing::PrintToString(nas.m.logMessages());
    EXPECT_TRUE(nas.logged("Failed to backup image"));
    // Its own staging happened, and was undone: the earlier image is back,
    // RC power was not switched off, the marker stays.
    EXPECT_TRUE(nas.logged("Set RCpower on"));
    EXPECT_FALSE(nas.logged("Set RCPower off"));
    EXPECT_EQ(nas.m.uartBytes(), "qq");
    // Left out: the progress line, and the dual-head marker the migration
    // backup's question leaves.
    const std::initializer_list<std::string> runs = {"/tmp/update.progress", "/tmp/.dualhead"};
    EXPECT_EQ(upgradetest::filesDiff(upgradetest::without(compared(nas), runs), upgradetest::without(staged, runs)), "");
    nas.expectReleased();
}

}  // namespace
