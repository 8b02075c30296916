// A run of patch A killed in its flash update of the second boot partition
// (after the backup, after its record, after each image, after the
// checksum file, once every image is in), then the next run of each kind.
// The partition never holds a cut file, and the next run that mounts it
// puts back what the killed run changed before it does anything there: it
// ends as the same run ends on a machine where A never ran, its whole end
// state compared (both boot partitions file by file, the volume, the
// installed root, /tmp and /var).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "boot_flash_scenes.h"

namespace {

using namespace bootflash;
using upgradetest::kPatchDir;

enum class Next { Same, Verify, Payload, Small, Group, Factory, Bios, NoFlash };

constexpr const char *kPatchN = "/volume1/updN";

struct KillCase {
    const char *name;
    const char *point;  // the stage point after which the run is killed
    Next next;
};
void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

// The partition's checksum file after A's install: A's lines for each image,
// in the table's order.
std::string checksumAfter(const hvxsim::Patch &a)
{
    std::string out;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kova"}) {
        std::istringstream in(a.checksumFile());
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        for (std::string line; std::getline(in, line);) {
            std::string l = line;
            std::transform(l.begin(), l.end(), l.begin(), ::tolower);
            if (l.find(lower) != std::string::npos) out += line + "\n";
        }
    }
    return out;
}

// The machine before the killed run, with the patch the next run takes.
hvxsim::Patch prepare(UpdateNas &nas, Next next)
{
    hvxsim::Patch a = hvxsim::updatePatch(nas.m);
    nas.install(a);
    if (next == Next::Verify) nas.m.installPatch(patchV(nas.m), kPatchV);
    if (next == Next::Payload) nas.m.installPatch(patchF(nas.m), kPatchF);
    if (next == Next::NoFlash) {
        hvxsim::Patch n = hvxsim::updatePatchFiles(nas.m);
        n.file("noflashupdate", "", false);
        hvxsim::sealUpdatePatch(n);
        nas.m.installPatch(n, kPatchN);
    }
    return a;
}

