// Another user (uid 1000) against the run's own directories on the volume:
// "kovap@yload" with its "old/" and "new/" exchanged with directories of the
// user's (links to a file and a tree of root's inside) in a tight loop during
// a whole run, a failing run and the run after a killed one, on a volume top
// others may write with and without the sticky bit; a single exchange at
// each step of a run, the run held there; a tree of the user's at a payload
// name that the user keeps changing while root removes it. In every row the
// racer acted, the file and the tree of root's are as they were, nothing of
// the user's is at the payload's names, and the run ends with exit 0 or the
// code of the failure it caused itself. Where the run ends as a clean one,
// the payload and the recovery patch are the clean run's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eventually.h"
#include "payload_runs.h"

namespace {

using namespace payloadtest;
using namespace std::chrono_literals;

constexpr const char *kAside = "/volume1/kovap@yload";
constexpr const char *kTheirs = "/volume1/theirs";
constexpr const char *kVictim = "/victim/file";

// The file and the tree of root's that the user's links lead to.
void victims(hvxsim::Machine &m)
{
    m.root().write(kVictim, "root's own\n", 0644);
    m.root().write("/victim/tree/leaf", "leaf\n", 0644);
}

void expectVictimsKept(hvxsim::Machine &m)
{
    EXPECT_EQ(m.root().list("/victim"), (std::vector<std::string>{"file", "tree"}));
    EXPECT_TRUE(m.root().read(kVictim) == "root's own\n") << "written through a link";
    auto st = m.root().lstat(kVictim);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_uid, 0u);
    EXPECT_EQ(st->st_mode & 07777, 0644u);
    EXPECT_EQ(st->st_nlink, 1u);
    EXPECT_EQ(m.root().list("/victim/tree"), std::vector<std::string>{"leaf"});
    EXPECT_EQ(m.root().read("/victim/tree/leaf"), "leaf\n");
}

// The payload's names and the recovery patch as the next start takes them.
Files takenNow(UpdateNas &nas)
{
    hvxsim::Machine::Mounted root = nas.m.inspect("/dev/sda1", "ext4");
    return taken(nas.m.root(), "/volume1", root.tree());
}

// Nothing of the user's at the payload's names.
void expectNamesRoots(UpdateNas &nas)
{
    std::string found;
    for (const auto &n : kPayload) found += notRoots(nas.m.root(), n);
    EXPECT_EQ(found, "");
}

// A process of the user's running one of the driver's races.
class Racer {
public:
    Racer(hvxsim::Machine &m, const std::vector<std::string> &args)
    {
        hvxtest::installDriver(m);
        hvxsim::Command c = hvxtest::driverCommand(args);
        c.timeLimit = 10min;
        c.fakeClock = false;
        c.biosStandIn = false;
        process_.emplace(m.start(c));
    }
    // Stops it; true when it acted at least once.
    bool stop()
    {
        const bool acted = hvxtest::printed(*process_, "acted=1", 2s);
        EXPECT_TRUE(process_->running()) << "the racer stopped on its own: " << process_->out();
        process_->kill();
        process_->wait();
        return acted;
    }

private:
    std::optional<hvxsim::Process> process_;
};

// What runs while the racer races.
enum class Run { Whole, Failing, AfterAKilledOne };

