// Runs one after another on the sample NAS: what the staged payload and the
// recovery patch hold afterwards, compared entry by entry with one clean run
// (after a success) or with the state before the run (after a failure), and
// a run killed inside each staging step, then run again.
#include <signal.h>

#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "driver_run.h"
#include "end_state.h"
#include "payload_runs.h"
#include "shared_reference.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace payloadtest;

constexpr const char *kLock = "/var/run/kovaupdate.lock";

// One clean run of patch B in the mode: the end state to compare with,
// made once per mode.
Files cleanRun(Mode mode)
{
    static std::map<Mode, Files> made;
    if (made.count(mode)) return made[mode];
    UpdateNas nas;
    nas.install(hvxsim::updatePatch(nas.m));
    hvxsim::RunResult r = runIn(nas, mode);
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    return made[mode] = endState(nas);
}

struct SequenceCase {
    const char *name;
    Mode first, second;
    bool samePatch;
};
void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.name; }

const SequenceCase kSequences[] = {
    {"DecompressedThenMoved", Mode::Room, Mode::Move, false},
    {"MovedThenDecompressed", Mode::Move, Mode::Room, false},
    {"XThenMoved", Mode::X, Mode::Move, false},
    {"MovedThenX", Mode::Move, Mode::X, false},
    {"SamePatchTwiceMoved", Mode::Move, Mode::Move, true},
    {"SamePatchTwiceDecompressed", Mode::Room, Mode::Room, true},
};

