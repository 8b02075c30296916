// A power cut at each step of the post-action and around the end of a run:
// the disks as the cut leaves them (the data volume on an ext4 image, the
// installed root kept mounted as "/" is on a NAS) are given to a fresh
// machine, whose next run settles what it finds. That machine then holds
// the earlier payload and recovery patch whole, or the new ones whole; after
// exit 0 always the new ones.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "end_state.h"
#include "eventually.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using namespace std::chrono_literals;

constexpr const char *kPatchA = "/volume1/updA";
constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";
constexpr const char *kHold = "/tmp/.stagepoint.hold";

// Patch A: another archive and a package of its own.
hvxsim::Patch patchA(hvxsim::Machine &m)
{
    hvxsim::UpdatePatchSpec s;
    s.archiveBytes = 1u << 20;
    hvxsim::Patch p = hvxsim::updatePatchFiles(m, s);
    p.file("packages/OnlyInA.spk", hvxsim::sampleBytes(4096, 77), false);
    hvxsim::sealUpdatePatch(p);
    return p;
}

// What the next start takes: the payload's names and its record on the
// volume, the recovery patch on the installed root.
Files payload(UpdateNas &nas)
{
    hvxsim::Machine::Mounted root = nas.m.inspect("/dev/sda1", "ext4");
    Files out;
    for (const auto &n : kPayload) collect(nas.m.root(), n, n, out);
    collect(nas.m.root(), "/volume1/kovap@yload/record", "/volume1/kovap@yload/record", out);
    collect(root.tree(), "/.kova/patch", "root:/.kova/patch", out);
    return out;
}

// Leaves about 6 MiB free on the volume: room to move the archive, not to
// decompress it with 10 MiB to spare.
void leaveLittleRoom(UpdateNas &nas) { leaveVolumeRoom(nas.m, 6); }

struct Point {
    std::string name;
    std::string at;  // the stage point held while the disks are copied; empty: after the run's exit
    int secondsAfterExit = 0;
};

struct Case {
    Point point;
    bool decompress;
    bool earlier;  // an earlier run's payload and recovery patch on the disks
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.point.name; }

class PowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCut, NextRunFindsTheEarlierOrTheNewWhole)
{
    const Case &c = GetParam();
    UpdateNas nas(hvxsim::Options{.volumesOnImages = true});
    nas.m.keepMounted("/dev/sda1");
    std::vector<std::string> args;
    if (c.decompress) args.push_back("-x");
    if (c.earlier) {
        nas.install(patchA(nas.m), kPatchA);
        leaveLittleRoom(nas);
        ASSERT_EQ(nas.run({}).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        nas.m.root().remove("/volume1/.filler");
    }
    nas.install(hvxsim::updatePatch(nas.m));
    if (!c.decompress) leaveLittleRoom(nas);
    const Files before = payload(nas);

    hvxsim::Command cmd = nas.command(args);
    if (!c.point.at.empty()) {
        nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
        cmd.preload.push_back(kStagepointLib);
        cmd.env.push_back("HVX_SIM_AT=" + c.point.at + "=hold:" + kHold);
    }
    hvxsim::Process run = nas.m.start(cmd);
    if (!c.point.at.empty()) {
        ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists(kHold) || !run.running(); }, 120s));
        ASSERT_TRUE(nas.m.root().exists(kHold)) << "the run ended before " << c.point.at;
    }
    hvxsim::RunResult r;
    if (c.point.at.empty()) {
        r = run.wait();
        std::this_thread::sleep_for(std::chrono::seconds(c.point.secondsAfterExit));
    }
    // The disks at this instant, on a machine of their own.
    UpdateNas next;
    {
        hvxsim::Machine::Mounted volume = nas.m.powerCut("/volume1");
        hvxsim::Machine::Mounted root = nas.m.powerCut("/dev/sda1");
        for (const auto &name : next.m.root().list("/volume1")) next.m.root().remove("/volume1/" + name);
        transplant(volume.tree(), "/", next.m.root(), "/volume1");
        hvxsim::Machine::Mounted nextRoot = next.m.inspect("/dev/sda1", "ext4");
        nextRoot.tree().remove("/.kova");
        transplant(root.tree(), "/.kova", nextRoot.tree(), "/.kova");
    }
    if (!c.point.at.empty()) {
        nas.m.root().remove(kHold);
        r = run.wait();
    }
    ASSERT_TRUE(r.exited());
    ASSERT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    const Files after = payload(nas);

    // The next run settles what the cut left; a small update stages nothing.
    hvxsim::Command settle = next.command({"-r", "/volume1"});
    settle.program = std::string(kPatchDir) + "/updater";
    hvxsim::RunResult s = next.m.run(settle);
    ASSERT_TRUE(s.exited());
    EXPECT_EQ(s.exitCode(), 0) << testing::PrintToString(next.m.logMessages());
    const Files found = payload(next);
    if (c.point.at.empty()) {
        EXPECT_EQ(filesDiff(found, after), "") << "after exit 0";
    } else {
        EXPECT_TRUE(filesDiff(found, before).empty() || filesDiff(found, after).empty())
            << "neither the earlier:" << filesDiff(found, before) << "\nnor the new:" << filesDiff(found, after);
    }
}

std::vector<Case> cases()
{
    const Point points[] = {
        {"AtC0", "C:0:#1"},
        {"AtC70", "C:70:#1"},
        {"AtC100", "C:100:#1"},
        {"AtFirstR0", "R:0:#1"},
        {"AtSecondR0", "R:0:#2"},
        {"AtExit", ""},
        {"JustAfterExit", "", 6},
    };
    std::vector<Case> out;
    for (bool earlier : {true, false})
        for (bool decompress : {false, true})
            for (Point p : points) {
                p.name = std::string(decompress ? "Decompressed" : "Moved") + (earlier ? "AfterAnEarlier" : "") + "_" +
                         p.name;
                out.push_back({p, decompress, earlier});
            }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCut, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.point.name; });

}  // namespace
