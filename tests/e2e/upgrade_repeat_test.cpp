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
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using hvxsim::Patch;

constexpr const char *kPatchA = "/volume1/updA";
constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";
constexpr const char *kLog = "/var/log/kovaupdate.log";
constexpr const char *kLock = "/var/run/kovaupdate.lock";

// How the archive is staged: decompressed because the volume has room,
// decompressed by -x, or moved because the volume lacks that room.
enum class Mode { Room, X, Move };

// Patch A differs from B in every part: a smaller archive and a package of
// its own.
Patch patchA(hvxsim::Machine &m)
{
    hvxsim::UpdatePatchSpec s;
    s.archiveBytes = 1u << 20;
    Patch p = hvxsim::updatePatchFiles(m, s);
    p.file("packages/OnlyInA.spk", hvxsim::sampleBytes(4096, 77), false);
    hvxsim::sealUpdatePatch(p);
    return p;
}

// Leaves about 6 MiB free on the volume: room to move the archive, not to
// decompress it with 10 MiB to spare.
void leaveLittleRoom(UpdateNas &nas)
{
    auto r = nas.m.sh("n=$(( $(stat -f -c '%a * %S' /volume1) / 1048576 - 6 )); "
                      "dd if=/dev/zero of=/volume1/.filler bs=1M count=$n 2>/dev/null");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
}

hvxsim::RunResult runIn(UpdateNas &nas, Mode mode, const std::string &program = "", const std::string &at = "")
{
    if (mode == Mode::Move) leaveLittleRoom(nas);
    hvxsim::Command c = nas.command(mode == Mode::X ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
    if (!program.empty()) c.program = program;
    if (!at.empty()) {
        nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
        c.preload.push_back(kStagepointLib);
        c.env.push_back("HVX_SIM_AT=" + at);
    }
    hvxsim::RunResult r = nas.m.run(c);
    // The filler is this run's condition only: the next patch must fit.
    if (nas.m.root().exists("/volume1/.filler")) nas.m.root().remove("/volume1/.filler");
    return r;
}

// The payload's checksum file verifies against the staged archive.
void expectChecksumVerifies(UpdateNas &nas)
{
    hvxtest::installDriver(nas.m);
    EXPECT_EQ(hvxtest::drive(nas.m, {"bootverify", "/volume1"}), std::vector<std::string>{"bootverify=0"});
}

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

const FailCase kFailures[] = {
    {"Verification", 21, kNoZImage, shipChangedZImage},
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
    if (c.name == std::string("Verification"))
        p.checksumText(p.checksumFile() + hvxsim::checksumLine("zImage", hvxsim::updateImages().at("zImage")) + "\n");
    nas.install(p);
    if (c.prepare) c.prepare(nas);
    // Left by a run whatever its end: the state files, the log, the run lock.
    const Files before = without(endState(nas), {"/tmp/", kLog, kLock});
    const std::string archive = nas.m.root().read(std::string(kPatchDir) + "/hda1.tgz");
    hvxsim::RunResult r = runIn(nas, c.mode, "", c.at);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), c.code) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(filesDiff(without(endState(nas), {"/tmp/", kLog, kLock}), before), "");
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

// A tool of the machine replaced by a script that kills the run's whole
// process group the first time the condition holds, after doing `first`;
// later calls are the tool itself.
void killingTool(UpdateNas &nas, const std::string &tool, const std::string &real, const std::string &when,
                 const std::string &first)
{
    std::string script = "#!/bin/sh\n"
                         "if [ ! -e /root/killed ] && " + when + "; then\n" + first +
                         "\n    : > /root/killed\n    kill -KILL 0\nfi\nexec " + real + " \"$@\"\n";
    nas.m.root().write("/root/killing.sh", script, 0755);
    nas.m.bind("/root/killing.sh", tool);
}

struct KillCase {
    const char *name;
    Mode mode;
    std::string tool;
    std::string when;
    std::string first;
    bool earlier = false;  // after a good run of patch A
};
void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

const KillCase kKills[] = {
    {"DuringTheMovedArchivesChecksum", Mode::Move, "/usr/bin/cksum", "true", ""},
    {"DuringTheDecompression", Mode::Room, "/usr/bin/xz", "[ \"$1\" = -cd ]", "    /root/real -cd \"$2\" | head -c 65536"},
    {"AfterMovingTheArchive", Mode::Move, "/usr/bin/mv", "[ \"${2##*/}\" = hda1.tgz ]", "    /root/real \"$@\""},
    {"AfterMovingTheArchiveAfterAGoodRun", Mode::Move, "/usr/bin/mv", "[ \"${2##*/}\" = hda1.tgz ]",
     "    /root/real \"$@\"", true},
    {"AfterMovingThePackages", Mode::Room, "/usr/bin/mv", "[ \"${2##*/}\" = packages ]", "    /root/real \"$@\""},
    {"AfterMovingTheIndexDatabase", Mode::Move, "/usr/bin/mv", "[ \"${2##*/}\" = indexdb.txz ]",
     "    /root/real \"$@\""},
    {"AfterMovingTheHardwarePack", Mode::Room, "/usr/bin/mv", "[ \"${2##*/}\" = kovahdpack_img.txz ]",
     "    /root/real \"$@\""},
};

class KilledWhileStaging : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledWhileStaging, RunAgainEndsAsOneCleanRun)
{
    const KillCase &c = GetParam();
    UpdateNas nas;
    if (c.earlier) {
        nas.install(patchA(nas.m), kPatchA);
        ASSERT_EQ(runIn(nas, Mode::Move).exitCode(), 0);
    }
    nas.install(hvxsim::updatePatch(nas.m));
    const std::string program = nas.program;
    if (c.tool == "/usr/bin/cksum")
        nas.m.installProgram(hvxsim::builtFile("sim/standins/cksum/cksum"), "/root/real");
    else
        ASSERT_EQ(nas.m.sh("cp " + c.tool + " /root/real").exitCode(), 0);
    killingTool(nas, c.tool, "/root/real", c.when, c.first);
    hvxsim::RunResult first = runIn(nas, c.mode, program);
    ASSERT_TRUE(first.signaled()) << "ended with " << first.exitCode() << testing::PrintToString(nas.m.logMessages());
    // Lazily: the killed script's shell may not have closed it yet.
    nas.m.unmount(c.tool, true);
    hvxsim::RunResult second = runIn(nas, c.mode, program);
    ASSERT_TRUE(second.exited());
    EXPECT_EQ(second.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(filesDiff(without(endState(nas), {kPatchA, kLog}), without(cleanRun(c.mode), {kLog})), "");
    expectChecksumVerifies(nas);
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Table, KilledWhileStaging, ::testing::ValuesIn(kKills),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