class SecondSuccess : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SecondSuccess, LeavesExactlyItsOwn)
{
    const SequenceCase &c = GetParam();
    UpdateNas nas;
    nas.install(hvxsim::updatePatch(nas.m));
    std::string programB = nas.program;
    if (!c.samePatch) {
        nas.install(patchA(nas.m), kPatchA);
        ASSERT_EQ(runIn(nas, c.first).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    } else {
        ASSERT_EQ(runIn(nas, c.first, programB).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    }
    hvxsim::RunResult r = runIn(nas, c.second, programB);
    ASSERT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    // Patch A's directory is not on the clean machine; the update log holds
    // both runs.
    EXPECT_EQ(filesDiff(without(endState(nas), {kPatchA, kLog}), without(cleanRun(c.second), {kLog})), "");
    expectChecksumVerifies(nas);
}

INSTANTIATE_TEST_SUITE_P(Sequence, SecondSuccess, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

// Patch A succeeds, then B from another directory, then A again: A's parts
// left its directory with its first run and went with B's success, so A
// stages nothing now and B's payload is not taken for A's. Then a patch
// without packages after one with them: the earlier packages go.
TEST(SecondSuccess, WhatAnEarlierPatchLeftIsNeverTakenForThisOnes)
{
    UpdateNas nas;
    nas.install(patchA(nas.m), kPatchA);
    const std::string programA = nas.program;
    ASSERT_EQ(runIn(nas, Mode::Move).exitCode(), 0);
    nas.install(hvxsim::updatePatch(nas.m));
    ASSERT_EQ(runIn(nas, Mode::Move).exitCode(), 0);
    ASSERT_EQ(runIn(nas, Mode::Move, programA).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(nas.payloadLeft(), std::vector<std::string>{});

    hvxsim::UpdatePatchSpec noParts;
    noParts.packages = false;
    const Patch c = hvxsim::updatePatch(nas.m, noParts);
    nas.install(patchA(nas.m), kPatchA);
    ASSERT_EQ(runIn(nas, Mode::Move, programA).exitCode(), 0);
    nas.install(c);
    ASSERT_EQ(runIn(nas, Mode::Move).exitCode(), 0);
    EXPECT_EQ(nas.payloadLeft(), (std::vector<std::string>{"/volume1/KovaUpgrade.tar.gz", "/volume1/checksum.kova"}));
    expectChecksumVerifies(nas);
}

// A volume that is not there is never made: the payload would land on the
// file system that holds its parent. The image backup fails first (15); a
// patch without flash update fails its staging (26).
TEST(FailedRun, MissingVolumeIsNeverMade)
{
    for (bool noFlash : {false, true}) {
        SCOPED_TRACE(noFlash ? "no flash update" : "with the flash update");
        UpdateNas nas;
        Patch p = hvxsim::updatePatchFiles(nas.m);
        if (noFlash) p.file("noflashupdate", "", false);
        hvxsim::sealUpdatePatch(p);
        nas.install(p);
        const Files before = without(endState(nas), {"/tmp/", kLog, kLock, "kovaboot", kBackup});
        hvxsim::Command cmd = nas.command({"-v", "/volume2"});
        hvxsim::RunResult r = nas.m.run(cmd);
        ASSERT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode(), noFlash ? 26 : 15) << testing::PrintToString(nas.m.logMessages());
        EXPECT_FALSE(nas.m.root().exists("/volume2"));
        EXPECT_EQ(filesDiff(without(endState(nas), {"/tmp/", kLog, kLock, "kovaboot", kBackup}), before), "");
        nas.expectReleased();
    }
}

void shipChangedZImage(Patch &p)
{
    std::string changed = hvxsim::updateImages().at("zImage");
    changed[changed.size() / 3] ^= 0x20;
    p.file("zImage", changed, false);
}

struct FailCase {
    const char *name;
    int code;
    hvxsim::UpdatePatchSpec want;
    std::function<void(Patch &)> patch;
    std::function<void(UpdateNas &)> prepare = {};  // after the first run
    Mode mode = Mode::Room;
    std::string at = {};                         // a stage point of the failing run
    std::string faults = {};                     // HVX_SIM_FAULTS of the failing run
    std::vector<std::string> left = {};          // what stays new: the run could not undo it
};

const hvxsim::UpdatePatchSpec kNoZImage = [] {
    hvxsim::UpdatePatchSpec s;
    s.leaveOut = {"zImage"};
    return s;
}();
const hvxsim::UpdatePatchSpec kNoArchive = [] {
    hvxsim::UpdatePatchSpec s;
    s.archive = false;
    return s;
}();
void corrupt(Patch &p) { p.file("hda1.tgz", "this is no xz archive", false); }

// A BIOS image an earlier upgrade staged for flashing, with its marker.
void stageEarlierBios(UpdateNas &nas)
{
    nas.m.inspect("/dev/kovaboot2").tree().write("/bios.ROM", "earlier image");
    nas.m.root().write("/var/.updater_enable_rcpower", "");
}

const FailCase kFailures[] = {
    {"Verification", 21, kNoZImage, shipChangedZImage},
    // The rollback undoes only this run's BIOS staging: it never began.
    {"VerificationWithAnEarlierBiosStaged", 21, kNoZImage, shipChangedZImage, stageEarlierBios},
    {"CorruptArchive", 26, kNoArchive, corrupt, {}, Mode::X},
    {"FullVolume", 26, {}, {}, {}, Mode::Room, "C:0:#1=fill:/volume1"},
    // Moved, then no room for its checksum file: the archive goes back.
    {"FullVolumeMoved", 26, {}, {}, {}, Mode::Move, "C:0:#1=fill:/volume1"},
    {"DualHeadMigrationFailure", 61, {}, [](Patch &p) { p.file("notes.txt", "no line for me", false); },
     [](UpdateNas &nas) {
         hvxsim::SystemSpec sys;
         sys.defaultsInfo = {{"support_dual_head", "yes"}};
         nas.m.installSystem(sys);
     }},
    {"NoFlashUpdatePatchFailingInStaging", 26, kNoArchive,
     [](Patch &p) {
         p.file("noflashupdate", "", false);
         corrupt(p);
     },
     {}, Mode::X},
    // The rollback cannot mount the second boot partition: its new images,
    // their backup and the record of the flash update stay (the next run
    // that mounts the partition puts them back), but the payload and the
    // recovery patch are put back all the same.
    {"CorruptArchiveRollbackUnmounted", 26, kNoArchive, corrupt, {}, Mode::X, {}, "mount-after=C:0",
     {"kovaboot2:", kBackup, "/var/.updater_kovaboot2.flash"}},
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class FailedRun : public ::testing::TestWithParam<std::tuple<FailCase, bool>> {};

TEST_P(FailedRun, LeavesWhatItFound)
{
    const FailCase &c = std::get<0>(GetParam());
    const bool earlier = std::get<1>(GetParam());
    UpdateNas nas;
    if (earlier) {
        nas.install(patchA(nas.m), kPatchA);
        ASSERT_EQ(runIn(nas, Mode::Move).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    }
    Patch p = hvxsim::updatePatchFiles(nas.m, c.want);
    if (c.patch) c.patch(p);
    hvxsim::sealUpdatePatch(p);
    if (c.name == std::string("Verification") || c.name == std::string("VerificationWithAnEarlierBiosStaged"))
        p.checksumText(p.checksumFile() + hvxsim::checksumLine("zImage", hvxsim::updateImages().at("zImage")) + "\n");
    nas.install(p);
    if (c.prepare) c.prepare(nas);
    // Left by a run whatever its end: the state files, the log, the run lock.
    auto compared = [&] {
        Files f = without(endState(nas), {"/tmp/", kLog, kLock});
        for (const auto &prefix : c.left) f = without(f, {prefix});
        return f;
    };
    const Files before = compared();
    const std::string archive = nas.m.root().read(std::string(kPatchDir) + "/hda1.tgz");
    hvxsim::RunResult r = runIn(nas, c.mode, "", c.at, {}, c.faults);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), c.code) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(filesDiff(compared(), before), "");
    if (!c.left.empty()) {
        EXPECT_TRUE(nas.logged("fail to rollback flash (mount)"));
    }
    // The archive is back in the patch whichever way it went.
    EXPECT_EQ(nas.m.root().read(std::string(kPatchDir) + "/hda1.tgz"), archive);
    if (earlier) expectChecksumVerifies(nas);
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Table, FailedRun, ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "AfterAGoodRun" : "Alone");
                         });

// A tool of the machine replaced by a script that kills the run (every
// updater process, and its own process group, in which the tools the run
// starts through the shell are) the first time the condition holds, after
// doing `first`; later calls are the tool itself.
void killingTool(UpdateNas &nas, const std::string &tool, const std::string &real, const std::string &when,
                 const std::string &first)
{
    std::string script = "#!/bin/sh\n"
                         "if [ ! -e /root/killed ] && " + when + "; then\n" + first +
                         "\n    : > /root/killed\n    pkill -KILL -x updater\n    kill -KILL 0\nfi\nexec " + real + " \"$@\"\n";
    nas.m.root().write("/root/killing.sh", script, 0755);
    nas.m.bind("/root/killing.sh", tool);
}

// How the first run is stopped: at a stage point (a progress line or a
// rename, see the stage point's stand-in), or by a tool that kills it.
struct Kill {
    std::string at;                                // HVX_SIM_AT's text up to "=kill"
    std::string tool = {}, when = {}, first = {};  // killingTool's arguments
    bool committed = false;                        // after the run committed its payload
};

// What follows the killed run of patch B from kPatchDir: B again; B again
// after another user planted entries at payload names; patch C from the same
// directory (B's files removed, C unpacked there) or from another directory,
// run as ordinary, small (-r) or group (-g) update; a run of patch F whose
// archive is corrupt (-x), which fails with 26.
enum class Then { SamePatch, SamePatchPlanted, OtherPatchSameDir, OtherPatchOtherDir, Small, Group, Failing };

struct KillCase {
    const char *name;
    Mode mode;
    Kill kill;
    Then then;
    bool earlier = true;  // after a good run of patch A
};
void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }


