// Every way an upgrade run fails, on the sample NAS with the real updater:
// the exit code, the progress left, the second boot partition (restored or
// not), the image backup, the staged payload, the update log, and the boot
// lock and mounts given back.
#include <algorithm>
#include <functional>
#include <optional>

#include "eventually.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using hvxsim::Patch;

enum class Partition { Before, Installed };
enum class Backup {
    Earlier,  // the earlier run's backup is still there
    Removed,  // the run removed the backup directory
    Blocked,  // the file held in the backup directory's place is still there
    Renewed,  // the run's own backup replaced the earlier one and stays
};

// The backup directory is this run's: the earlier run's file is gone, and
// it holds its record and the saved images, each as the partition had it.
void expectRenewedBackup(UpdateNas &nas, const Files &before)
{
    EXPECT_FALSE(nas.m.root().exists(kEarlierBackup));
    auto names = nas.m.root().list(kBackup);
    EXPECT_TRUE(std::find(names.begin(), names.end(), ".record") != names.end());
    for (const auto &name : names) {
        if (name == ".record") continue;
        auto it = before.find(name);
        ASSERT_TRUE(it != before.end()) << name << " was not on the partition";
        EXPECT_TRUE(nas.m.root().read(std::string(kBackup) + "/" + name) == it->second) << name;
    }
}

