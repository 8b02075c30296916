// Upgrade runs that succeed, on the sample NAS with the real updater: each
// with its whole progress sequence, the waits it made, and what it left on
// the boot partitions, the data volume and the installed root.
#include <algorithm>
#include <functional>

#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using hvxsim::Patch;
using Seq = std::vector<std::string>;

// The flash phase's progress steps, which cases with a flash update put before their staging
// steps; BiosImageStaged spells its sequence out because it adds P:90 between P:80 and P:100.
const Seq kFlash = {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100"};
// Takes the left sequence by value and appends the right one, so kFlash stays unchanged: kFlash +
// Seq{"C:0", "C:70", "C:100", "R:0", "R:0"} gives Ordinary's 9 + 5 = 14 steps in order.
Seq operator+(Seq a, const Seq &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One table row: the updater's arguments, its expected progress steps in order, how many
// five-second sleeps it makes, and optional hooks that edit the patch before sealing, prepare the
// machine after install, and check the result after the run.
struct SuccessCase {
    const char *name;
    std::vector<std::string> args;
    Seq progress;
    // Counts only sleep calls of exactly 5000000000 ns; other waits the run makes are ignored.
    int fiveSecondWaits;
    std::function<void(Patch &)> patch = {};
    std::function<void(UpdateNas &)> machine = {};
    std::function<void(UpdateNas &, const Patch &)> check = {};
    bool network = false;  // no "/initrd": the installed system is on the disk
};

void PrintTo(const SuccessCase &c, std::ostream *os) { *os << c.name; }

// Reads the second boot partition after the run; it must hold the patch's images and neither old
// network tool archive, which Ordinary plants beforehand.
void expectInstalled(UpdateNas &nas, const Patch &p)
{
    Files after = nas.partition("/dev/kovaboot2");
    EXPECT_TRUE(holdsImagesOf(after, p));
    EXPECT_FALSE(after.count("i211Tools.tgz") || after.count("i211-tools.txz"));
}

// Compares against nas.before, which the test takes after the machine hook, so only changes made
// by the run show; the patch is unused but keeps the check signature.
void expectUntouched(UpdateNas &nas, const Patch &)
{
    EXPECT_EQ(filesDiff(nas.partition("/dev/kovaboot2"), nas.before), "");
}

// Replaces the installed system with one of the given build number; BiosImageStaged uses 2000 and
// then expects bios.ROM flashed and the extra P:90 step.
void installedBuild(UpdateNas &nas, int build)
{
    hvxsim::SystemSpec sys;
    sys.build = build;
    nas.m.installSystem(sys);
}

// A script of the patch that writes its arguments where the test finds them.
void recordingScript(Patch &p, const std::string &name, const std::string &tail)
{
    // The script writes its arguments to /tmp/<name>.args and then runs tail; called with no
    // arguments, the file holds only "\n". The mode is set so the updater can execute it.
    p.file(name, "#!/bin/sh\necho \"$*\" > /tmp/" + name + ".args\n" + tail + "\n", false);
    p.mode(name, 0755);
}

// Small and group updates expect no C:70 step; small updates also make no five-second wait and
// leave no payload on the volume.
const SuccessCase kCases[] = {
    {"Ordinary", {}, kFlash + Seq{"C:0", "C:70", "C:100", "R:0", "R:0"}, 1, {},
     [](UpdateNas &nas) {
         // The old network tools go before anything else changes.
         auto boot = nas.m.inspect("/dev/kovaboot2");
         boot.tree().write("/i211Tools.tgz", "old tools");
         boot.tree().write("/i211-tools.txz", "old tools");
     },
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         // After a success the backup for a rollback is gone.
         EXPECT_FALSE(nas.m.root().exists(kBackup));
         EXPECT_FALSE(nas.payloadLeft().empty());
     }},
    {"NetworkInstallation", {}, kFlash + Seq{"C:0", "C:70", "C:100", "R:0", "R:0"}, 1, {}, {},
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         EXPECT_FALSE(nas.payloadLeft().empty());
     },
     true},
    {"StageLetterS", {"-s"}, kFlash + Seq{"C:0", "C:70", "C:100", "S:0", "S:0"}, 1, {}, {}, expectInstalled},
    {"SmallUpdate", {"-r", "/volume1"}, kFlash + Seq{"C:0", "C:100", "R:0", "R:0"}, 0, {}, {},
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         // A small update leaves nothing at the payload names, and without -i no recovery patch on
         // the installed root.
         EXPECT_EQ(nas.payloadLeft(), std::vector<std::string>{});
         auto root = nas.m.inspect("/dev/sda1", "ext4");
         EXPECT_FALSE(root.tree().exists("/.kova/patch"));
     }},
    {"SmallUpdateWithMigrationBackup", {"-r", "/volume1", "-i"}, kFlash + Seq{"C:0", "C:100", "R:0", "R:0"}, 0, {}, {},
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         EXPECT_EQ(nas.payloadLeft(), std::vector<std::string>{});
         auto root = nas.m.inspect("/dev/sda1", "ext4");
         // With -i the recovery patch is kept on the installed root, down to its checksum file.
         EXPECT_TRUE(root.tree().exists("/.kova/patch/checksum.kova"));
     }},
    {"GroupUpdate", {"-g"}, kFlash + Seq{"C:0", "C:100", "R:0", "R:0"}, 1, {},
     [](UpdateNas &nas) { nas.m.sh("rm -rf /volume1/kovab@ckup"); },
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         // Never rolled back, so nothing is backed up.
         EXPECT_FALSE(nas.m.root().exists(kBackup));
         EXPECT_EQ(nas.payloadLeft(), std::vector<std::string>{});
     }},
    {"GroupUpdateOfTheFactoryBootFiles", {"-g"}, kFlash + Seq{"C:0", "C:100", "R:0", "R:0"}, 1,
     [](Patch &p) {
         // The marker makes the group update write the first boot partition too, including the
         // boot menu at /EFI/boot/grub.conf.
         p.file(".update_kovaboot1", "", false);
         p.file("grub.conf", "menuentry hvx {}\n", false);
     },
     [](UpdateNas &nas) { nas.m.inspect("/dev/kovaboot1").tree().write("/EFI/boot/grub.conf", "old menu\n"); },
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         auto factory = nas.m.inspect("/dev/kovaboot1");
         auto images = hvxsim::updateImages();
         EXPECT_EQ(factory.tree().read("/zImage"), images.at("zImage"));
         EXPECT_EQ(factory.tree().read("/rd.gz"), images.at("rd.gz"));
         EXPECT_EQ(factory.tree().read("/EFI/boot/grub.conf"), "menuentry hvx {}\n");
     }},
    {"NoFlashUpdate", {}, Seq{"C:0", "C:70", "C:100", "R:0", "R:0"}, 0,
     [](Patch &p) { p.file("noflashupdate", "", false); }, {},
     [](UpdateNas &nas, const Patch &p) {
         expectUntouched(nas, p);
         // The backup the test wrote before the run is removed even when nothing is flashed.
         EXPECT_FALSE(nas.m.root().exists(kEarlierBackup));
     }},
    {"BiosImageStaged", {"-r", "/volume1"}, {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:90",
                                             "P:100", "C:0", "C:100", "R:0", "R:0"},
     1, {}, [](UpdateNas &nas) { installedBuild(nas, 2000); },
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         // ASSERT_NE ends the check before the iterator is dereferenced if the patch has no
         // bios.ROM entry.
         auto bios = std::find_if(p.entries().begin(), p.entries().end(), [](auto &e) { return e.name == "bios.ROM"; });
         ASSERT_NE(bios, p.entries().end());
         EXPECT_EQ(nas.partition("/dev/kovaboot2")["bios.ROM"], bios->content);
     }},
    // Only a shell that cannot run fails the boot-loader step.
    {"BootLoaderScriptExitIgnored", {}, kFlash + Seq{"C:0", "C:70", "C:100", "R:0", "R:0"}, 1,
     [](Patch &p) { recordingScript(p, "uboot_do_upd.sh", "exit 1"); }, {},
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         EXPECT_EQ(nas.m.root().read("/tmp/uboot_do_upd.sh.args"), "\n");
     }},
    {"BootLoaderScriptKilledIgnored", {}, kFlash + Seq{"C:0", "C:70", "C:100", "R:0", "R:0"}, 1,
     [](Patch &p) { recordingScript(p, "uboot_do_upd.sh", "kill -9 $$"); }, {}, expectInstalled},
    // The patch's program learns the patch directory and the volume; what it
    // returns is only logged.
    {"PatchProgramFailureOnlyLogged", {}, kFlash + Seq{"C:0", "C:70", "C:100", "R:0", "R:0"}, 1,
     [](Patch &p) { recordingScript(p, "updater_manutil", "exit 3"); }, {},
     [](UpdateNas &nas, const Patch &p) {
         expectInstalled(nas, p);
         // Two arguments: the patch directory and the volume; exit 3 still leaves the run a
         // success.
         EXPECT_EQ(nas.m.root().read("/tmp/updater_manutil.args"), "/volume1/upd@te /volume1\n");
         EXPECT_TRUE(nas.logged("updater_manutil exist, execute updater_manutil"));
         EXPECT_TRUE(nas.logged("Fail to execute /volume1/upd@te/updater_manutil"));
     }},
};