// The patch that follows, in its directory, and how it is run.
struct Next {
    Patch patch;
    std::string dir;
    std::vector<std::string> args;
};

Next nextRun(hvxsim::Machine &m, Then then, const Patch &b)
{
    switch (then) {
    case Then::SamePatch:
    case Then::SamePatchPlanted: return {b, kPatchDir, {}};
    // Without the parts B moves after its archive: what B moved out must not
    // become C's.
    case Then::OtherPatchSameDir: {
        hvxsim::UpdatePatchSpec noParts;
        noParts.packages = false;
        return {hvxsim::updatePatch(m, noParts), kPatchDir, {}};
    }
    case Then::OtherPatchOtherDir: return {patchA(m), kPatchOther, {}};
    case Then::Small: return {patchA(m), kPatchOther, {"-r", "/volume1"}};
    case Then::Group: return {patchA(m), kPatchOther, {"-g"}};
    case Then::Failing: {
        Patch f = hvxsim::updatePatchFiles(m, kNoArchive);
        corrupt(f);
        hvxsim::sealUpdatePatch(f);
        return {f, kPatchOther, {"-x"}};
    }
    }
    return {b, kPatchDir, {}};
}

hvxsim::RunResult runNext(UpdateNas &nas, Mode mode, const Next &n)
{
    const std::string program = n.dir + "/updater";
    if (n.args.empty()) return runIn(nas, mode, program);
    hvxsim::Command c = nas.command(n.args);
    c.program = program;
    return nas.m.run(c);
}