struct Case {
    const char *name;
    Run run;
    bool sticky;
    bool earlier;  // patch A staged before (the record's directory there from the start)
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The machine before the raced run, the raced run's own patch installed.
void prepare(UpdateNas &nas, const Case &c)
{
    victims(nas.m);
    if (c.earlier) stageA(nas);
    if (c.run == Run::Failing) {
        nas.install(failingPatch(nas.m));
        return;
    }
    nas.install(hvxsim::updatePatch(nas.m));
    if (c.run == Run::AfterAKilledOne) {
        hvxsim::RunResult killed = runIn(nas, Mode::Move, "", "rename:record.run:#6=kill");
        ASSERT_TRUE(killed.signaled());
    }
}

hvxsim::RunResult racedRun(UpdateNas &nas, const Case &c)
{
    return runIn(nas, c.run == Run::Failing ? Mode::X : Mode::Move);
}

class RacedDirectories : public ::testing::TestWithParam<Case> {};

TEST_P(RacedDirectories, NothingOfTheUsersIsWrittenMovedOrBelieved)
{
    const Case &c = GetParam();
    // The same run on a machine without the racer.
    static std::map<std::string, std::pair<int, Files>> references;
    const std::string key = std::to_string(static_cast<int>(c.run)) + (c.earlier ? "e" : "");
    if (!references.count(key)) {
        UpdateNas ref;
        prepare(ref, c);
        hvxsim::RunResult r = racedRun(ref, c);
        references[key] = {r.exitCode(), takenNow(ref)};
    }
    const auto &[code, want] = references[key];

    UpdateNas nas;
    prepare(nas, c);
    const Files before = takenNow(nas);
    ASSERT_EQ(nas.m.sh(std::string("chmod ") + (c.sticky ? "1777" : "0777") + " /volume1").exitCode(), 0);
    Racer racer(nas.m, {"race", "1000", kAside, kTheirs, kVictim});
    hvxsim::RunResult r = racedRun(nas, c);
    EXPECT_TRUE(racer.stop()) << "the racer never took a name or a directory of root's";
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), code) << testing::PrintToString(nas.m.logMessages());
    expectVictimsKept(nas.m);
    expectNamesRoots(nas);
    // Where another user may rename root's directory, an earlier run's
    // record can be taken from the run that would settle it: only then may
    // the names end otherwise than the clean run's, and never with anything
    // of the user's.
    if (c.sticky || c.run != Run::AfterAKilledOne) {
        EXPECT_EQ(filesDiff(takenNow(nas), c.run == Run::Failing ? before : want), "");
    }
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RacedDirectories,
    ::testing::Values(Case{"WholeRun_Open", Run::Whole, false, true}, Case{"WholeRun_Sticky", Run::Whole, true, false},
                      Case{"FailingRun_Open", Run::Failing, false, true},
                      Case{"FailingRun_Sticky", Run::Failing, true, false},
                      Case{"AfterAKilledRun_Open", Run::AfterAKilledOne, false, true},
                      Case{"AfterAKilledRun_Sticky", Run::AfterAKilledOne, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// One exchange at a given step, the run held there: the user's directory,
// with "old/" and "new/", links to root's file in each and files of the
// user's where root prepares the archive and its checksum file, takes the
// record's directory's name. The run goes on in its own directory and ends
// as a clean run.
struct Step {
    const char *name;
    const char *point;
};
void PrintTo(const Step &s, std::ostream *os) { *os << s.name; }

class SingleExchange : public ::testing::TestWithParam<Step> {};

TEST_P(SingleExchange, TheRunGoesOnInItsOwnDirectory)
{
    const Step &step = GetParam();
    const Case whole{"", Run::Whole, false, true};
    static const Files clean = [&] {
        UpdateNas ref;
        prepare(ref, whole);
        EXPECT_EQ(racedRun(ref, whole).exitCode(), 0);
        return takenNow(ref);
    }();
    UpdateNas nas;
    prepare(nas, whole);
    ASSERT_EQ(nas.m.sh("chmod 0777 /volume1").exitCode(), 0);
    nas.m.sh(std::string("setpriv --reuid=1000 --regid=1000 --clear-groups sh -c '") + "for d in " + kTheirs + " " +
             kTheirs + "/old " + kTheirs + "/new; do mkdir $d && for n in KovaUpgradePackages record record.run; do " +
             "ln -s " + kVictim + " $d/$n; done; done; for n in KovaUpgrade.tar.gz checksum.kova; do " +
             "ln -s " + kVictim + " " + kTheirs + "/$n; echo theirs > " + kTheirs + "/new/$n; done'");
    leaveLittleRoom(nas);
    hvxsim::Command cmd = commandIn(nas, Mode::Move, "");
    stagePoint(nas, cmd, std::string(step.point) + "=hold:" + kHold);
    hvxsim::Process run = nas.m.start(cmd);
    ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists(kHold) || !run.running(); }, 120s));
    ASSERT_TRUE(nas.m.root().exists(kHold)) << "the run ended before " << step.point;
    hvxtest::installDriver(nas.m);
    EXPECT_EQ(hvxtest::drive(nas.m, {"swap", "1000", kAside, kTheirs}), std::vector<std::string>{"swap=0"});
    ASSERT_EQ(nas.m.root().lstat(kTheirs)->st_uid, 0u) << "root's directory not taken";
    nas.m.root().remove(kHold);
    hvxsim::RunResult r = run.wait();
    nas.m.root().remove("/volume1/.filler");
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    expectVictimsKept(nas.m);
    expectNamesRoots(nas);
    EXPECT_EQ(filesDiff(takenNow(nas), clean), "");
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Table, SingleExchange,
                         ::testing::Values(Step{"AfterTheStart", "rename:record.run:#3"},
                                           Step{"AfterTheArchiveWasTaken", "rename:record.run:#4"},
                                           Step{"AfterItsChecksumFile", "rename:record.run:#5"},
                                           Step{"AfterTheLastPart", "rename:record.run:#8"},
                                           Step{"AfterThePublication", "C:100:#1"},
                                           Step{"AfterTheCommit", "rename:record:#1"},
                                           Step{"WhileDroppingWhatWasSetAside", "rename:.old.#2"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A tree of the user's at a payload name, whose subdirectory the user keeps
// exchanging with a link to root's tree and adding to while root removes
// it: the run ends with exit 0 as a clean run, on either kind of volume top.
class ChangingTree : public ::testing::TestWithParam<const char *> {};

TEST_P(ChangingTree, TheRemovalNeverFailsTheRun)
{
    const char *mode = GetParam();
    static const Files clean = [] {
        UpdateNas ref;
        victims(ref.m);
        ref.install(hvxsim::updatePatch(ref.m));
        EXPECT_EQ(runIn(ref, Mode::Move).exitCode(), 0);
        return takenNow(ref);
    }();
    UpdateNas nas;
    victims(nas.m);
    nas.install(hvxsim::updatePatch(nas.m));
    ASSERT_EQ(nas.m.sh(std::string("chmod ") + mode + " /volume1").exitCode(), 0);
    Racer racer(nas.m, {"churn", "1000", "/volume1/KovaUpgradePackages", "/victim/tree"});
    ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists("/volume1/KovaUpgradePackages/sub"); }, 30s));
    hvxsim::RunResult r = runIn(nas, Mode::Move);
    // The user's tree was changing before the run began (sub made above);
    // whether a swap met the removal itself is up to the scheduler.
    racer.stop();
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    expectVictimsKept(nas.m);
    expectNamesRoots(nas);
    EXPECT_EQ(filesDiff(takenNow(nas), clean), "");
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Table, ChangingTree, ::testing::Values("1777", "0777"),
                         [](const auto &info) { return std::string(info.param[0] == '1' ? "Sticky" : "Open"); });

}  // namespace