class UpgradeSuccess : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(UpgradeSuccess, WholeProgressAndResult)
{
    const SuccessCase &c = GetParam();
    hvxsim::Options options;
    // The network case runs without "/initrd", so the installed system is on the disk.
    options.installed = !c.network;
    UpdateNas nas(options);
    Patch p = hvxsim::updatePatchFiles(nas.m);
    if (c.patch) c.patch(p);
    hvxsim::sealUpdatePatch(p);
    nas.install(p);
    // Written before the run so NoFlashUpdate can see that the run removes it.
    nas.m.root().write(kEarlierBackup, "from an earlier run");
    if (c.machine) c.machine(nas);
    // Taken after the machine hook so expectUntouched sees only the run's changes.
    nas.before = nas.partition("/dev/kovaboot2");

    hvxsim::RunResult r = nas.run(c.args);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(nas.progressSteps(), c.progress);
    // Written over "C:100:      " without truncating: two blanks of it stay.
    EXPECT_EQ(nas.progress(), c.progress.back() + ":      " + "  ");
    EXPECT_EQ(nas.lastLogLine(), "Congratulations!! The update has been completed!!\n");
    EXPECT_TRUE(nas.logged("Congratulations!! The update has been completed!!"));
    int waits = 0;
    // The comparison yields a bool, which adds 1 for each matching sleep.
    for (const auto &s : nas.m.sleeps()) waits += s.function == "sleep" && s.nanoseconds == 5000000000ull;
    EXPECT_EQ(waits, c.fiveSecondWaits);
    if (c.check) c.check(nas, p);
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeSuccess, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
