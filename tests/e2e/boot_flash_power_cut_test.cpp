// A power cut at each step of the flash update of the second boot partition
// and at each step of the factory partition's sets: the devices copied while
// the run is held there (the boot partitions kept mounted as a NAS keeps
// them between the run's mounts, the volume and /var on disks of their own).
// In the copies both boot partitions pass "e2fsck -fn" and every boot file
// is the earlier or the new one whole; the next run on a machine holding
// the copies ends as a clean run does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "boot_flash_scenes.h"
#include "eventually.h"

namespace {

using namespace bootflash;
using namespace std::chrono_literals;
using upgradetest::kPatchDir;
using upgradetest::transplant;

constexpr const char *kHold = "/tmp/.stagepoint.hold";
const std::string kOldLoader = hvxsim::sampleBytes(8 << 10, 210);
const std::string kNewLoader = hvxsim::sampleBytes(24 << 10, 211);
const std::vector<std::string> kFactoryFiles = {"/EFI/boot/KovaBootLoader.efi", "/EFI/boot/checksum.kova",
                                                "/GRUB_VER"};

hvxsim::Options onDisks()
{
    hvxsim::Options o;
    o.volumesOnImages = true;
    return o;
}

// The update patch with a newer boot loader for the factory partition,
// which holds an older one at GRUB version 3.
void prepare(UpdateNas &nas)
{
    nas.m.keepVarOnDisk();
    hvxsim::Patch p = hvxsim::updatePatchFiles(nas.m);
    p.file("GRUB_VER", "GRUB_VERSION=\"4\"\n", false);
    p.file("KovaBootLoader.efi", kNewLoader);
    hvxsim::sealUpdatePatch(p);
    nas.install(p);
    hvxsim::Machine::Mounted factory = nas.m.inspect("/dev/kovaboot1");
    factory.tree().write("/GRUB_VER", "GRUB_VERSION=\"3\"\n");
    factory.tree().write("/EFI/boot/KovaBootLoader.efi", kOldLoader);
    factory.tree().write("/EFI/boot/checksum.kova", hvxsim::checksumLine("KovaBootLoader.efi", kOldLoader) + "\n");
}

// What stands in the root of the tree goes (but lost+found).
void clear(const hvxsim::Tree &t, const std::string &dir)
{
    for (const auto &name : t.list(dir))
        if (name != "lost+found") t.remove((dir == "/" ? "" : dir) + "/" + name);
}

struct Point {
    const char *name;
    const char *at;
};
void PrintTo(const Point &p, std::ostream *os) { *os << p.name; }

class FlashPowerCut : public ::testing::TestWithParam<Point> {};

TEST_P(FlashPowerCut, CopiesAreWholeAndTheNextRunEndsClean)
{
    const Point &p = GetParam();
    UpdateNas nas(onDisks());
    prepare(nas);
    for (const char *node : {"/dev/kovaboot1", "/dev/kovaboot2"}) nas.m.keepMounted(node, "ext2");
    nas.m.keepMounted("/dev/sda1");
    const Files earlier1 = bootFiles(nas.m.inspect("/dev/kovaboot1").tree());
    const Files earlier2 = bootFiles(nas.m.inspect("/dev/kovaboot2").tree());
    std::vector<std::string> images;
    for (const auto &n : kImages) images.push_back("/" + n);

    hvxsim::Process run = nas.m.start(commandAt(nas, kPatchDir, {}, p.at, std::string("hold:") + kHold));
    ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists(kHold) || !run.running(); }, 120s));
    ASSERT_TRUE(nas.m.root().exists(kHold)) << "the run ended before " << p.at;

    // The disks at this instant; the run then goes on to its end, which is
    // the clean run the next one must equal.
    hvxsim::Machine::FsCheck fsck1, fsck2;
    hvxsim::Machine::Mounted boot1 = nas.m.powerCut("/dev/kovaboot1", "ext2", &fsck1);
    hvxsim::Machine::Mounted boot2 = nas.m.powerCut("/dev/kovaboot2", "ext2", &fsck2);
    hvxsim::Machine::Mounted var = nas.m.powerCut("/var");
    hvxsim::Machine::Mounted volume = nas.m.powerCut("/volume1");
    hvxsim::Machine::Mounted root = nas.m.powerCut("/dev/sda1");
    nas.m.root().remove(kHold);
    hvxsim::RunResult clean = run.wait();
    ASSERT_TRUE(clean.exited());
    ASSERT_EQ(clean.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());

    EXPECT_EQ(fsck1.status, 0) << fsck1.output;
    EXPECT_EQ(fsck2.status, 0) << fsck2.output;
    EXPECT_EQ(eachWhole(bootFiles(boot1.tree()), earlier1, bootFiles(nas.m.inspect("/dev/kovaboot1").tree()),
                        kFactoryFiles),
              "");
    EXPECT_EQ(eachWhole(bootFiles(boot2.tree()), earlier2, bootFiles(nas.m.inspect("/dev/kovaboot2").tree()), images),
              "");

    // A machine whose disks are the copies.
    UpdateNas next(onDisks());
    next.m.keepVarOnDisk();
    for (const char *node : {"/dev/kovaboot1", "/dev/kovaboot2"}) {
        hvxsim::Machine::Mounted to = next.m.inspect(node);
        clear(to.tree(), "/");
        transplant(node == std::string("/dev/kovaboot1") ? boot1.tree() : boot2.tree(), "/", to.tree(), "/");
    }
    clear(next.m.root(), "/var");
    transplant(var.tree(), "/", next.m.root(), "/var");
    clear(next.m.root(), "/volume1");
    transplant(volume.tree(), "/", next.m.root(), "/volume1");
    {
        hvxsim::Machine::Mounted nextRoot = next.m.inspect("/dev/sda1", "ext4");
        nextRoot.tree().remove("/.kova");
        transplant(root.tree(), "/.kova", nextRoot.tree(), "/.kova");
    }

    hvxsim::RunResult r = next.m.run(commandAt(next, kPatchDir, {}));
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(next.m.logMessages());
    // The last verification's scratch file: a factory partition that was
    // brought up to date before the cut is not verified again.
    EXPECT_EQ(upgradetest::filesDiff(upgradetest::without(compared(next), {"/tmp/cksum.tmp"}),
                                     upgradetest::without(compared(nas), {"/tmp/cksum.tmp", "/tmp/.stagepoint"})),
              "");
    next.expectReleased();
}

