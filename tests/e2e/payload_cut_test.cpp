// A power cut while the new payload or recovery patch is being prepared
// (the decompression of a large archive takes minutes on a NAS): the disks
// the next start finds hold the earlier payload and recovery patch whole at
// their names, as the run found them, and the next run's settling leaves them
// so.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "eventually.h"
#include "payload_runs.h"

namespace {

using namespace payloadtest;
using namespace std::chrono_literals;

struct Case {
    const char *name;
    std::string tool;  // held on its first call that meets the condition
    std::string when;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"DuringTheDecompression", "/usr/bin/xz", "[ \"$1\" = -cd ]"},
    // The checksum lines of the recovery patch are collected between the
    // copies of its files: the first file is copied.
    {"DuringTheRecoveryPatchCopy", "/bin/grep", "[ \"$(readlink /proc/$$/fd/1)\" = /tmp/checksum.kova.recover ]"},
};

class PowerCutWhilePreparing : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCutWhilePreparing, TheEarlierPayloadAndRecoveryPatchStayWhole)
{
    const Case &c = GetParam();
    UpdateNas nas(hvxsim::Options{.volumesOnImages = true});
    nas.m.keepMounted("/dev/sda1");
    stageA(nas);
    nas.install(hvxsim::updatePatch(nas.m));
    const Files before = [&] {
        hvxsim::Machine::Mounted root = nas.m.inspect("/dev/sda1", "ext4");
        return taken(nas.m.root(), "/volume1", root.tree());
    }();
    ASSERT_EQ(nas.m.sh("mkfifo /root/go").exitCode(), 0);
    replaceTool(nas, c.tool, c.when, std::string("    : > ") + kHold + "; read go < /root/go");
    hvxsim::Process run = nas.m.start(commandIn(nas, Mode::X, ""));
    ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists(kHold) || !run.running(); }, 120s));
    ASSERT_TRUE(nas.m.root().exists(kHold)) << "the run ended before " << c.name;

    UpdateNas next;
    {
        hvxsim::Machine::Mounted volume = nas.m.powerCut("/volume1");
        hvxsim::Machine::Mounted root = nas.m.powerCut("/dev/sda1");
        EXPECT_EQ(filesDiff(taken(volume.tree(), "", root.tree()), before), "") << "on the disks at the cut";
        for (const auto &name : next.m.root().list("/volume1")) next.m.root().remove("/volume1/" + name);
        transplant(volume.tree(), "/", next.m.root(), "/volume1");
        hvxsim::Machine::Mounted nextRoot = next.m.inspect("/dev/sda1", "ext4");
        nextRoot.tree().remove("/.kova");
        transplant(root.tree(), "/.kova", nextRoot.tree(), "/.kova");
    }
    nas.m.root().remove(kHold);
    ASSERT_EQ(nas.m.sh("echo go > /root/go").exitCode(), 0);
    hvxsim::RunResult r = run.wait();
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());

    hvxsim::Command settle = next.command({"-r", "/volume1"});
    settle.program = std::string(kPatchDir) + "/updater";
    hvxsim::RunResult s = next.m.run(settle);
    ASSERT_TRUE(s.exited());
    EXPECT_EQ(s.exitCode(), 0) << testing::PrintToString(next.m.logMessages());
    hvxsim::Machine::Mounted root = next.m.inspect("/dev/sda1", "ext4");
    EXPECT_EQ(filesDiff(taken(next.m.root(), "/volume1", root.tree()), before), "") << "after the next run";
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCutWhilePreparing, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
