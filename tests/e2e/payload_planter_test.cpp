// Another user races the payload staging: a process of uid 1000 keeps
// putting links and directories of its own at every payload name while the
// run goes on, on a volume everyone may write. The run never writes through
// or moves into what it plants; on a sticky volume it ends as a clean run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "end_state.h"
#include "eventually.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;

constexpr const char *kLog = "/var/log/kovaupdate.log";

// Links to a directory and a file outside, directories of the user's, and,
// where the volume is not sticky, links renamed over whatever holds a name.
const char *const kPlanter = R"(
names="KovaUpgrade.tar KovaUpgrade.tar.gz KovaUpgradePackages KovaUpgradeIndexdb.txz KovaUpgradeKovahdpackImg.txz checksum.kova kovap@yload kovab@ckup"
while :; do
    for n in $names; do
        ln -s /victim /volume1/$n 2>/dev/null
        ln -s /victim/file /volume1/.p.$n 2>/dev/null
        mv -f /volume1/.p.$n /volume1/$n 2>/dev/null
        mkdir /volume1/$n 2>/dev/null
    done
done
)";

// Entries of the user's: what a comparison with a clean run leaves out.
Files rootsOnly(Files files)
{
    for (auto it = files.begin(); it != files.end();)
        it = it->second.find(" of 1000:") != std::string::npos ? files.erase(it) : std::next(it);
    return files;
}

struct Case {
    const char *name;
    bool decompress;
    bool sticky;
};

// The row's name, so that the test's name is the same in every build.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class PayloadPlanter : public ::testing::TestWithParam<Case> {};

TEST_P(PayloadPlanter, NothingOutsideAndOnlyRootsEntriesStaged)
{
    const Case &c = GetParam();
    const std::vector<std::string> args = c.decompress ? std::vector<std::string>{"-x"} : std::vector<std::string>{};
    UpdateNas clean;
    clean.install(hvxsim::updatePatch(clean.m));
    ASSERT_EQ(clean.run(args).exitCode(), 0);

    UpdateNas nas;
    nas.install(hvxsim::updatePatch(nas.m));
    nas.m.root().write("/victim/file", "outside\n");
    ASSERT_EQ(nas.m.sh(std::string("chmod 0755 /victim && chmod ") + (c.sticky ? "1777" : "0777") + " /volume1")
                  .exitCode(),
              0);
    hvxsim::Command planter;
    planter.program = "/usr/bin/setpriv";
    planter.args = {"--reuid=1000", "--regid=1000", "--clear-groups", "/bin/sh", "-c", kPlanter};
    planter.timeLimit = std::chrono::seconds(300);
    hvxsim::Process p = nas.m.start(planter);
    hvxsim::RunResult r = nas.run(args);
    p.kill();
    p.wait();
    ASSERT_TRUE(r.exited());

    // Nothing outside the volume's names changed.
    EXPECT_EQ(nas.m.root().list("/victim"), std::vector<std::string>{"file"});
    EXPECT_EQ(nas.m.root().read("/victim/file"), "outside\n");
    auto victim = nas.m.root().lstat("/victim/file");
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->st_size, 8);
    nas.expectReleased();
    if (!c.sticky) {
        // Anyone may rename over root's entries there, also after the run:
        // only what root wrote is judged.
        EXPECT_TRUE(r.exitCode() == 0 || r.exitCode() == 26) << r.exitCode();
        return;
    }
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(filesDiff(rootsOnly(without(endState(nas), {kLog, "/victim"})), without(endState(clean), {kLog})), "");
}

INSTANTIATE_TEST_SUITE_P(Table, PayloadPlanter,
                         ::testing::Values(Case{"ByTheFreeSpace", false, true}, Case{"Decompressed", true, true},
                                           Case{"ByTheFreeSpaceNotSticky", false, false},
                                           Case{"DecompressedNotSticky", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The names are checked where they are used: another user's entry put at a
// name while the run prepares the new payload in its own directory (the run
// held at that moment), receives nothing: when the new entries take their
// names, the user's entry goes, and the decompression's output and each
// moved part land as the run's own.
TEST(PayloadPlanter, EntryPutAtANameJustBeforeItsUse)
{
    struct Case {
        const char *name;
        const char *point;  // a record written while the new payload is prepared
        const char *plant;  // the user's commands
    } cases[] = {
        {"a link where the decompressed archive goes", "rename:record.run:#5",
         "ln -s /victim/file /volume1/KovaUpgrade.tar; ln -s /victim/file /volume1/checksum.kova"},
        {"a directory and a link where the moved parts go", "rename:record.run:#6",
         "mkdir /volume1/KovaUpgradePackages && echo mine > /volume1/KovaUpgradePackages/own.spk; "
         "ln -s /victim /volume1/KovaUpgradeIndexdb.txz; ln -s /victim/file /volume1/KovaUpgradeKovahdpackImg.txz"},
    };
    UpdateNas clean;
    clean.install(hvxsim::updatePatch(clean.m));
    ASSERT_EQ(clean.run({"-x"}).exitCode(), 0);
    const Files want = without(endState(clean), {kLog});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateNas nas;
        nas.install(hvxsim::updatePatch(nas.m));
        nas.m.root().write("/victim/file", "outside\n");
        ASSERT_EQ(nas.m.sh("chmod 0755 /victim && chmod 1777 /volume1").exitCode(), 0);
        nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"),
                             "/.sim/lib/libsim_stagepoint.so");
        hvxsim::Command cmd = nas.command({"-x"});
        cmd.preload.push_back("/.sim/lib/libsim_stagepoint.so");
        cmd.env.push_back(std::string("HVX_SIM_AT=") + c.point + "=hold:/tmp/.stagepoint.hold");
        hvxsim::Process p = nas.m.start(cmd);
        ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists("/tmp/.stagepoint.hold") || !p.running(); },
                                        std::chrono::seconds(120)));
        ASSERT_TRUE(nas.m.root().exists("/tmp/.stagepoint.hold")) << "the run ended before " << c.point;
        nas.m.sh(std::string("setpriv --reuid=1000 --regid=1000 --clear-groups sh -c '") + c.plant + "'");
        nas.m.root().remove("/tmp/.stagepoint.hold");
        hvxsim::RunResult r = p.wait();
        ASSERT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        EXPECT_EQ(nas.m.root().list("/victim"), std::vector<std::string>{"file"});
        EXPECT_EQ(nas.m.root().read("/victim/file"), "outside\n");
        EXPECT_EQ(filesDiff(without(endState(nas), {kLog, "/victim"}), want), "");
        nas.expectReleased();
    }
}

}  // namespace