// The machine before the killed run: patch A staged by a good run or not.
void history(UpdateNas &nas, bool earlier)
{
    if (!earlier) return;
    nas.install(patchA(nas.m), kPatchA);
    ASSERT_EQ(runIn(nas, Mode::Move).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
}

// Another user (uid 1000) puts entries at payload names that are free, on
// a volume that everyone may write (with the sticky bit).
void plant(UpdateNas &nas)
{
    ASSERT_EQ(nas.m.sh("chmod 1777 /volume1").exitCode(), 0);
    nas.m.sh("setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "
             "'echo planted > /volume1/checksum.kova; mkdir -p /volume1/KovaUpgradePackages/inside'");
}

// The same history and patches on a fresh machine where B never ran, or,
// when it was killed after its commit, where B ran to its end: then only
// what follows it.
Outcome reference(const KillCase &c)
{
    UpdateNas nas;
    history(nas, c.earlier);
    const Patch b = hvxsim::updatePatch(nas.m);
    nas.install(b);
    if (c.kill.committed) {
        EXPECT_EQ(runIn(nas, c.mode, nas.program).exitCode(), 0);
    }
    if (c.then == Then::OtherPatchSameDir) {
        EXPECT_EQ(nas.m.sh(std::string("rm -rf ") + kPatchDir + "/*").exitCode(), 0);
    }
    if (c.then == Then::SamePatchPlanted) plant(nas);
    Next n = nextRun(nas.m, c.then, b);
    if (c.then != Then::SamePatch && c.then != Then::SamePatchPlanted) nas.m.installPatch(n.patch, n.dir);
    hvxsim::RunResult r = runNext(nas, c.mode, n);
    EXPECT_TRUE(r.exited());
    return {r.exitCode(), compared(nas)};
}

// What reference() depends on: rows that agree here share their reference.
std::string referenceKey(const KillCase &c)
{
    const char *modes[] = {"Room", "X", "Move"};
    return std::string("KilledWhileStaging-") + modes[static_cast<int>(c.mode)] + (c.earlier ? "-earlier" : "-alone") +
           (c.kill.committed ? "-committed" : "-uncommitted") + "-then" + std::to_string(static_cast<int>(c.then));
}

class KilledWhileStaging : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledWhileStaging, NextRunEndsAsIfItHadNeverRun)
{
    const KillCase &c = GetParam();
    // The reference first when this row is the one to compute it: the rows
    // that share it take it meanwhile, or wait for it at the end.
    SharedReference shared(referenceKey(c));
    if (shared.claimed()) {
        const bool failedBefore = HasFailure();
        Outcome o = reference(c);
        shared.store(o, HasFailure() && !failedBefore);
    }
    UpdateNas nas;
    history(nas, c.earlier);
    const Patch b = hvxsim::updatePatch(nas.m);
    nas.install(b);
    hvxsim::RunResult first;
    if (c.kill.tool.empty()) {
        first = runIn(nas, c.mode, nas.program, c.kill.at + "=kill");
    } else {
        if (c.kill.tool == "/usr/bin/cksum")
            nas.m.installProgram(hvxsim::builtFile("sim/standins/cksum/cksum"), "/root/real");
        else
            ASSERT_EQ(nas.m.sh("cp " + c.kill.tool + " /root/real").exitCode(), 0);
        killingTool(nas, c.kill.tool, "/root/real", c.kill.when, c.kill.first);
        first = runIn(nas, c.mode, nas.program);
        // Lazily: the killed script's shell may not have closed it yet.
        nas.m.unmount(c.kill.tool, true);
    }
    ASSERT_TRUE(first.signaled()) << "ended with " << first.exitCode() << testing::PrintToString(nas.m.logMessages());

