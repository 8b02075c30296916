// Another local user (uid 1000) exchanges root's directories of the boot
// side on the data volume (the image backup "kovab@ckup", the saved boot
// files "kovab@saved2" and "kovab@saved1") with directories of their own,
// each holding links named as the files there (zImage, rd.gz,
// checksum.kova, grub_cksum.kova, 0, 1) to a root file and a link to a root
// tree: in a tight loop during a whole run, a failing run and the next
// run's settle of a killed one, and once at single steps of a run held
// there. On a volume top of mode 0777 the exchanges go through; on one of
// 1777 the sticky bit refuses them. In every row the canary file and tree
// stay as they are, nothing of the user's reaches a boot partition, and the
// run ends as a clean run of the same machine does (its whole end state
// compared, the raced names and the user's own left out).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "boot_flash_scenes.h"
#include "driver_run.h"

namespace {

using namespace bootflash;
using upgradetest::kPatchDir;

constexpr const char *kUser = "1000";
const std::vector<std::string> kPairs = {"/volume1/kovab@ckup",   "/volume1/theirs-ckup",
                                         "/volume1/kovab@saved2", "/volume1/theirs-saved2",
                                         "/volume1/kovab@saved1", "/volume1/theirs-saved1"};

// Whatever a name of these holds at the end is left out of comparisons.
const std::initializer_list<std::string> kRaced = {"/volume1/kovab@", "/volume1/theirs-",
                                                   "/var/log/kovaupdate.log", "/tmp/checksum.kova."};

void asUser(hvxsim::Machine &m, const std::string &script)
{
    hvxsim::RunResult r = m.sh(std::string("setpriv --reuid=") + kUser + " --regid=" + kUser +
                               " --clear-groups /bin/sh -c '" + script + "'");
    ASSERT_EQ(r.exitCode(), 0) << script << ": " << r.err;
}

// The volume's top of the mode, the canary file and tree of root's, and the
// user's directories with their links.
void share(UpdateNas &nas, mode_t top)
{
    nas.m.root().chmod("/volume1", top);
    nas.m.root().write("/etc/canary", "canary\n", 0644);
    nas.m.root().write("/etc/canary.d/inner/file", "tree\n", 0644);
    asUser(nas.m, "for d in /volume1/theirs-ckup /volume1/theirs-saved2 /volume1/theirs-saved1; do "
                  "mkdir $d && for n in zImage rd.gz checksum.kova grub_cksum.kova .record 0 1 2; do "
                  "ln -s /etc/canary $d/$n; done && ln -s /etc/canary.d $d/tree || exit 1; done");
}

Files canary(hvxsim::Machine &m)
{
    Files out;
    upgradetest::collect(m.root(), "/etc/canary", "/etc/canary", out);
    upgradetest::collect(m.root(), "/etc/canary.d", "/etc/canary.d", out);
    return out;
}

// The user's exchanging process: in a loop until stopped, or once.
class Exchanger {
public:
    Exchanger(hvxsim::Machine &m, bool bLoop)
    {
        hvxtest::installDriver(m);
        std::vector<std::string> args = {"exchange", kUser, bLoop ? "loop" : "once"};
        args.insert(args.end(), kPairs.begin(), kPairs.end());
        hvxsim::Command c = hvxtest::driverCommand(args);
        c.timeLimit = std::chrono::minutes(10);
        c.fakeClock = false;
        c.biosStandIn = false;
        process_.emplace(m.start(c));
        EXPECT_TRUE(hvxtest::printed(*process_, "exchange=1")) << process_->out();
    }
    // Stops it; how often its exchanges went through and were refused.
    std::pair<long, long> stop()
    {
        process_->kill(SIGTERM, false);
        hvxsim::RunResult r = process_->wait();
        long exchanged = -1, refused = -1;
        for (const auto &line : hvxtest::lines(r.out)) {
            if (line.rfind("exchanged=", 0) == 0) exchanged = std::stol(line.substr(10));
            if (line.rfind("refused=", 0) == 0) refused = std::stol(line.substr(8));
        }
        return {exchanged, refused};
    }

private:
    std::optional<hvxsim::Process> process_;
};

enum class Run { Good, Failing, SettleAfterKill, FactorySettleAfterKill };

struct Case {
    const char *name;
    mode_t top;
    Run run;
    bool bLoop;            // else one exchange at the stage point
    const char *at = "";   // the stage point of the one exchange
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A group patch with the factory partition's boot files: a zImage of 1 MiB
// over the factory partition's 256 KiB one.
hvxsim::Patch groupPatch(hvxsim::Machine &m)
{
    hvxsim::UpdatePatchSpec want;
    want.zImageBytes = 1u << 20;
    hvxsim::Patch p = hvxsim::updatePatchFiles(m, want);
    p.file(".update_kovaboot1", "", false);
    p.file("grub.conf", "menuentry hvx {}\n", false);
    hvxsim::sealUpdatePatch(p);
    return p;
}

// The machine of the row: the patches, and little room on the boot
// partitions, so that their sets save old files on the volume.
void prepare(UpdateNas &nas, const Case &c)
{
    share(nas, c.top);
    if (c.run == Run::FactorySettleAfterKill) {
        nas.install(groupPatch(nas.m));
        nas.fillPartition("/dev/kovaboot1", 900);
    } else {
        nas.install(hvxsim::updatePatch(nas.m));
        nas.m.installPatch(patchV(nas.m), kPatchV);
        nas.fillPartition("/dev/kovaboot2", 600);
    }
}

hvxsim::Command commandOf(UpdateNas &nas, const Case &c, const std::string &point = "",
                          const std::string &action = "kill")
{
    if (c.run == Run::Failing) return commandAt(nas, kPatchV, {}, point, action);
    return commandAt(nas, kPatchDir, {}, point, action);
}

// A run killed part-way, its mount gone as at the next start: the second
// partition's set killed with rd.gz saved on the volume, or the group
// update's factory set killed with rd.gz saved there.
void killFirst(UpdateNas &nas, const Case &c)
{
    hvxsim::RunResult killed;
    if (c.run == Run::FactorySettleAfterKill)
        killed = nas.m.run(commandAt(nas, kPatchDir, {"-g"}, "rename:rd.gz:#2"));
    else
        killed = nas.m.run(commandAt(nas, kPatchDir, {}, "rename:grub_cksum.kova:#1"));
    ASSERT_TRUE(killed.signaled()) << testing::PrintToString(nas.m.logMessages());
    nas.m.sh("umount /tmp/bootmnt");
    // What the settle reads back: the old rd.gz saved on the volume.
    const std::string saved = c.run == Run::FactorySettleAfterKill ? "/volume1/kovab@saved1" : "/volume1/kovab@saved2";
    ASSERT_FALSE(nas.m.root().list(saved).empty()) << saved;
}

// The run that settles it: the same patch, or -f in a directory without
// factory files.
hvxsim::Command settling(UpdateNas &nas, const Case &c)
{
    if (c.run != Run::FactorySettleAfterKill) return commandAt(nas, kPatchDir, {});
    nas.m.root().mkdirs("/volume1/empty");
    return commandAt(nas, kPatchDir, {"-f", "/volume1/empty"});
}

class BootDirsExchanged : public ::testing::TestWithParam<Case> {};

TEST_P(BootDirsExchanged, RunEndsAsACleanOne)
{
    const Case &c = GetParam();
    const bool bSettle = c.run == Run::SettleAfterKill || c.run == Run::FactorySettleAfterKill;

    // The same machine without the user's exchanges.
    UpdateNas ref;
    prepare(ref, c);
    if (bSettle) killFirst(ref, c);
    hvxsim::RunResult want = ref.m.run(bSettle ? settling(ref, c) : commandOf(ref, c));
    ASSERT_TRUE(want.exited()) << want.err;

    UpdateNas nas;
    prepare(nas, c);
    const Files canaryBefore = canary(nas.m);
    const Files factoryBefore = bootFiles(nas.m.inspect("/dev/kovaboot1").tree());
    if (bSettle) killFirst(nas, c);

    hvxsim::RunResult r;
    std::pair<long, long> counts;
    if (c.bLoop) {
        Exchanger racer(nas.m, true);
        r = nas.m.run(bSettle ? settling(nas, c) : commandOf(nas, c));
        counts = racer.stop();
    } else if (!*c.at) {
        // Once, between the killed run and the next one.
        counts = Exchanger(nas.m, false).stop();
        r = nas.m.run(settling(nas, c));
    } else {
        const std::string hold = "/tmp/.stagepoint.hold";
        hvxsim::Process run = nas.m.start(commandOf(nas, c, c.at, "hold:" + hold));
        ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists(hold) || !run.running(); },
                                        std::chrono::seconds(120)));
        ASSERT_TRUE(nas.m.root().exists(hold)) << "the run ended before " << c.at;
        counts = Exchanger(nas.m, false).stop();
        nas.m.root().remove(hold);
        r = run.wait();
    }
    ASSERT_TRUE(r.exited()) << r.err;

    // The race happened: the user's exchanges went through, or the sticky
    // bit refused them.
    if (c.top == 0777) {
        EXPECT_GT(counts.first, 0) << "no exchange went through";
    } else {
        EXPECT_EQ(counts.first, 0);
        EXPECT_GT(counts.second, 0) << "no exchange was tried while root's directory stood";
    }
    EXPECT_EQ(upgradetest::filesDiff(canary(nas.m), canaryBefore), "");
    EXPECT_EQ(r.exitCode(), want.exitCode()) << testing::PrintToString(nas.m.logMessages());
    EXPECT_EQ(upgradetest::filesDiff(upgradetest::without(compared(nas), kRaced),
                                     upgradetest::without(compared(ref), kRaced)),
              "");
    if (c.run == Run::FactorySettleAfterKill) {
        EXPECT_EQ(upgradetest::filesDiff(bootFiles(nas.m.inspect("/dev/kovaboot1").tree()), factoryBefore), "");
    }
    nas.expectReleased();
}