struct FailureCase {
    const char *name;
    std::vector<std::string> args;
    int code;
    const char *progress;
    Partition partition;
    Backup backup;
    const char *message;  // logged by the failing step (prefix)
    hvxsim::UpdatePatchSpec want = {};
    std::function<void(Patch &)> patch = {};              // before the patch is sealed
    std::function<std::string(std::string)> sums = {};    // the sealed checksum file, edited
    std::function<void(UpdateNas &)> prepare = {};        // after the install, part of "before"
    std::function<void(UpdateNas &)> breakIt = {};        // just before the run
    std::function<void(UpdateNas &)> undo = {};           // after the run, before the partition is read
    std::string faults = {};
    std::optional<std::string> argv0 = {};
    bool payloadStaged = false;
    int fiveSecondWaits = -1;  // the waits before a verification; -1: not counted
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// The patch's zImage with one byte other than its checksum line says.
template <class F>
hvxsim::UpdatePatchSpec with(F change)
{
    hvxsim::UpdatePatchSpec s;
    change(s);
    return s;
}
const hvxsim::UpdatePatchSpec kNoZImage = with([](auto &s) { s.leaveOut = {"zImage"}; });
void shipChangedZImage(Patch &p)
{
    std::string changed = hvxsim::updateImages().at("zImage");
    changed[changed.size() / 3] ^= 0x20;
    p.file("zImage", changed, false);
}
std::string lineOfGoodZImage(std::string sums)
{
    return sums + hvxsim::checksumLine("zImage", hvxsim::updateImages().at("zImage")) + "\n";
}

// The factory partition's GRUB boot loader at version 3; the patch brings
// version 4 and the loader, whose line in the patch's checksum file is given
// by the hook.
void grubLoader(Patch &p)
{
    p.file("GRUB_VER", "GRUB_VERSION=\"4\"\n", false);
    p.file("KovaBootLoader.efi", hvxsim::sampleBytes(8 << 10, 200), false);
}
std::string lineOfAnotherLoader(std::string sums)
{
    return sums + hvxsim::checksumLine("KovaBootLoader.efi", hvxsim::sampleBytes(8 << 10, 201)) + "\n";
}
void factoryAtGrub3(UpdateNas &nas) { nas.m.inspect("/dev/kovaboot1").tree().write("/GRUB_VER", "GRUB_VERSION=\"3\"\n"); }

// 255 characters, as many as the patch directory setting holds.
const std::string kLongestDir = "/volume1/" + std::string(246, 'd');
void copyToLongestDir(UpdateNas &nas)
{
    nas.m.sh("mkdir -p " + kLongestDir + " && cp -a /volume1/upd@te/. " + kLongestDir + "/");
}

void bindOverBoot2(UpdateNas &nas) { nas.m.bind("/dev/null", "/dev/kovaboot2"); }
void unbindBoot2(UpdateNas &nas) { nas.m.unmount("/dev/kovaboot2"); }

const FailureCase kCases[] = {
    {"StartDirectoryNotOpened", {}, 1, "A:-1:      ", Partition::Before, Backup::Earlier,
     "fail to open current directory. errno=13, Permission denied", {}, {}, {}, {}, {}, {}, "open-cwd"},
    {"PatchDirectoryNotEntered", {}, 3, "A:-3:      ", Partition::Before, Backup::Earlier,
     "fail to chdir, errno = 2, No such file or directory", {}, {}, {}, {}, {}, {}, "", "/volume1/missing/updater"},
    // Cut to the setting's 255 characters it would name another directory.
    {"PatchDirectoryTooLongForTheSetting", {}, 3, "A:-3:      ", Partition::Before, Backup::Earlier,
     "fail to chdir, errno = 36, File name too long", {}, {}, {}, {}, {}, {}, "",
     "/volume1/" + std::string(250, 'd') + "/updater"},
    // The longest directory the setting holds is entered; one character more
    // is refused, though cut to fit it would name that very directory.
    {"PatchDirectoryOfTheLongestPath", {}, 10, "A:-10:      ", Partition::Before, Backup::Earlier,
     "fail to analyze, error = 10, ", with([](auto &s) { s.version.build = 7500; }), {}, {}, copyToLongestDir, {}, {},
     "", kLongestDir + "/updater"},
    {"PatchDirectoryOneCharacterTooLong", {}, 3, "A:-3:      ", Partition::Before, Backup::Earlier,
     "fail to chdir, errno = 36, File name too long", with([](auto &s) { s.version.build = 7500; }), {}, {},
     copyToLongestDir, {}, {}, "", kLongestDir + "d/updater"},
    // Entered through a short link, the directory's own name does not fit.
    {"PatchDirectoryNameTooLongOnceEntered", {}, 3, "A:-3:      ", Partition::Before, Backup::Earlier,
     "fail to chdir, errno = 34, Numerical result out of range", {}, {}, {},
     [](UpdateNas &nas) {
         std::string deep = "/volume1/" + std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(60, 'c');
         nas.m.sh("mkdir -p " + deep + " && cp -a /volume1/upd@te/. " + deep + "/ && ln -s " + deep + " /volume1/short");
     },
     {}, {}, "", "/volume1/short/updater"},
    {"AnalysisRefusesABuildNotNewer", {}, 10, "A:-10:      ", Partition::Before, Backup::Earlier,
     "fail to analyze, error = 10, ", with([](auto &s) { s.version.build = 7500; })},
    {"SmallUpdateOfAnotherPlatform", {"-r", "/volume1"}, 12, "A:-12:      ", Partition::Before, Backup::Earlier,
     "fail to analyze smallupdate Unique", with([](auto &s) { s.version.unique = "hvx_other_x86_64"; })},
    {"BootPartitionFileNotRemoved", {}, 21, "A:-21:      ", Partition::Before, Backup::Earlier,
     "Failed to mount boot partition", {}, {}, {}, {}, bindOverBoot2, unbindBoot2},
    {"BootLoaderScriptNotRun", {}, 19, "P:-19:      ", Partition::Before, Backup::Earlier,
     "fail to check if the uboot update is needed", {},
     [](Patch &p) { p.file("uboot_do_upd.sh", "echo ran > /tmp/uboot.ran\n"); }, {}, {}, {}, {},
     "system=/bin/sh uboot_do_upd.sh"},
    // The patch's own boot-loader script takes the partition away.
    {"SecondBootPartitionNotMounted", {}, 21, "P:-21:      ", Partition::Before, Backup::Earlier,
     "fail to unlock boot partition", {},
     [](Patch &p) { p.file("uboot_do_upd.sh", "mount --bind /dev/null /dev/kovaboot2\n"); }, {}, {}, {},
     unbindBoot2},
    {"BootImageTableNotInitialised", {}, 19, "P:-19:      ", Partition::Before, Backup::Earlier,
     "fail to initialize patch info", kNoZImage},
    // The backup directory's name is held by a mount: no directory of the
    // run's own can take it.
    {"BootImagesNotBackedUp", {}, 15, "P:-15:      ", Partition::Before, Backup::Blocked, "failed to backup images",
     {}, {}, {},
     [](UpdateNas &nas) {
         nas.m.sh("rm -rf /volume1/kovab@ckup");
         nas.m.root().write(kBackup, "not a directory");
         nas.m.root().write("/root/held", "not a directory");
         nas.m.bind("/root/held", kBackup);
     },
     {}, [](UpdateNas &nas) { nas.m.unmount(kBackup); }},
    // A zImage larger than the room left: the copy fails, the images come back.
    {"BootImagesNotInstalled", {}, 16, "P:-16:      ", Partition::Before, Backup::Renewed, "failed to install images",
     with([](auto &s) { s.zImageBytes = 1u << 20; }), {}, {}, [](UpdateNas &nas) { nas.fillPartition("/dev/kovaboot2", 300); }},
    // The vendor file goes by "vender" in the patch, and its line is looked
    // for under the partition's name: no line, so the install stops.
    {"PatchShippingVender", {}, 16, "P:-16:      ", Partition::Before, Backup::Renewed, "Fail to get checksum. [",
     {}, [](Patch &p) { p.file("vender", hvxsim::sampleBytes(1 << 10, 105)); }},
    {"VerificationFailsInAGroupUpdate", {"-g"}, 21, "P:-21:      ", Partition::Installed, Backup::Earlier,
     "failed to verify images, retry 0", kNoZImage, shipChangedZImage, lineOfGoodZImage, {}, {}, {}, "", {}, false,
     1},
    {"VerificationFailsFiveTimes", {}, 21, "P:-21:      ", Partition::Before, Backup::Removed,
     "failed to verify images, retry 4", kNoZImage, shipChangedZImage, lineOfGoodZImage, {}, {}, {}, "", {}, false,
     5},
    {"FactoryUpdateGivesUpInAGroupUpdate", {"-g"}, 21, "P:-21:      ", Partition::Installed, Backup::Earlier,
     "fail to verify checksum.", {}, grubLoader, lineOfAnotherLoader, factoryAtGrub3},
    // No line for the loader at all: every try fails to gather it.
    {"FactoryUpdateFails", {}, 21, "P:-21:      ", Partition::Before, Backup::Removed,
     "fail to upgrade factory partition", {}, grubLoader, {}, factoryAtGrub3},
    {"GroupCopyToFactoryFailsFiveTimes", {"-g"}, 21, "P:-21:      ", Partition::Installed, Backup::Removed,
     "fail to specially upgrade factory partition", {},
     [](Patch &p) { p.file(".update_kovaboot1", "", false); }},
    {"BiosImageNotStaged", {}, 21, "P:-21:      ", Partition::Before, Backup::Removed, "fail to upgrade BIOS",
     with([](auto &s) { s.bios = false; })},
    // The partition cannot be mounted again for the rollback: nothing is
    // restored and the backup stays for another try.
    {"RollbackCannotMountThePartition", {}, 21, "P:-21:      ", Partition::Installed, Backup::Renewed,
     "fail to rollback flash (mount)", with([](auto &s) { s.bios = false; }), {}, {}, {}, {}, {}, "mount-after=P:80"},
    // A system file without a line in the patch's checksum file.
    {"MigrationBackupFailsOnDualHead", {}, 61, "C:-61:      ", Partition::Before, Backup::Removed,
     "Failed to backup image", {}, [](Patch &p) { p.file("notes.txt", "no line for me", false); }, {},
     [](UpdateNas &nas) {
         hvxsim::SystemSpec sys;
         sys.defaultsInfo = {{"support_dual_head", "yes"}};
         nas.m.installSystem(sys);
     }},
    {"PayloadStagingFailsOnACorruptArchive", {"-x"}, 26, "C:-26:      ", Partition::Before, Backup::Removed,
     "Fail to move/extract hda1 and packages!!", with([](auto &s) { s.archive = false; }),
     [](Patch &p) { p.file("hda1.tgz", "this is no xz archive", false); }},
    // Without a flash update nothing is rolled back, yet an earlier backup goes.
    {"PayloadStagingFailsWithoutFlashUpdate", {"-x"}, 26, "C:-26:      ", Partition::Before, Backup::Removed,
     "Fail to move/extract hda1 and packages!!", with([](auto &s) { s.archive = false; }),
     [](Patch &p) {
         p.file("noflashupdate", "", false);
         p.file("hda1.tgz", "this is no xz archive", false);
     }},
    // Written over "R:0:        " (itself over "C:100:      "): one blank stays.
    {"ReturnToStartFailsAfterSuccess", {}, 2, "R:-2:       ", Partition::Installed, Backup::Removed,
     "Congratulations!! The update has been completed!!", {}, {}, {}, {}, {}, {}, "fchdir", {}, true},
    {"ReturnToStartFailsAfterAFailure", {}, 2, "P:-2:      ", Partition::Before, Backup::Earlier,
     "fail to initialize patch info", kNoZImage, {}, {}, {}, {}, {}, "fchdir"},
};

class UpgradeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpgradeFailure, EndsAsTheTableSays)
{
    const FailureCase &c = GetParam();
    UpdateNas nas;
    Patch p = hvxsim::updatePatchFiles(nas.m, c.want);
    if (c.patch) c.patch(p);
    hvxsim::sealUpdatePatch(p);
    if (c.sums) p.checksumText(c.sums(p.checksumFile()));
    nas.install(p);
    nas.m.root().write(kEarlierBackup, "from an earlier run");
    if (c.prepare) c.prepare(nas);
    Files before = nas.partition("/dev/kovaboot2");
    if (c.breakIt) c.breakIt(nas);