// The next run (for -f: -f, then A once more).
hvxsim::RunResult runNext(UpdateNas &nas, Next next)
{
    switch (next) {
    case Next::Same: break;
    case Next::Verify: return nas.m.run(commandAt(nas, kPatchV, {}));
    case Next::Payload: return nas.m.run(commandAt(nas, kPatchF, {"-x"}));
    case Next::Small: return nas.m.run(commandAt(nas, kPatchDir, {"-r", "/volume1"}));
    case Next::Group: return nas.m.run(commandAt(nas, kPatchDir, {"-g"}));
    case Next::Factory: {
        // -f never mounts the second partition: it leaves it, and the flash
        // record, as they are; the next run that mounts it (A once more)
        // puts it back.
        const bool bRecord = nas.m.root().exists(kFlashRecord);
        const Files before = bootFiles(nas.m.inspect("/dev/kovaboot2").tree());
        hvxsim::RunResult f = nas.m.run(commandAt(nas, kPatchDir, {"-f", kPatchDir}));
        EXPECT_EQ(f.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        EXPECT_EQ(nas.m.root().exists(kFlashRecord), bRecord);
        EXPECT_EQ(upgradetest::filesDiff(bootFiles(nas.m.inspect("/dev/kovaboot2").tree()), before), "");
        break;
    }
    case Next::NoFlash: {
        // A patch without a flash update never mounts the second partition:
        // the partition, the flash record and the backup it still needs stay
        // for the next run that mounts it (A once more).
        auto kept = [&] {
            Files out;
            upgradetest::collect(nas.m.root(), "/volume1/kovab@ckup", "/volume1/kovab@ckup", out);
            upgradetest::collect(nas.m.root(), kFlashRecord, kFlashRecord, out);
            return out;
        };
        const Files before = kept();
        const Files partition = bootFiles(nas.m.inspect("/dev/kovaboot2").tree());
        hvxsim::RunResult n = nas.m.run(commandAt(nas, kPatchN, {}));
        EXPECT_EQ(n.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        EXPECT_EQ(upgradetest::filesDiff(kept(), before), "");
        EXPECT_EQ(upgradetest::filesDiff(bootFiles(nas.m.inspect("/dev/kovaboot2").tree()), partition), "");
        break;
    }
    case Next::Bios: {
        // An installed build that needs the patch's BIOS image staged.
        hvxsim::SystemSpec old;
        old.build = 2000;
        nas.m.installSystem(old);
        return nas.m.run(commandAt(nas, kPatchDir, {"-b", kPatchDir}));
    }
    }
    return nas.m.run(commandAt(nas, kPatchDir, {}));
}

class FlashKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(FlashKilled, NextRunEndsAsIfItHadNeverRun)
{
    const KillCase &c = GetParam();
    UpdateNas nas;
    const hvxsim::Patch a = prepare(nas, c.next);
    const Files earlier = bootFiles(nas.m.inspect("/dev/kovaboot2").tree());
    Files later = earlier;
    for (const auto &[name, content] : hvxsim::updateImages()) later["/" + name] = content;
    later["/checksum.kova"] = checksumAfter(a);

    hvxsim::RunResult killed = nas.m.run(commandAt(nas, kPatchDir, {}, c.point));
    ASSERT_TRUE(killed.signaled()) << "ended with " << killed.exitCode() << testing::PrintToString(nas.m.logMessages());
    // The killed run's mount goes, as at the next start.
    nas.m.sh("umount /tmp/bootmnt");
    const Files left = bootFiles(nas.m.inspect("/dev/kovaboot2").tree());
    std::vector<std::string> names;
    for (const auto &n : kImages) names.push_back("/" + n);
    EXPECT_EQ(eachWhole(left, earlier, later, names), "");

    hvxsim::RunResult r = runNext(nas, c.next);
    ASSERT_TRUE(r.exited()) << r.err;

    UpdateNas ref;
    prepare(ref, c.next);
    hvxsim::RunResult want = runNext(ref, c.next);
    ASSERT_TRUE(want.exited()) << want.err;
    EXPECT_EQ(r.exitCode(), want.exitCode()) << testing::PrintToString(nas.m.logMessages());
    // -b writes no progress line: the killed run's stays.
    const std::initializer_list<std::string> progress = {c.next == Next::Bios ? "/tmp/update.progress" : "-"};
    EXPECT_EQ(upgradetest::filesDiff(upgradetest::without(compared(nas), progress), compared(ref)), "");
    nas.expectReleased();
}

// Where the run is killed: the backup and its record on disk; the flash
// record on disk; the image set's record on disk; each image of the set
// renamed into place; the checksum file; the set committed (its old files
// not yet gone); every image in, the factory partition next.
const char *const kBackup = "rename:.record:#1";
const char *const kRecorded = "rename:.updater_kovaboot2.flash:#1";
const char *const kSetRecorded = "rename:.updater_kovaboot2.replace:#1";
const char *const kSetCommitted = "rename:.updater_kovaboot2.replace.done:#1";
const char *const kZImage = "rename:zImage:#1";
const char *const kRdGz = "rename:rd.gz:#1";
const char *const kGrubCksum = "rename:grub_cksum.kova:#1";
const char *const kChecksum = "rename:checksum.kova:#1";
const char *const kInstalled = "P:80:#1";

const KillCase kCases[] = {
    {"AfterTheBackup_ThenSame", kBackup, Next::Same},
    {"AfterTheBackup_ThenVerifyFails", kBackup, Next::Verify},
    {"AfterTheRecord_ThenSame", kRecorded, Next::Same},
    {"AfterTheRecord_ThenVerifyFails", kRecorded, Next::Verify},
    {"AfterTheSetRecord_ThenSame", kSetRecorded, Next::Same},
    {"AfterTheSetCommit_ThenSame", kSetCommitted, Next::Same},
    {"AfterZImage_ThenSame", kZImage, Next::Same},
    {"AfterZImage_ThenVerifyFails", kZImage, Next::Verify},
    {"AfterRdGz_ThenSame", kRdGz, Next::Same},
    {"AfterRdGz_ThenVerifyFails", kRdGz, Next::Verify},
    {"AfterGrubCksum_ThenSame", kGrubCksum, Next::Same},
    {"AfterGrubCksum_ThenVerifyFails", kGrubCksum, Next::Verify},
    {"AfterGrubCksum_ThenPayloadFails", kGrubCksum, Next::Payload},
    {"AfterGrubCksum_ThenSmall", kGrubCksum, Next::Small},
    {"AfterGrubCksum_ThenGroup", kGrubCksum, Next::Group},
    {"AfterGrubCksum_ThenFactory", kGrubCksum, Next::Factory},
    {"AfterGrubCksum_ThenBios", kGrubCksum, Next::Bios},
    {"AfterGrubCksum_ThenNoFlashUpdate", kGrubCksum, Next::NoFlash},
    {"AfterTheChecksumFile_ThenSame", kChecksum, Next::Same},
    {"AfterTheChecksumFile_ThenVerifyFails", kChecksum, Next::Verify},
    {"Installed_ThenSame", kInstalled, Next::Same},
    {"Installed_ThenVerifyFails", kInstalled, Next::Verify},
    {"Installed_ThenPayloadFails", kInstalled, Next::Payload},
};

INSTANTIATE_TEST_SUITE_P(Table, FlashKilled, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The backup of a killed flash update no longer holds what it saved (a
// saved file changed since): the next run cannot put the partition back
// from it, and never replaces the backup the record still needs. It fails
// before its own backup (15), the backup and the record as the killed run
// left them (the killed set itself is undone by its own record); once the
// saved file is right again, the run after puts everything back and ends
// as a clean run.
TEST(FlashKilled, BackupStillNeededIsNeverReplaced)
{
    UpdateNas nas;
    prepare(nas, Next::Same);
    hvxsim::RunResult killed = nas.m.run(commandAt(nas, kPatchDir, {}, kGrubCksum));
    ASSERT_TRUE(killed.signaled()) << testing::PrintToString(nas.m.logMessages());
    nas.m.sh("umount /tmp/bootmnt");
    const std::string saved = nas.m.root().read("/volume1/kovab@ckup/zImage");
    nas.m.root().write("/volume1/kovab@ckup/zImage", "changed since it was saved");
    auto kept = [&] {
        Files out;
        upgradetest::collect(nas.m.root(), "/volume1/kovab@ckup", "/volume1/kovab@ckup", out);
        upgradetest::collect(nas.m.root(), kFlashRecord, kFlashRecord, out);
        return out;
    };
    const Files left = kept();
    ASSERT_TRUE(left.count(kFlashRecord));

    hvxsim::RunResult r = nas.m.run(commandAt(nas, kPatchDir, {}));
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 15) << testing::PrintToString(nas.m.logMessages());
    EXPECT_TRUE(nas.logged("cannot undo the flash update recorded in /var/.updater_kovaboot2.flash"));
    EXPECT_TRUE(nas.logged("failed to backup images"));
    EXPECT_EQ(upgradetest::filesDiff(kept(), left), "");

    nas.m.root().write("/volume1/kovab@ckup/zImage", saved);
    hvxsim::RunResult again = nas.m.run(commandAt(nas, kPatchDir, {}));
    ASSERT_TRUE(again.exited()) << again.err;
    EXPECT_EQ(again.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    UpdateNas ref;
    prepare(ref, Next::Same);
    ASSERT_EQ(ref.m.run(commandAt(ref, kPatchDir, {})).exitCode(), 0);
    EXPECT_EQ(upgradetest::filesDiff(compared(nas), compared(ref)), "");
    nas.expectReleased();
}

}  // namespace
