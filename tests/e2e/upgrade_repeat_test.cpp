// Runs one after another on the sample NAS: what the staged payload and the
// recovery patch hold afterwards, compared entry by entry with one clean run
// (after a success) or with the state before the run (after a failure), and
// a run killed inside each staging step, then run again.
#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver_run.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using hvxsim::Patch;

constexpr const char *kPatchA = "/volume1/updA";
constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";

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
    if (nas.m.root().exists("/volume1/.filler")) nas.m.root().remove("/volume1/.filler");
    if (mode == Mode::Move) leaveLittleRoom(nas);
    hvxsim::Command c = nas.command(mode == Mode::X ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
    if (!program.empty()) c.program = program;
    if (!at.empty()) {
        nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
        c.preload.push_back(kStagepointLib);
        c.env.push_back("HVX_SIM_AT=" + at);
    }
    return nas.m.run(c);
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
    return made[mode] = nas.endState();
}

TEST(UpgradeRepeat, SecondSuccessLeavesExactlyItsOwn)
{
    struct Case {
        const char *name;
        Mode first, second;
        bool samePatch;
    } cases[] = {
        {"decompressed, then moved", Mode::Room, Mode::Move, false},
        {"moved, then decompressed", Mode::Move, Mode::Room, false},
        {"-x, then moved", Mode::X, Mode::Move, false},
        {"moved, then -x", Mode::Move, Mode::X, false},
        {"the same patch twice, moved", Mode::Move, Mode::Move, true},
        {"the same patch twice, decompressed", Mode::Room, Mode::Room, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateNas nas;
        nas.install(hvxsim::updatePatch(nas.m));
        std::string programB = nas.program;
        if (!c.samePatch) {
            nas.install(patchA(nas.m), kPatchA);
            ASSERT_EQ(runIn(nas, c.first).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        } else {
            ASSERT_EQ(runIn(nas, c.first, programB).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        }
        nas.m.clearSyslog();
        hvxsim::RunResult r = runIn(nas, c.second, programB);
        ASSERT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        EXPECT_EQ(filesDiff(nas.endState(), cleanRun(c.second)), "");
        expectChecksumVerifies(nas);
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
};

TEST(UpgradeRepeat, FailedRunLeavesWhatItFound)
{
    hvxsim::UpdatePatchSpec noZImage, noArchive;
    noZImage.leaveOut = {"zImage"};
    noArchive.archive = false;
    auto corrupt = [](Patch &p) { p.file("hda1.tgz", "this is no xz archive", false); };
    const FailCase cases[] = {
        {"verification", 21, noZImage, shipChangedZImage},
        {"corrupt archive", 26, noArchive, corrupt, {}, Mode::X},
        {"full volume", 26, {}, {}, {}, Mode::Room, "C:0:#1=fill:/volume1"},
        // Moved, then no room for its checksum file: the archive goes back.
        {"full volume, moved", 26, {}, {}, {}, Mode::Move, "C:0:#1=fill:/volume1"},
        {"dual-head migration failure", 61, {}, [](Patch &p) { p.file("notes.txt", "no line for me", false); },
         [](UpdateNas &nas) {
             hvxsim::SystemSpec sys;
             sys.defaultsInfo = {{"support_dual_head", "yes"}};
             nas.m.installSystem(sys);
         }},
        {"noflashupdate patch failing in staging", 26, noArchive,
         [&](Patch &p) {
             p.file("noflashupdate", "", false);
             corrupt(p);
         },
         {}, Mode::X},
    };
    for (bool earlier : {true, false}) {
        for (const FailCase &c : cases) {
            // Alone, one failure of the staging stands for the rest.
            if (!earlier && c.name != std::string("full volume, moved")) continue;
            SCOPED_TRACE(std::string(c.name) + (earlier ? " after a good run" : " alone"));
            UpdateNas nas;
            if (earlier) {
                nas.install(patchA(nas.m), kPatchA);
                ASSERT_EQ(runIn(nas, Mode::Move).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
            }
            Patch p = hvxsim::updatePatchFiles(nas.m, c.want);
            if (c.patch) c.patch(p);
            hvxsim::sealUpdatePatch(p);
            if (c.name == std::string("verification"))
                p.checksumText(p.checksumFile() + hvxsim::checksumLine("zImage", hvxsim::updateImages().at("zImage")) + "\n");
            nas.install(p);
            if (c.prepare) c.prepare(nas);
            const Files before = nas.endState();
            const std::string archive = nas.m.root().read(std::string(kPatchDir) + "/hda1.tgz");
            hvxsim::RunResult r = runIn(nas, c.mode, "", c.at);
            ASSERT_TRUE(r.exited());
            EXPECT_EQ(r.exitCode(), c.code) << testing::PrintToString(nas.m.logMessages());
            EXPECT_EQ(filesDiff(nas.endState(), before), "");
            // The archive is back in the patch whichever way it went.
            EXPECT_EQ(nas.m.root().read(std::string(kPatchDir) + "/hda1.tgz"), archive);
            if (earlier) expectChecksumVerifies(nas);
            nas.expectReleased();
        }
    }
}

// A tool of the machine replaced by a script that kills the run's whole
// process group the first time the condition holds, after doing `first`;
// later calls are the tool itself.
void killingTool(UpdateNas &nas, const std::string &tool, const std::string &real, const std::string &when,
                 const std::string &first)
{
    std::string script = "#!/bin/sh\n"
                         "if [ ! -e /tmp/killed ] && " + when + "; then\n" + first +
                         "\n    : > /tmp/killed\n    kill -KILL 0\nfi\nexec " + real + " \"$@\"\n";
    nas.m.root().write("/root/killing.sh", script, 0755);
    nas.m.bind("/root/killing.sh", tool);
}

TEST(UpgradeRepeat, KilledInsideEachStagingStepThenRunAgain)
{
    struct Case {
        const char *name;
        Mode mode;
        std::string tool;
        std::string when;
        std::string first;
    } cases[] = {
        {"during the moved archive's checksum", Mode::Move, "/usr/bin/cksum", "true", ""},
        {"during the decompression", Mode::Room, "/usr/bin/xz", "[ \"$1\" = -cd ]", "    /root/real -cd \"$2\" | head -c 65536"},
        {"after moving the archive", Mode::Move, "/usr/bin/mv", "[ \"${2##*/}\" = hda1.tgz ]",
         "    /root/real \"$@\""},
        {"after moving the packages", Mode::Room, "/usr/bin/mv", "[ \"${2##*/}\" = packages ]", "    /root/real \"$@\""},
        {"after moving the index database", Mode::Move, "/usr/bin/mv", "[ \"${2##*/}\" = indexdb.txz ]",
         "    /root/real \"$@\""},
        {"after moving the hardware pack", Mode::Room, "/usr/bin/mv", "[ \"${2##*/}\" = kovahdpack_img.txz ]",
         "    /root/real \"$@\""},
    };
    for (bool earlier : {false, true}) {
        for (const Case &c : cases) {
            // After a good run, the kill that leaves the patch without its
            // archive stands for the rest.
            if (earlier && c.name != std::string("after moving the archive")) continue;
            SCOPED_TRACE(std::string(c.name) + (earlier ? " after a good run" : ""));
            UpdateNas nas;
            if (earlier) {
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
            nas.m.unmount(c.tool);
            hvxsim::RunResult second = runIn(nas, c.mode, program);
            ASSERT_TRUE(second.exited());
            EXPECT_EQ(second.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
            EXPECT_EQ(filesDiff(nas.endState(), cleanRun(c.mode)), "");
            expectChecksumVerifies(nas);
            nas.expectReleased();
        }
    }
}

}  // namespace