    hvxsim::Command cmd = nas.command(c.args, c.faults);
    if (c.argv0) cmd.argv0 = *c.argv0;
    hvxsim::RunResult r = nas.m.run(cmd);
    if (c.undo) c.undo(nas);

    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), c.code);
    EXPECT_EQ(nas.progress(), c.progress);
    EXPECT_EQ(nas.lastLogLine(), "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")\n");
    EXPECT_TRUE(nas.logged("Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")"));
    auto messages = nas.m.logMessages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string &m) { return m.rfind(c.message, 0) == 0; }))
        << c.message;

    Files after = nas.partition("/dev/kovaboot2");
    if (c.partition == Partition::Before)
        EXPECT_EQ(filesDiff(after, before), "");
    else
        EXPECT_TRUE(holdsImagesOf(after, p));

    switch (c.backup) {
    case Backup::Earlier:
        EXPECT_TRUE(nas.m.root().exists(kEarlierBackup));
        break;
    case Backup::Removed:
        EXPECT_FALSE(nas.m.root().exists(kBackup));
        break;
    case Backup::Blocked:
        EXPECT_EQ(nas.m.root().read(kBackup), "not a directory");
        break;
    case Backup::Renewed:
        expectRenewedBackup(nas, before);
        break;
    }
    if (c.fiveSecondWaits >= 0) {
        int waits = 0;
        for (const auto &w : nas.m.sleeps()) waits += w.function == "sleep" && w.nanoseconds == 5000000000ull;
        EXPECT_EQ(waits, c.fiveSecondWaits);
    }
    if (c.payloadStaged)
        EXPECT_TRUE(nas.m.root().exists("/volume1/KovaUpgrade.tar"));
    else
        EXPECT_EQ(nas.payloadLeft(), std::vector<std::string>{});
    nas.expectReleased();
}