const Case kCases[] = {
    {"Loop_WholeRun_Top0777", 0777, Run::Good, true},
    {"Loop_WholeRun_Top1777", 01777, Run::Good, true},
    {"Loop_FailingRun_Top0777", 0777, Run::Failing, true},
    {"Loop_FailingRun_Top1777", 01777, Run::Failing, true},
    {"Loop_SettleOfAKilledRun_Top0777", 0777, Run::SettleAfterKill, true},
    {"Loop_SettleOfAKilledRun_Top1777", 01777, Run::SettleAfterKill, true},
    {"Loop_FactorySettleOfAKilledGroupRun_Top0777", 0777, Run::FactorySettleAfterKill, true},
    {"Loop_FactorySettleOfAKilledGroupRun_Top1777", 01777, Run::FactorySettleAfterKill, true},
    // One exchange of every directory there: once the backup is recorded,
    // in the middle of the image set (rd.gz saved on the volume), once
    // every image is in; for the failing run before its last verification
    // and the rollback; before the settle of a killed run.
    {"Once_BackupRecorded", 0777, Run::Good, false, "rename:.record:#1"},
    {"Once_InTheImageSet", 0777, Run::Good, false, "rename:zImage:#1"},
    {"Once_ImagesIn", 0777, Run::Good, false, "P:80:#1"},
    {"Once_FailingRun_BackupRecorded", 0777, Run::Failing, false, "rename:.record:#1"},
    {"Once_FailingRun_InTheImageSet", 0777, Run::Failing, false, "rename:zImage:#1"},
    {"Once_FailingRun_BeforeTheRollback", 0777, Run::Failing, false, "P:60:#5"},
    {"Once_BeforeTheSettle", 0777, Run::SettleAfterKill, false},
    {"Once_BeforeTheFactorySettle", 0777, Run::FactorySettleAfterKill, false},
};

INSTANTIATE_TEST_SUITE_P(AnotherUser, BootDirsExchanged, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
