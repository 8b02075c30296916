// The patch directory on another file system than the volume ("/volume2/upd",
// the payload on /volume1): the parts are copied into the run's own
// directory and leave the patch only once the run has committed. A run killed
// after each copy or after the removal of each part from the patch, then the
// same patch, another patch, a small update or a failing run: the whole end
// state (the payload, the patch directory, the recovery patch) is the one of
// a machine where the killed run never ran, or, killed after its commit, ran
// to its end. A run that fails after its copies leaves the patch whole.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "payload_runs.h"

namespace {

using namespace payloadtest;

constexpr const char *kPatchB = "/volume2/upd";

// The machine with patch A staged and patch B unpacked on the other file
// system.
void machine(UpdateNas &nas)
{
    nas.m.addVolume("/volume2", 64ull << 20);
    stageA(nas);
    nas.install(hvxsim::updatePatch(nas.m), kPatchB);
}

// What follows the killed run of B.
enum class Then { SamePatch, OtherPatch, Small, Failing };

hvxsim::RunResult runNext(UpdateNas &nas, Mode mode, Then then)
{
    switch (then) {
    case Then::SamePatch: return runIn(nas, mode, std::string(kPatchB) + "/updater");
    case Then::OtherPatch:
        nas.m.installPatch(patchA(nas.m), kPatchOther);
        return runIn(nas, mode, std::string(kPatchOther) + "/updater");
    case Then::Small:
        nas.m.installPatch(patchA(nas.m), kPatchOther);
        return runIn(nas, Mode::Room, std::string(kPatchOther) + "/updater", "", {"-r", "/volume1"});
    case Then::Failing:
        nas.m.installPatch(failingPatch(nas.m), kPatchOther);
        return runIn(nas, Mode::X, std::string(kPatchOther) + "/updater");
    }
    return {};
}

struct Outcome {
    int code;
    Files end;
};

// B never ran, or ran to its end, then what follows: once per reference.
const Outcome &reference(Mode mode, bool committed, Then then)
{
    static std::map<std::tuple<Mode, bool, Then>, Outcome> made;
    const auto key = std::make_tuple(mode, committed, then);
    if (!made.count(key)) {
        UpdateNas nas;
        machine(nas);
        if (committed) {
            EXPECT_EQ(runIn(nas, mode, std::string(kPatchB) + "/updater").exitCode(), 0)
                << testing::PrintToString(nas.m.logMessages());
        }
        hvxsim::RunResult r = runNext(nas, mode, then);
        EXPECT_TRUE(r.exited());
        made[key] = {r.exitCode(), compared(nas)};
    }
    return made[key];
}

struct Case {
    const char *name;
    Mode mode;
    std::string at;  // the stage point of the kill
    bool committed;  // the kill comes after the run's commit
    Then then;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class OtherFileSystem : public ::testing::TestWithParam<Case> {};

TEST_P(OtherFileSystem, KilledThenTheNextRunEndsAsIfItHadNeverRunOrRunToItsEnd)
{
    const Case &c = GetParam();
    UpdateNas nas;
    machine(nas);
    const std::string archive = nas.m.root().read(std::string(kPatchB) + "/hda1.tgz");
    hvxsim::RunResult first = runIn(nas, c.mode, std::string(kPatchB) + "/updater", c.at + "=kill");
    ASSERT_TRUE(first.signaled()) << "ended with " << first.exitCode() << testing::PrintToString(nas.m.logMessages());
    // Until the commit the patch holds every part.
    if (!c.committed) {
        ASSERT_TRUE(nas.m.root().exists(std::string(kPatchB) + "/hda1.tgz")) << "the archive left the patch";
        EXPECT_EQ(nas.m.root().read(std::string(kPatchB) + "/hda1.tgz"), archive);
    }
    hvxsim::RunResult next = runNext(nas, c.mode, c.then);
    ASSERT_TRUE(next.exited());
    const Outcome &want = reference(c.mode, c.committed, c.then);
    EXPECT_EQ(next.exitCode(), want.code) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(filesDiff(compared(nas), want.end), "");
    if (c.then != Then::Failing) expectChecksumVerifies(nas);
    nas.expectReleased();
}

// The copies into the run's own directory, each complete under its name
// there; the removal of each part from the patch after the commit, each part
// first out of the way under a temporary name.
const Case kCases[] = {
    // The archive and its checksum file complete, the rest still to come.
    {"ArchiveStaged_ThenSamePatch", Mode::Move, "C:70:#1", false, Then::SamePatch},
    {"AfterTheArchiveCopy_ThenSamePatch", Mode::Move, "rename:KovaUpgrade.tar.gz:#1", false, Then::SamePatch},
    {"AfterThePackagesCopy_ThenSamePatch", Mode::Move, "rename:KovaUpgradePackages:#1", false, Then::SamePatch},
    {"AfterTheIndexCopy_ThenSamePatch", Mode::Move, "rename:KovaUpgradeIndexdb.txz:#1", false, Then::SamePatch},
    {"AfterTheHardwarePackCopy_ThenSamePatch", Mode::Move, "rename:KovaUpgradeKovahdpackImg.txz:#1", false,
     Then::SamePatch},
    {"DecompressedAfterThePackagesCopy_ThenSamePatch", Mode::X, "rename:KovaUpgradePackages:#1", false,
     Then::SamePatch},
    {"AfterTheArchiveCopy_ThenOtherPatch", Mode::Move, "rename:KovaUpgrade.tar.gz:#1", false, Then::OtherPatch},
    {"AfterTheArchiveCopy_ThenSmall", Mode::Move, "rename:KovaUpgrade.tar.gz:#1", false, Then::Small},
    {"AfterTheArchiveCopy_ThenFailing", Mode::Move, "rename:KovaUpgrade.tar.gz:#1", false, Then::Failing},
    {"AfterTheArchiveLeftThePatch_ThenSamePatch", Mode::Move, "rename:.hda1.tgz.#1", true, Then::SamePatch},
    {"AfterThePackagesLeftThePatch_ThenSamePatch", Mode::Move, "rename:.packages.#1", true, Then::SamePatch},
    {"AfterTheIndexLeftThePatch_ThenSamePatch", Mode::Move, "rename:.indexdb.txz.#1", true, Then::SamePatch},
    {"AfterTheHardwarePackLeftThePatch_ThenSamePatch", Mode::Move, "rename:.kovahdpack_img.txz.#1", true,
     Then::SamePatch},
    {"AfterTheArchiveLeftThePatch_ThenOtherPatch", Mode::Move, "rename:.hda1.tgz.#1", true, Then::OtherPatch},
    {"AfterTheArchiveLeftThePatch_ThenSmall", Mode::Move, "rename:.hda1.tgz.#1", true, Then::Small},
    {"AfterTheArchiveLeftThePatch_ThenFailing", Mode::Move, "rename:.hda1.tgz.#1", true, Then::Failing},
};

INSTANTIATE_TEST_SUITE_P(Table, OtherFileSystem, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A run that fails after it copied the archive (the checksum tool fails for
// it), or whose copy of the archive fails (the volume filled right after the
// payload's record was started), ends with 26 and leaves every part in the
// patch, the earlier payload at its names and nothing of its copies (on the
// full volume the record of the run stays for the next run); the same patch
// then stages as a clean run does.
struct FailCase {
    const char *name;
    bool cksumFails;
    const char *at;  // stage point of the fill
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class OtherFileSystemFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(OtherFileSystemFailure, FailedRunLeavesThePatchWhole)
{
    const FailCase &c = GetParam();
    UpdateNas nas;
    machine(nas);
    const std::initializer_list<std::string> ignored = {"/tmp/", "/var/run/kovaupdate.lock",
                                                        "/volume1/.stagepoint.fill"};
    const Files before = without(compared(nas), ignored);
    if (c.cksumFails)
        replaceTool(nas, "/usr/bin/cksum", "[ \"$3\" = KovaUpgrade.tar.gz ]", "    echo 'cksum: broken' >&2; exit 1");
    hvxsim::RunResult r = runIn(nas, Mode::Move, std::string(kPatchB) + "/updater",
                                c.at ? std::string(c.at) + "=fill:/volume1" : "");
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), 26) << testing::PrintToString(nas.m.logMessages());
    if (!c.cksumFails) {
        bool copyFailed = false;
        for (const auto &m : nas.m.logMessages())
            copyFailed = copyFailed || (m.rfind("copy ", 0) == 0 && m.find("/KovaUpgrade.tar.gz fail [") != std::string::npos);
        EXPECT_TRUE(copyFailed) << testing::PrintToString(nas.m.logMessages());
    }
    Files after = without(compared(nas), ignored);
    if (!c.cksumFails) {
        // No room left to record the undo: the names are as they were, and
        // the record of the run in progress stays for the next run to undo.
        EXPECT_TRUE(nas.logged("Failed to write the record /volume1/kovap@yload/record.run [No space left on device]"));
        EXPECT_EQ(after.erase("/volume1/kovap@yload/record.run"), 1u);
        after.erase("/volume1/kovap@yload/old");
    }
    EXPECT_EQ(filesDiff(after, before), "");
    if (c.cksumFails) nas.m.unmount("/usr/bin/cksum", true);
    if (nas.m.root().exists("/volume1/.stagepoint.fill")) nas.m.root().remove("/volume1/.stagepoint.fill");
    hvxsim::RunResult again = runIn(nas, Mode::Move, std::string(kPatchB) + "/updater");
    EXPECT_EQ(again.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(filesDiff(compared(nas), reference(Mode::Move, false, Then::SamePatch).end), "")
        << "not as a clean run leaves it";
}

INSTANTIATE_TEST_SUITE_P(Table, OtherFileSystemFailure,
                         ::testing::Values(FailCase{"ChecksumToolFails", true, nullptr},
                                           FailCase{"CopyFindsTheVolumeFull", false, "rename:record.run:#3"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