// Without a flash update a failure touches no boot partition: no BIOS
// rollback and no mount, whatever an earlier run staged there.
TEST(UpgradeFailureWithoutFlashUpdate, TouchesNoBootPartition)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int code;
        hvxsim::UpdatePatchSpec want;
        std::function<void(Patch &)> patch;
        bool dualHead;
    } cases[] = {
        {"payload staging fails", {"-x"}, 26, with([](auto &s) { s.archive = false; }),
         [](Patch &p) { p.file("hda1.tgz", "this is no xz archive", false); }, false},
        {"migration backup fails on a dual-head system", {}, 61, {},
         [](Patch &p) { p.file("notes.txt", "no line for me", false); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateNas nas;
        Patch p = hvxsim::updatePatchFiles(nas.m, c.want);
        p.file("noflashupdate", "", false);
        c.patch(p);
        hvxsim::sealUpdatePatch(p);
        nas.install(p);
        hvxsim::SystemSpec sys;
        sys.info = {{"enableRCPower", "no"}};
        if (c.dualHead) sys.defaultsInfo = {{"support_dual_head", "yes"}};
        nas.m.installSystem(sys);
        // A BIOS image and the RC power marker that an earlier run left.
        nas.m.inspect("/dev/kovaboot2").tree().write("/bios.ROM", "staged by an earlier run");
        nas.m.root().write("/var/.updater_enable_rcpower", "");
        Files before = nas.partition("/dev/kovaboot2");

        hvxsim::RunResult r = nas.run(c.args);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), c.code);
        EXPECT_EQ(filesDiff(nas.partition("/dev/kovaboot2"), before), "");
        EXPECT_TRUE(nas.m.root().exists("/var/.updater_enable_rcpower"));
        EXPECT_FALSE(nas.logged("Recover the RCpower setting"));
        EXPECT_EQ(nas.m.uartBytes(), "");
        EXPECT_TRUE(nas.m.biosRequests().empty());
        // The boot lock was never taken: nothing was mounted.
        EXPECT_EQ(nas.m.installFlagWrites(), "");
        nas.expectReleased();
    }
}

