// Runs of the update patch on the sample NAS for the payload's end-to-end
// tests: the patches, how each run is started (mode, stage point, tools that
// stop it), and the end state compared.
#pragma once

#include <sys/stat.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "driver_run.h"
#include "end_state.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace payloadtest {

using namespace upgradetest;
using hvxsim::Patch;

inline constexpr const char *kPatchA = "/volume1/updA";      // the earlier patch
inline constexpr const char *kPatchOther = "/volume1/updC";  // a later one, from another directory
inline constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";
inline constexpr const char *kHold = "/tmp/.stagepoint.hold";
inline constexpr const char *kLog = "/var/log/kovaupdate.log";

// How the archive is staged: decompressed because the volume has room,
// decompressed by -x, or moved because the volume lacks that room.
enum class Mode { Room, X, Move };
inline void PrintTo(Mode m, std::ostream *os) { *os << (m == Mode::Room ? "Room" : m == Mode::X ? "X" : "Move"); }

// Patch A differs from the update patch in every part: a smaller archive
// and a package of its own.
inline Patch patchA(hvxsim::Machine &m)
{
    hvxsim::UpdatePatchSpec s;
    s.archiveBytes = 1u << 20;
    Patch p = hvxsim::updatePatchFiles(m, s);
    p.file("packages/OnlyInA.spk", hvxsim::sampleBytes(4096, 77), false);
    hvxsim::sealUpdatePatch(p);
    return p;
}

// A patch whose archive is no xz archive: with -x it fails in its staging.
inline Patch failingPatch(hvxsim::Machine &m)
{
    hvxsim::UpdatePatchSpec s;
    s.archive = false;
    Patch p = hvxsim::updatePatchFiles(m, s);
    p.file("hda1.tgz", "this is no xz archive", false);
    hvxsim::sealUpdatePatch(p);
    return p;
}

// Leaves about 6 MiB free on the volume: room to move or copy the archive
// and the parts, not to decompress it with 10 MiB to spare, also when what
// an earlier run left takes or frees some room.
inline void leaveLittleRoom(UpdateNas &nas) { leaveVolumeRoom(nas.m, 6); }

// The stage point's stand-in in the command, acting at `at` ("TEXT#N=ACTION").
inline void stagePoint(UpdateNas &nas, hvxsim::Command &c, const std::string &at)
{
    nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
    c.preload.push_back(kStagepointLib);
    c.env.push_back("HVX_SIM_AT=" + at);
}

// The command of a run of the program in the mode, with more arguments.
inline hvxsim::Command commandIn(UpdateNas &nas, Mode mode, const std::string &program,
                                 std::vector<std::string> args = {}, const std::string &faults = "")
{
    if (mode == Mode::X) args.insert(args.begin(), "-x");
    hvxsim::Command c = nas.command(args, faults);
    if (!program.empty()) c.program = program;
    return c;
}

// A run to its end (or to the kill at `at`): the filler of the move mode is
// this run's condition only.
inline hvxsim::RunResult runIn(UpdateNas &nas, Mode mode, const std::string &program = "", const std::string &at = "",
                               std::vector<std::string> args = {}, const std::string &faults = "")
{
    if (mode == Mode::Move) leaveLittleRoom(nas);
    hvxsim::Command c = commandIn(nas, mode, program, std::move(args), faults);
    if (!at.empty()) stagePoint(nas, c, at);
    hvxsim::RunResult r = nas.m.run(c);
    if (nas.m.root().exists("/volume1/.filler")) nas.m.root().remove("/volume1/.filler");
    return r;
}

// A tool of the machine in place of which a script runs: the first time the
// condition holds it does `first`, then the tool itself runs.
inline void replaceTool(UpdateNas &nas, const std::string &tool, const std::string &when, const std::string &first)
{
    if (tool == "/usr/bin/cksum")
        nas.m.installProgram(hvxsim::builtFile("sim/standins/cksum/cksum"), "/root/real");
    else
        ASSERT_EQ(nas.m.sh("cp " + tool + " /root/real").exitCode(), 0);
    const std::string script = "#!/bin/sh\nif [ ! -e /root/done ] && " + when + "; then\n    : > /root/done\n" + first +
                               "\nfi\nexec /root/real \"$@\"\n";
    nas.m.root().write("/root/tool.sh", script, 0755);
    nas.m.bind("/root/tool.sh", tool);
}

// What a comparison leaves out: the update log holds every run, and the
// collection files in /tmp are left behind by whichever run wrote them last.
inline Files compared(UpdateNas &nas) { return without(endState(nas), {kLog, "/tmp/checksum.kova."}); }

// The payload's checksum file verifies against the staged archive.
inline void expectChecksumVerifies(UpdateNas &nas)
{
    hvxtest::installDriver(nas.m);
    EXPECT_EQ(hvxtest::drive(nas.m, {"bootverify", "/volume1"}), std::vector<std::string>{"bootverify=0"});
}

// Patch A staged by a good run from its own directory.
inline void stageA(UpdateNas &nas)
{
    nas.install(patchA(nas.m), kPatchA);
    ASSERT_EQ(runIn(nas, Mode::Move).exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
}

// Every entry below path (and path itself) of root's: nothing of another
// user's there.
inline std::string notRoots(const hvxsim::Tree &t, const std::string &path)
{
    auto st = t.lstat(path);
    if (!st) return "";
    std::string out = st->st_uid == 0 ? "" : " " + path;
    if (S_ISDIR(st->st_mode))
        for (const auto &name : t.list(path)) out += notRoots(t, path + "/" + name);
    return out;
}

// What the next start takes: the payload's names on the volume (at "at" in
// the tree: "/volume1" in a machine, "" in a copy of the volume itself), the
// recovery patch on the installed root.
inline Files taken(const hvxsim::Tree &volume, const std::string &at, const hvxsim::Tree &root)
{
    Files out;
    for (const auto &n : kPayload) collect(volume, at + n.substr(std::string("/volume1").size()), n, out);
    collect(root, "/.kova/patch", "root:/.kova/patch", out);
    return out;
}

}  // namespace payloadtest
