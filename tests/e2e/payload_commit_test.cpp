// One commit for the payload and the recovery patch: a run stopped between
// the payload's commit (the one point at which it succeeded) and the
// recovery patch's. Whatever runs next (a small update, a group update, a
// failing run), or whatever the disks hold after a power cut at that instant,
// the machine ends with the new payload and the new recovery patch together,
// as if the run had reached its end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "eventually.h"
#include "payload_runs.h"

namespace {

using namespace payloadtest;
using namespace std::chrono_literals;

// The payload's commit: the first rename of a record in progress to the
// committed one in the run; the recovery patch's is the second.
constexpr const char *kPayloadCommitted = "rename:record:#1";

enum class Then { Small, Group, Failing };

hvxsim::RunResult runNext(UpdateNas &nas, Then then)
{
    const std::string program = std::string(kPatchOther) + "/updater";
    switch (then) {
    case Then::Small:
        nas.m.installPatch(patchA(nas.m), kPatchOther);
        return runIn(nas, Mode::Room, program, "", {"-r", "/volume1"});
    case Then::Group:
        nas.m.installPatch(patchA(nas.m), kPatchOther);
        return runIn(nas, Mode::Room, program, "", {"-g"});
    case Then::Failing:
        nas.m.installPatch(failingPatch(nas.m), kPatchOther);
        return runIn(nas, Mode::X, program);
    }
    return {};
}

struct Case {
    const char *name;
    Then then;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class KilledBetweenTheCommits : public ::testing::TestWithParam<Case> {};

TEST_P(KilledBetweenTheCommits, NextRunFindsTheNewPayloadWithItsRecoveryPatch)
{
    const Case &c = GetParam();
    // The same machine where the run reached its end.
    static std::map<Then, std::pair<int, Files>> references;
    if (!references.count(c.then)) {
        UpdateNas ref;
        stageA(ref);
        ref.install(hvxsim::updatePatch(ref.m));
        EXPECT_EQ(runIn(ref, Mode::Move).exitCode(), 0);
        hvxsim::RunResult r = runNext(ref, c.then);
        references[c.then] = {r.exitCode(), compared(ref)};
    }
    UpdateNas nas;
    stageA(nas);
    nas.install(hvxsim::updatePatch(nas.m));
    hvxsim::RunResult first = runIn(nas, Mode::Move, "", std::string(kPayloadCommitted) + "=kill");
    ASSERT_TRUE(first.signaled()) << "ended with " << first.exitCode();
    hvxsim::RunResult next = runNext(nas, c.then);
    ASSERT_TRUE(next.exited());
    EXPECT_EQ(next.exitCode(), references[c.then].first) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(filesDiff(compared(nas), references[c.then].second), "");
    expectChecksumVerifies(nas);
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Table, KilledBetweenTheCommits,
                         ::testing::Values(Case{"ThenSmall", Then::Small}, Case{"ThenGroup", Then::Group},
                                           Case{"ThenFailing", Then::Failing}),
                         [](const auto &info) { return std::string(info.param.name); });

// A power cut at that instant: the disks hold the payload committed and the
// recovery patch's record still in progress, each file system as far as it
// got. The next run settles both forward.
class PowerCutBetweenTheCommits : public ::testing::TestWithParam<Mode> {};

TEST_P(PowerCutBetweenTheCommits, NextRunFinishesBoth)
{
    const Mode mode = GetParam();
    UpdateNas nas(hvxsim::Options{.volumesOnImages = true});
    nas.m.keepMounted("/dev/sda1");
    stageA(nas);
    nas.install(hvxsim::updatePatch(nas.m));
    if (mode == Mode::Move) leaveLittleRoom(nas);
    hvxsim::Command cmd = commandIn(nas, mode, "");
    stagePoint(nas, cmd, std::string(kPayloadCommitted) + "=hold:" + kHold);
    hvxsim::Process run = nas.m.start(cmd);
    ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists(kHold) || !run.running(); }, 120s));
    ASSERT_TRUE(nas.m.root().exists(kHold)) << "the run ended before its commit";
    // The run holds right after the commit's rename, before its fsync of the
    // directory: made here, or whether the commit is on the disk at the cut
    // would depend on the kernel's writeback (and on a sync by any other test).
    ASSERT_EQ(nas.m.sh("sync -f /volume1").exitCode(), 0);
    UpdateNas next;
    Files cut;
    {
        hvxsim::Machine::Mounted volume = nas.m.powerCut("/volume1");
        hvxsim::Machine::Mounted root = nas.m.powerCut("/dev/sda1");
        cut = taken(volume.tree(), "", root.tree());
        for (const auto &name : next.m.root().list("/volume1")) next.m.root().remove("/volume1/" + name);
        transplant(volume.tree(), "/", next.m.root(), "/volume1");
        hvxsim::Machine::Mounted nextRoot = next.m.inspect("/dev/sda1", "ext4");
        nextRoot.tree().remove("/.kova");
        transplant(root.tree(), "/.kova", nextRoot.tree(), "/.kova");
    }
    nas.m.root().remove(kHold);
    hvxsim::RunResult r = run.wait();
    ASSERT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    const Files after = [&] {
        hvxsim::Machine::Mounted root = nas.m.inspect("/dev/sda1", "ext4");
        return taken(nas.m.root(), "/volume1", root.tree());
    }();
    // Until the next run settles, the names already hold the new payload
    // (published before the commit) with the recovery patch it came with.
    EXPECT_EQ(filesDiff(cut, after), "");
    hvxsim::Command settle = next.command({"-r", "/volume1"});
    settle.program = std::string(kPatchDir) + "/updater";
    hvxsim::RunResult s = next.m.run(settle);
    ASSERT_TRUE(s.exited());
    EXPECT_EQ(s.exitCode(), 0) << testing::PrintToString(next.m.logMessages());
    hvxsim::Machine::Mounted root = next.m.inspect("/dev/sda1", "ext4");
    EXPECT_EQ(filesDiff(taken(next.m.root(), "/volume1", root.tree()), after), "");
    EXPECT_FALSE(root.tree().exists("/.kova/p@tch")) << "the recovery patch's record left unsettled";
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCutBetweenTheCommits, ::testing::Values(Mode::Move, Mode::X),
                         [](const auto &info) { return std::string(info.param == Mode::Move ? "Moved" : "Decompressed"); });

}  // namespace