// A group update keeps no image backup and is never rolled back: what an
// earlier run saved is neither written to nor put back on the partition.
TEST(UpgradeGroupUpdate, AnEarlierImageBackupIsLeftAlone)
{
    struct Case {
        const char *name;
        int code;
        hvxsim::UpdatePatchSpec want;
        std::function<void(Patch &)> patch;
        std::function<std::string(std::string)> sums;
        unsigned roomKb;  // 0: the partition is not filled
    } cases[] = {
        {"install fails", 16, with([](auto &s) { s.zImageBytes = 1u << 20; }), {}, {}, 300},
        {"verification fails", 21, kNoZImage, shipChangedZImage, lineOfGoodZImage, 0},
    };
    const Files earlier = {{"earlier", "from an earlier run"},
                           {"zImage", "zImage of an earlier run"},
                           {"rd.gz", "rd.gz of an earlier run"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateNas nas;
        Patch p = hvxsim::updatePatchFiles(nas.m, c.want);
        if (c.patch) c.patch(p);
        hvxsim::sealUpdatePatch(p);
        if (c.sums) p.checksumText(c.sums(p.checksumFile()));
        nas.install(p);
        for (const auto &[name, text] : earlier) nas.m.root().write(std::string(kBackup) + "/" + name, text);
        if (c.roomKb) nas.fillPartition("/dev/kovaboot2", c.roomKb);

        hvxsim::RunResult r = nas.run({"-g"});
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), c.code);
        Files backup;
        for (const auto &name : nas.m.root().list(kBackup))
            backup[name] = nas.m.root().read(std::string(kBackup) + "/" + name);
        EXPECT_EQ(filesDiff(backup, earlier), "");
        Files after = nas.partition("/dev/kovaboot2");
        for (const auto &[name, text] : earlier) EXPECT_NE(after[name], text) << name;
        for (const auto &msg : nas.m.logMessages()) EXPECT_NE(msg.rfind("Restoring [", 0), 0u) << msg;
        nas.expectReleased();
    }
}

// The partition taken away for the wait before a verification, in real
// time: the run is held by the stage point once the images are installed
// (P:60), while it still has the partition mounted; the test takes the
// device away and lets it go on to give up the lock, wait and mount again.
TEST(UpgradeFailureInRealTime, SecondBootPartitionNotMountedForTheVerification)
{
    const std::string lib = "/.sim/lib/libsim_stagepoint.so", hold = "/tmp/.stagepoint.hold";
    UpdateNas nas;
    hvxsim::Patch p = hvxsim::updatePatch(nas.m);
    nas.install(p);
    nas.m.root().write(kEarlierBackup, "from an earlier run");
    nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), lib);
    hvxsim::Command c = nas.command({});
    c.fakeClock = false;
    c.preload.push_back(lib);
    c.env.push_back("HVX_SIM_AT=P:60:#1=hold:" + hold);
    const Files before = nas.partition("/dev/kovaboot2");
    hvxsim::Process run = nas.m.start(c);
    hvxtest::eventually([&] { return nas.m.root().exists(hold) || !run.running(); }, std::chrono::seconds(120));
    ASSERT_TRUE(nas.m.root().exists(hold)) << "the images were never installed";
    EXPECT_EQ(nas.progress(), "P:60:      ");
    bindOverBoot2(nas);
    nas.m.root().remove(hold);
    hvxsim::RunResult r = run.wait();
    unbindBoot2(nas);

    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 21);
    EXPECT_EQ(nas.progress(), "P:-21:      ");
    EXPECT_TRUE(nas.logged("fail to unlock boot partition"));
    EXPECT_FALSE(nas.logged("fail to rollback flash (mount)"));  // no rollback is tried
    EXPECT_TRUE(holdsImagesOf(nas.partition("/dev/kovaboot2"), p));
    expectRenewedBackup(nas, before);
    EXPECT_EQ(nas.payloadLeft(), std::vector<std::string>{});
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeFailure, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