const Point kPoints[] = {
    // The second boot partition: the backup and its record on disk, the
    // flash record, the old zImage kept under its second name before the
    // new one is renamed over it, each image renamed into place, the
    // checksum file, every image in.
    {"Second_AfterTheBackup", "rename:.record:#1"},
    {"Second_AfterTheRecord", "rename:.updater_kovaboot2.flash:#1"},
    {"Second_ZImageKeptBeside", "link:.zImage.old:#1"},
    {"Second_AfterZImage", "rename:zImage:#1"},
    {"Second_AfterRdGz", "rename:rd.gz:#1"},
    {"Second_AfterGrubCksum", "rename:grub_cksum.kova:#1"},
    {"Second_AfterTheChecksumFile", "rename:checksum.kova:#1"},
    {"Second_Installed", "P:80:#1"},
    // The factory partition: the loader's set recorded, the old loader kept
    // under its second name (the instant at which the name was missing when
    // the old one was renamed away first), the new loader in, its checksum
    // file in, the set committed; the GRUB version's set.
    {"Factory_SetRecorded", "rename:.updater_kovaboot1.replace:#1"},
    {"Factory_LoaderKeptBeside", "link:.KovaBootLoader.efi.old:#1"},
    {"Factory_AfterTheLoader", "rename:KovaBootLoader.efi:#1"},
    {"Factory_AfterItsChecksumFile", "rename:checksum.kova:#2"},
    {"Factory_SetCommitted", "rename:.updater_kovaboot1.replace.done:#1"},
    {"Factory_AfterGrubVer", "rename:GRUB_VER:#1"},
    {"AfterTheFlashUpdate", "C:0:#1"},
};

INSTANTIATE_TEST_SUITE_P(Table, FlashPowerCut, ::testing::ValuesIn(kPoints),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