    if (c.then == Then::SamePatchPlanted) plant(nas);
    if (c.then == Then::OtherPatchSameDir) {
        ASSERT_EQ(nas.m.sh(std::string("rm -rf ") + kPatchDir + "/*").exitCode(), 0);
    }
    Next n = nextRun(nas.m, c.then, b);
    if (c.then != Then::SamePatch && c.then != Then::SamePatchPlanted) nas.m.installPatch(n.patch, n.dir);
    hvxsim::RunResult second = runNext(nas, c.mode, n);
    ASSERT_TRUE(second.exited());

    const Outcome want = shared.get([&] { return reference(c); });
    EXPECT_EQ(second.exitCode(), want.code) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(filesDiff(compared(nas), want.end), "");
    if (c.then != Then::Failing || c.earlier) expectChecksumVerifies(nas);
    nas.expectReleased();
}

const Kill kCksum = {"", "/usr/bin/cksum", "true", ""};
const Kill kXz = {"", "/usr/bin/xz", "[ \"$1\" = -cd ]", "    /root/real -cd \"$2\" | head -c 65536"};
// Inside the removal of what was set aside, after the run committed: "old/"
// moved out of the way for its removal (the recovery patch's is the first).
const Kill kDrop = {"rename:.old.#2", "", "", "", true};
const Kill kCommitted = {"R:0:#1", "", "", "", true};
// The records of a run, in order: the recovery patch's start (1) and its
// copy (2), the payload's start with what it sets aside (3), its archive
// (4) and the archive's checksum file (5), the packages (6), index database (7) and
// hardware pack (8), each written as the record in progress; then the
// payload's commit (9) and the recovery patch's (10), each the rename of
// its record in progress to the committed one.
Kill record(int n)
{
    const std::string point = n <= 8 ? "rename:record.run:#" + std::to_string(n) : "rename:record:#" + std::to_string(n - 8);
    return {point, "", "", "", n >= 9};
}
const KillCase kKills[] = {
    {"Move_Record1", Mode::Move, record(1), Then::SamePatch},
    {"Move_Record2", Mode::Move, record(2), Then::SamePatch},
    {"Move_Record3", Mode::Move, record(3), Then::SamePatch},
    {"Move_Record4", Mode::Move, record(4), Then::SamePatch},
    {"Move_Record5", Mode::Move, record(5), Then::SamePatch},
    {"Move_Record6", Mode::Move, record(6), Then::SamePatch},
    {"Move_Record7", Mode::Move, record(7), Then::SamePatch},
    {"Move_Record8", Mode::Move, record(8), Then::SamePatch},
    {"Move_Record9", Mode::Move, record(9), Then::SamePatch},
    {"Move_Record10", Mode::Move, record(10), Then::SamePatch},
    {"Move_ArchiveStaged", Mode::Move, {"C:70:#1"}, Then::SamePatch},
    {"Move_Committed", Mode::Move, kCommitted, Then::SamePatch},
    {"Move_DuringTheChecksum", Mode::Move, kCksum, Then::SamePatch},
    {"Move_DuringTheDrop", Mode::Move, kDrop, Then::SamePatch},
    // In the publication, name by name: the archive and its checksum file
    // new at their names, the earlier packages just set aside and the new
    // ones not yet in; the earlier recovery patch just set aside.
    {"Move_InThePublication", Mode::Move, {"rename:KovaUpgradePackages:#2"}, Then::SamePatch},
    {"Move_InThePublication_ThenFailing", Mode::Move, {"rename:KovaUpgradePackages:#2"}, Then::Failing},
    {"Room_InThePublication", Mode::Room, {"rename:KovaUpgradePackages:#2"}, Then::SamePatch},
    {"Move_InTheRecoveryPublication", Mode::Move, {"rename:patch:#1"}, Then::SamePatch},
    {"Room_Record5", Mode::Room, record(5), Then::SamePatch},
    {"Room_DuringTheDecompression", Mode::Room, kXz, Then::SamePatch},
    {"Room_ArchiveStaged", Mode::Room, {"C:70:#1"}, Then::SamePatch},
    {"Room_Record6", Mode::Room, record(6), Then::SamePatch},
    {"Room_Record9", Mode::Room, record(9), Then::SamePatch},
    {"Room_Committed", Mode::Room, kCommitted, Then::SamePatch},
    {"Move_Record5_Alone", Mode::Move, record(5), Then::SamePatch, false},
    {"Room_DuringTheDecompression_Alone", Mode::Room, kXz, Then::SamePatch, false},
    {"Move_Committed_Alone", Mode::Move, kCommitted, Then::SamePatch, false},
    // Right after the set-aside, then a failing run: the earlier payload is back whole.
    {"SetAside_ThenFailing", Mode::Move, record(4), Then::Failing},
    // After the archive is moved, after the packages are moved, and once
    // committed, each followed by every other kind of run.
    {"ArchiveMoved_ThenPlanted", Mode::Move, record(6), Then::SamePatchPlanted},
    {"ArchiveMoved_ThenOtherPatchSameDir", Mode::Move, record(6), Then::OtherPatchSameDir},
    {"ArchiveMoved_ThenOtherPatchOtherDir", Mode::Move, record(6), Then::OtherPatchOtherDir},
    {"ArchiveMoved_ThenSmall", Mode::Move, record(6), Then::Small},
    {"ArchiveMoved_ThenGroup", Mode::Move, record(6), Then::Group},
    {"ArchiveMoved_ThenFailing", Mode::Move, record(6), Then::Failing},
    {"PackagesMoved_ThenPlanted", Mode::Move, record(7), Then::SamePatchPlanted},
    {"PackagesMoved_ThenOtherPatchSameDir", Mode::Move, record(7), Then::OtherPatchSameDir},
    {"PackagesMoved_ThenOtherPatchOtherDir", Mode::Move, record(7), Then::OtherPatchOtherDir},
    {"PackagesMoved_ThenSmall", Mode::Move, record(7), Then::Small},
    {"PackagesMoved_ThenGroup", Mode::Move, record(7), Then::Group},
    {"PackagesMoved_ThenFailing", Mode::Move, record(7), Then::Failing},
    {"Committed_ThenPlanted", Mode::Move, kCommitted, Then::SamePatchPlanted},
    {"Committed_ThenOtherPatchSameDir", Mode::Move, kCommitted, Then::OtherPatchSameDir},
    {"Committed_ThenOtherPatchOtherDir", Mode::Move, kCommitted, Then::OtherPatchOtherDir},
    {"Committed_ThenSmall", Mode::Move, kCommitted, Then::Small},
    {"Committed_ThenGroup", Mode::Move, kCommitted, Then::Group},
    {"Committed_ThenFailing", Mode::Move, kCommitted, Then::Failing},
};

INSTANTIATE_TEST_SUITE_P(Table, KilledWhileStaging, ::testing::ValuesIn(kKills),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
