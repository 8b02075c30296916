// The boot image operations on a simulated NAS with a loop-backed ext2
// second boot partition, driven the way the upgrade run drives them, and
// option -a of the real updater.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "driver_run.h"
#include "fake_program.h"
#include "hvxsim/machine.h"
#include "temp_dir.h"

namespace {

using hvxtest::FakeProgram;

using namespace hvxsim;

using Files = std::map<std::string, std::string>;  // name -> content
using Steps = std::vector<std::pair<std::string, int>>;

constexpr const char *kPatchDir = "/volume1/upd@te";
constexpr const char *kBackup = "/volume1/kovab@ckup";

std::string sumsOf(const Files &files, const std::vector<std::string> &names)
{
    std::string out;
    for (const auto &n : names) out += checksumLine(n, files.at(n)) + "\n";
    return out;
}

// What the partition holds before the patch: the boot files and their
// checksum file.
Files oldImages()
{
    Files f = {{"zImage", sampleBytes(64 << 10, 1)},
               {"rd.gz", sampleBytes(96 << 10, 2)},
               {"vendor", sampleBytes(1 << 10, 3)},
               {"grub_cksum.kova", sampleBytes(64, 4)}};
    f["checksum.kova"] = sumsOf(f, {"zImage", "rd.gz", "vendor", "grub_cksum.kova"});
    return f;
}

Files withFiles(Files f, const std::vector<std::string> &names)
{
    for (const auto &n : names) f[n] = "old " + n;
    return f;
}

// The images a patch may bring.
const Files &newImages()
{
    static const Files f = {{"zImage", sampleBytes(72 << 10, 11)},  {"rd.gz", sampleBytes(80 << 10, 12)},
                            {"vender", sampleBytes(2 << 10, 13)},   {"grub_cksum.kova", sampleBytes(64, 14)},
                            {"hda1.tgz", sampleBytes(8 << 10, 15)}};
    return f;
}

const std::vector<std::string> kImages = {"zImage", "rd.gz", "grub_cksum.kova"};

Patch patchWith(const std::vector<std::string> &names)
{
    Patch p;
    for (const auto &n : names) p.file(n, newImages().at(n));
    return p;
}

// The partition after the install of the named images: their new content
// and a checksum file of exactly their lines; the removal rows gone.
Files installed(const Files &before, const std::vector<std::string> &names)
{
    Files f = before;
    for (const auto &n : names) f[n] = newImages().at(n);
    f["checksum.kova"] = sumsOf(newImages(), names);
    for (const char *n : {"updater", "VERSION", "hda1.tgz"})
        if (std::find(names.begin(), names.end(), n) == names.end()) f.erase(n);
    return f;
}

// The settings of the run the steps belong to.
struct Mode {
    bool small = false;  // install in small mode
    bool emmc = false;   // the eMMC-boot flag
    std::string volume;  // else the default "/volume1"
};

// The driver's action for a step, whose first word names its result line.
std::vector<std::string> action(const std::string &step, const Mode &mode)
{
    if (step == "mount") return {"mount2"};
    if (step == "umount") return {"umount2"};
    if (step == "install") return {"bootinstall", mode.small ? "1" : "0"};
    if (step == "verify") return {"bootverify", "/tmp/bootmnt"};
    return {"boot" + step};  // init, backup, rollback, rows
}

// The result lines the driver prints for the steps.
std::vector<std::string> results(const Steps &steps, const Mode &mode = {})
{
    std::vector<std::string> out;
    for (const auto &[step, rc] : steps) out.push_back(action(step, mode)[0] + "=" + std::to_string(rc));
    return out;
}

// One machine: the installed system, /volume1 with the patch, the second
// boot partition, and the library driver that runs the steps inside.
class Nas {
public:
    Nas(const Files &partition, const Patch &patch)
    {
        m.installSystem(SystemSpec{});
        m.addVolume("/volume1", 96ull << 20);
        FsSpec fs{"ext2", 8ull << 20, {}};
        for (const auto &[name, content] : partition) fs.files["/" + name] = content;
        m.attachFilesystem("/dev/kovaboot2", fs);
        m.installPatch(patch, kPatchDir);
        hvxtest::installDriver(m);
        before = partitionFiles();
    }

    // Runs the steps in the patch directory with a working table fresh from
    // the template, as the upgrade run does; the lines of the steps.
    std::vector<std::string> drive(const std::vector<std::string> &steps, const Mode &mode = {})
    {
        std::vector<std::string> actions = {"patchdir", kPatchDir, "boottable"};
        if (mode.emmc) actions.insert(actions.end(), {"emmc", "1"});
        if (!mode.volume.empty()) actions.insert(actions.end(), {"volume", mode.volume});
        size_t prefix = mode.emmc + !mode.volume.empty() + 2;
        for (const auto &s : steps) {
            auto a = action(s, mode);
            actions.insert(actions.end(), a.begin(), a.end());
        }
        std::vector<std::string> out = hvxtest::drive(m, actions);
        if (out.size() < prefix || out[0] != "patchdir=1") {
            ADD_FAILURE() << "driver set-up failed";
            return out;
        }
        return std::vector<std::string>(out.begin() + static_cast<long>(prefix), out.end());
    }
    std::vector<std::string> drive(const Steps &steps, const Mode &mode = {})
    {
        std::vector<std::string> names;
        for (const auto &s : steps) names.push_back(s.first);
        return drive(names, mode);
    }

    // The regular files of the partition, read while nothing in the machine
    // has it mounted.
    Files partitionFiles()
    {
        Files out;
        Machine::Mounted p = m.inspect("/dev/kovaboot2");
        for (const auto &name : p.tree().list("/")) {
            auto st = p.tree().lstat("/" + name);
            if (st && S_ISREG(st->st_mode)) out[name] = p.tree().read("/" + name);
        }
        return out;
    }

    uint64_t allocated(const std::string &path)
    {
        auto st = m.root().stat(path);
        return st ? static_cast<uint64_t>(st->st_blocks) * 512 : 0;
    }

    // The boot lock is free and nothing is mounted on /tmp/bootmnt.
    void expectReleased()
    {
        auto sem = m.semaphore(hvxtest::kBootSemKey);
        ASSERT_TRUE(sem.has_value());
        EXPECT_EQ(sem->value, 1);
        EXPECT_EQ(m.sh("grep -q ' /tmp/bootmnt ' /proc/mounts").exitCode(), 1);
    }

    bool logged(const std::string &message) { return m.logged(LOG_ERR, message); }

    // The whole text of the first record with that message, its source
    // prefix included; empty when there is none.
    std::string loggedText(const std::string &message)
    {
        for (const auto &r : m.syslog())
            if (r.message() == message) return r.text;
        return "";
    }

    Machine m;
    Files before;
};

std::string row(const std::string &name, int inPatch, uint64_t size)
{
    return "row=" + name + " " + std::to_string(inPatch) + " " + std::to_string(size);
}

bool contains(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(BootImages, PatchWithoutVenderIsInstalledAndVerified)
{
    Nas nas(oldImages(), patchWith(kImages));
    auto out = nas.drive({"mount", "init", "rows", "backup", "install", "umount", "mount", "verify", "umount"});

    std::string dir = std::string(kPatchDir) + "/";
    std::vector<std::string> expect = results({{"mount", 0}, {"init", 0}});
    // vendor is not in the patch: its size is that of /tmp/bootmnt/vender,
    // which the partition does not hold.
    for (const auto &r : {row("zImage", 1, nas.allocated(dir + "zImage")), row("rd.gz", 1, nas.allocated(dir + "rd.gz")),
                          row("vendor", 0, 0), row("grub_cksum.kova", 1, nas.allocated(dir + "grub_cksum.kova")),
                          row("hda1.tgz", 0, 0), row("updater", 1, nas.allocated(dir + "updater")),
                          row("VERSION", 1, nas.allocated(dir + "VERSION")),
                          row("checksum.kova", 1, nas.allocated(dir + "checksum.kova"))})
        expect.push_back(r);
    for (const auto &r : results({{"backup", 0}, {"install", 0}, {"umount", 0}, {"mount", 0}, {"verify", 0}, {"umount", 0}}))
        expect.push_back(r);
    EXPECT_EQ(out, expect);
    EXPECT_GE(nas.allocated(dir + "zImage"), newImages().at("zImage").size());

    Files expected = installed(nas.before, kImages);
    EXPECT_EQ(nas.partitionFiles(), expected);
    EXPECT_EQ(nas.m.root().read("/tmp/checksum.kova.tmp"), expected["checksum.kova"]);

    // The backup holds what the install replaced, and its record; the
    // optional files that were not on the partition have none.
    EXPECT_EQ(nas.m.root().list(kBackup),
              (std::vector<std::string>{".record", "checksum.kova", "grub_cksum.kova", "rd.gz", "zImage"}));
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kova", "checksum.kova"})
        EXPECT_EQ(nas.m.root().read(std::string(kBackup) + "/" + name), nas.before[name]) << name;

    for (const char *line : {"file [zImage] is being copied to [/tmp/bootmnt]",
                             "checksum generated by [/bin/grep -i zImage checksum.kova >> /tmp/checksum.kova.tmp]",
                             "file [/tmp/bootmnt/zImage] process done.", "file [/tmp/bootmnt/updater] is being removed",
                             "file [/tmp/bootmnt/VERSION] process done.",
                             "checksum file updated by [/bin/cp -f /tmp/checksum.kova.tmp /tmp/bootmnt/checksum.kova]"})
        EXPECT_TRUE(nas.logged(line)) << line;
    nas.expectReleased();
}

// Row 3 is "vendor" on the partition and "vender" in the patch; its
// checksum lines are selected by the partition name, which the patch's own
// checksum file does not use.
TEST(BootImages, PatchWithVenderStopsAtItsChecksumLine)
{
    Nas nas(withFiles(oldImages(), {"updater", "VERSION"}),
            patchWith({"zImage", "rd.gz", "vender", "grub_cksum.kova"}));
    auto out = nas.drive({"mount", "init", "rows", "backup", "install", "rollback", "umount"});

    EXPECT_TRUE(contains(out, row("vendor", 1, nas.allocated(std::string(kPatchDir) + "/vender"))));
    for (const auto &line : results({{"backup", 0}, {"install", -1}, {"rollback", 0}, {"umount", 0}}))
        EXPECT_TRUE(contains(out, line)) << line;
    EXPECT_TRUE(nas.logged("Fail to get checksum. [/bin/grep -i vendor checksum.kova >> /tmp/checksum.kova.tmp]"));
    EXPECT_FALSE(nas.logged("file [vender] is being copied to [/tmp/bootmnt]"));
    EXPECT_EQ(nas.m.root().read(std::string(kBackup) + "/vendor"), nas.before["vendor"]);
    // The rollback put back what the two rows before it had replaced.
    EXPECT_EQ(nas.partitionFiles(), nas.before);
    nas.expectReleased();
}

TEST(BootImages, VenderSizeComesFromThePartitionWhenThePatchLacksIt)
{
    Files partition = oldImages();
    partition["vender"] = sampleBytes(5000, 9);
    Nas nas(partition, patchWith(kImages));
    uint64_t size;
    {
        Machine::Mounted p = nas.m.inspect("/dev/kovaboot2");
        size = static_cast<uint64_t>(p.tree().stat("/vender")->st_blocks) * 512;
    }
    auto out = nas.drive({"mount", "init", "rows", "umount"});
    EXPECT_TRUE(contains(out, row("vendor", 0, size)));
    EXPECT_GE(size, 5000u);
}

TEST(BootImages, EachRequiredImageMissingFromThePatchFailsInit)
{
    for (const auto &missing : kImages) {
        SCOPED_TRACE(missing);
        std::vector<std::string> names;
        for (const auto &n : kImages)
            if (n != missing) names.push_back(n);
        Nas nas(oldImages(), patchWith(names));
        auto out = nas.drive({"mount", "init", "rows", "umount"});
        for (const auto &line : results({{"mount", 0}, {"init", -1}, {"umount", 0}}))
            EXPECT_TRUE(contains(out, line)) << line;
        EXPECT_TRUE(nas.logged("Lake of " + missing + " for upgrade"));
        EXPECT_EQ(nas.loggedText("Lake of " + missing + " for upgrade").rfind("updater/boot/boot_images.cpp:", 0), 0u);
        // The rows after the missing one are not looked at.
        EXPECT_TRUE(contains(out, row(missing, 0, 0)));
        EXPECT_TRUE(contains(out, row("checksum.kova", 0, 0)));
        nas.expectReleased();
    }
}

TEST(BootImages, PartitionWithoutARequiredImageFailsTheBackupAndStaysUnchanged)
{
    Files partition = oldImages();
    partition.erase("rd.gz");
    Nas nas(partition, patchWith(kImages));

    Steps steps = {{"mount", 0}, {"init", 0}, {"backup", -1}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps), results(steps));
    EXPECT_TRUE(nas.logged("fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/kovab@ckup"));
    EXPECT_EQ(nas.partitionFiles(), nas.before);
    // The copies stopped at the failing row; nothing was recorded.
    EXPECT_EQ(nas.m.root().list(kBackup), std::vector<std::string>{"zImage"});
    nas.expectReleased();
}

// An optional file that is on the partition is saved like a required one:
// without its copy a rollback would remove it, or put a cut copy back.
TEST(BootImages, OptionalFileOnThePartitionThatCannotBeSavedFailsTheBackup)
{
    Files partition = oldImages();
    partition["hda1.tgz"] = sampleBytes(512 << 10, 5);
    Nas nas(partition, patchWith({"zImage", "rd.gz", "grub_cksum.kova", "hda1.tgz"}));
    // Room for the boot images, not for the system archive.
    nas.m.addVolume("/volume2", 384 << 10);
    Mode mode;
    mode.emmc = true;
    mode.volume = "/volume2";

    Steps steps = {{"mount", 0}, {"init", 0}, {"backup", -1}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps, mode), results(steps, mode));
    EXPECT_TRUE(nas.logged("fail to backup images. cp -f /tmp/bootmnt/hda1.tgz /volume2/kovab@ckup"));
    EXPECT_EQ(nas.partitionFiles(), nas.before);
    nas.expectReleased();
}

// The backup is the run's own: an earlier backup directory gives way to a
// new one that holds only what this backup saved.
TEST(BootImages, BackupReplacesAnEarlierBackupDirectory)
{
    Nas nas(oldImages(), patchWith(kImages));
    nas.m.root().write(std::string(kBackup) + "/zImage", "from an earlier run");
    nas.m.root().write(std::string(kBackup) + "/other", "from an earlier run");

    Steps steps = {{"mount", 0}, {"init", 0}, {"backup", 0}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps), results(steps));
    EXPECT_EQ(nas.m.root().read(std::string(kBackup) + "/zImage"), nas.before["zImage"]);
    EXPECT_FALSE(nas.m.root().exists(std::string(kBackup) + "/other"));
}

TEST(BootImages, ChecksumFileWithoutALineForAnImageStopsBeforeCopyingIt)
{
    Patch p = patchWith(kImages);
    p.checksumText(sumsOf(newImages(), {"zImage", "grub_cksum.kova"}));
    Nas nas(oldImages(), p);

    Steps steps = {{"mount", 0}, {"init", 0}, {"backup", 0}, {"install", -1}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps), results(steps));
    EXPECT_TRUE(nas.logged("Fail to get checksum. [/bin/grep -i rd.gz checksum.kova >> /tmp/checksum.kova.tmp]"));
    EXPECT_FALSE(nas.logged("file [rd.gz] is being copied to [/tmp/bootmnt]"));
    // The images go in as one set: none of them before every line is found.
    EXPECT_FALSE(nas.logged("file [zImage] is being copied to [/tmp/bootmnt]"));
    EXPECT_EQ(nas.partitionFiles(), nas.before);
}

TEST(BootImages, RemovalRows)
{
    struct Case {
        const char *name;
        bool onPartition;  // updater, VERSION and hda1.tgz there before
        bool emmc;
    } cases[] = {
        {"files present", true, false},
        {"files absent", false, false},
        {"eMMC boot installs the system archive", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Files partition = oldImages();
        if (c.onPartition) partition = withFiles(partition, {"updater", "VERSION", "hda1.tgz"});
        Nas nas(partition, patchWith({"zImage", "rd.gz", "grub_cksum.kova", "hda1.tgz"}));

        Steps steps = {{"mount", 0}, {"init", 0}, {"install", 0}, {"umount", 0}};
        Mode mode;
        mode.emmc = c.emmc;
        EXPECT_EQ(nas.drive(steps, mode), results(steps));

        std::vector<std::string> images = kImages;
        if (c.emmc) images.push_back("hda1.tgz");
        EXPECT_EQ(nas.partitionFiles(), installed(nas.before, images));
        EXPECT_TRUE(nas.logged("file [/tmp/bootmnt/updater] is being removed"));
        EXPECT_TRUE(nas.logged("file [/tmp/bootmnt/VERSION] is being removed"));
        EXPECT_EQ(nas.logged("file [/tmp/bootmnt/hda1.tgz] is being removed"), !c.emmc);
    }
}

TEST(BootImages, SmallModeCollectsNothingAndKeepsThePartitionChecksumFile)
{
    Nas nas(withFiles(oldImages(), {"updater"}), patchWith(kImages));
    nas.m.root().write("/tmp/checksum.kova.tmp", "from an earlier run\n");

    Steps steps = {{"mount", 0}, {"init", 0}, {"install", 0}, {"umount", 0}};
    Mode small;
    small.small = true;
    EXPECT_EQ(nas.drive(steps, small), results(steps, small));
    Files expected = installed(nas.before, kImages);
    expected["checksum.kova"] = nas.before["checksum.kova"];
    EXPECT_EQ(nas.partitionFiles(), expected);
    EXPECT_FALSE(nas.m.root().exists("/tmp/checksum.kova.tmp"));
    for (const auto &msg : nas.m.logMessages()) EXPECT_EQ(msg.find("checksum"), std::string::npos) << msg;
}

// The upgrade run installs again after a failed verification, with the same
// table: each install starts its collection anew, so the partition's checksum
// file never holds a line twice or a line of an earlier run.
TEST(BootImages, InstallAgainStartsANewCollection)
{
    Nas nas(oldImages(), patchWith(kImages));
    nas.m.root().write("/tmp/checksum.kova.tmp", checksumLine("vendor", "from an earlier run") + "\n");

    Steps steps = {{"mount", 0},   {"init", 0},  {"backup", 0}, {"install", 0}, {"install", 0},
                   {"umount", 0}, {"mount", 0}, {"verify", 0}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps), results(steps));
    Files expected = installed(nas.before, kImages);
    EXPECT_EQ(nas.partitionFiles(), expected);
    EXPECT_EQ(nas.m.root().read("/tmp/checksum.kova.tmp"), expected["checksum.kova"]);
}

TEST(BootImages, VerificationFailsAfterAChangedByte)
{
    Nas nas(oldImages(), patchWith(kImages));
    Steps install = {{"mount", 0}, {"init", 0}, {"install", 0}, {"umount", 0}};
    ASSERT_EQ(nas.drive(install), results(install));

    Steps verify = {{"mount", 0}, {"verify", 0}, {"umount", 0}};
    Steps fails = {{"mount", 0}, {"verify", -1}, {"umount", 0}};
    for (const auto &name : kImages) {
        SCOPED_TRACE(name);
        std::string content;
        {
            Machine::Mounted p = nas.m.inspect("/dev/kovaboot2");
            content = p.tree().read("/" + name);
            std::string changed = content;
            changed[changed.size() / 2] ^= 0x01;
            p.tree().write("/" + name, changed);
        }
        nas.m.clearSyslog();
        EXPECT_EQ(nas.drive(fails), results(fails));
        EXPECT_TRUE(nas.logged("fail to copy checksum file."));
        // This one names the operation, not the source file.
        EXPECT_EQ(nas.loggedText("fail to copy checksum file.").rfind("KOVABootVerifyPatch(", 0), 0u);
        {
            Machine::Mounted p = nas.m.inspect("/dev/kovaboot2");
            p.tree().write("/" + name, content);
        }
        EXPECT_EQ(nas.drive(verify), results(verify));
    }
}

TEST(BootImages, RollbackRestoresThePartitionByteForByte)
{
    Nas nas(withFiles(oldImages(), {"updater", "VERSION"}), patchWith(kImages));
    Steps steps = {{"mount", 0},  {"init", 0},   {"backup", 0},   {"install", 0},
                   {"umount", 0}, {"mount", 0}, {"rollback", 0}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps), results(steps));
    EXPECT_EQ(nas.partitionFiles(), nas.before);
    for (const char *name : {"zImage", "updater", "checksum.kova"})
        EXPECT_TRUE(nas.logged(std::string("Copying file [/volume1/kovab@ckup/") + name + "] as [/tmp/bootmnt/" +
                               name + "], result[0]"))
            << name;
    EXPECT_TRUE(nas.logged("Skip restoring [vendor]"));
    nas.expectReleased();
}

TEST(BootImages, RollbackOfARowWithoutBackup)
{
    struct Case {
        const char *name;
        Files partition;
        std::vector<std::string> patch;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"an image new to the partition is removed",
         withFiles(oldImages(), {"updater", "VERSION"}),
         {"zImage", "rd.gz", "grub_cksum.kova", "hda1.tgz"},
         0,
         {"Removing file [/tmp/bootmnt/hda1.tgz], result[0]"}},
        // updater was on neither side; the rows after it are still restored.
        {"a removal row whose file is gone fails, the rest goes on",
         withFiles(oldImages(), {"VERSION"}),
         kImages,
         -1,
         {"Removing file [/tmp/bootmnt/updater], result[-1]", "Restore [updater] fail, remove it from kovaboot",
          "Copying file [/volume1/kovab@ckup/VERSION] as [/tmp/bootmnt/VERSION], result[0]",
          "Copying file [/volume1/kovab@ckup/checksum.kova] as [/tmp/bootmnt/checksum.kova], result[0]"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(c.partition, patchWith(c.patch));
        Steps steps = {{"mount", 0}, {"init", 0}, {"backup", 0}, {"install", 0}, {"rollback", c.result}, {"umount", 0}};
        Mode emmc;
        emmc.emmc = true;
        EXPECT_EQ(nas.drive(steps, emmc), results(steps));
        EXPECT_EQ(nas.partitionFiles(), nas.before);
        for (const auto &line : c.lines) EXPECT_TRUE(nas.logged(line)) << line;
    }
}

// A directory where an image or a removed file goes stops the install
// before anything changes: the images go in as one set.
TEST(BootImages, FailedCopyOrRemovalStopsTheInstall)
{
    struct Case {
        const char *name;
        std::string blocker;  // a directory on the partition under this name
    } cases[] = {
        {"an image over a directory", "rd.gz"},
        {"a removal row over a directory", "updater"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Files partition = oldImages();
        partition.erase(c.blocker);
        partition[c.blocker + "/keep"] = "kept";
        Nas nas(partition, patchWith(kImages));

        Steps steps = {{"mount", 0}, {"init", 0}, {"install", -1}, {"umount", 0}};
        EXPECT_EQ(nas.drive(steps), results(steps));
        EXPECT_TRUE(nas.logged("fail to install patch."));
        EXPECT_FALSE(nas.logged("file [/tmp/bootmnt/" + c.blocker + "] process done."));
        EXPECT_EQ(nas.partitionFiles(), nas.before);  // the old checksum file too
    }
}

TEST(BootImages, BackupDirectoryThatCannotBeMade)
{
    Nas nas(oldImages(), patchWith(kImages));
    Mode mode;
    mode.volume = std::string(kPatchDir) + "/VERSION";  // a file

    Steps steps = {{"mount", 0}, {"init", 0}, {"backup", -1}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps, mode), results(steps));
    EXPECT_TRUE(nas.logged("fail to create kovab@ckup."));
}

TEST(BootImages, ShellEndedBySignalIsAFailure)
{
    Nas nas(oldImages(), patchWith(kImages));
    // Kills the shell that system() started, so the wait status is that of
    // a signal, whose exit-status byte reads 0.
    FakeProgram grep(nas.m, "/usr/bin/grep", "kill -KILL $PPID");

    Steps steps = {{"mount", 0}, {"init", 0}, {"install", -1}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps), results(steps));
    EXPECT_TRUE(nas.logged("Fail to get checksum. [/bin/grep -i zImage checksum.kova >> /tmp/checksum.kova.tmp]"));
    EXPECT_EQ(nas.partitionFiles(), nas.before);
}

TEST(BootImages, FailedLastStepsFailTheInstall)
{
    struct Case {
        const char *name;
        const char *program;
        const char *script;
        std::string message;  // the start of the logged line
        bool installed;       // else the partition as before: one set
    } cases[] = {
        {"the partition checksum file not replaced", "/usr/bin/cp",
         "[ \"$2\" = /tmp/checksum.kova.tmp ] && exit 1; exec /root/cp \"$@\"",
         "Cmd [/bin/cp -f /tmp/checksum.kova.tmp /tmp/bootmnt/checksum.kova] fail, ret = -1 [", false},
        {"sync failed", "/usr/bin/sync", "exit 1", "Cmd [/bin/sync] fail, ret = 1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(oldImages(), patchWith(kImages));
        nas.m.installProgram("/usr/bin/cp", "/root/cp");
        FakeProgram fake(nas.m, c.program, c.script);

        Steps steps = {{"mount", 0}, {"init", 0}, {"install", -1}, {"umount", 0}};
        EXPECT_EQ(nas.drive(steps), results(steps));
        bool found = false;
        for (const auto &msg : nas.m.logMessages()) found = found || msg.rfind(c.message, 0) == 0;
        EXPECT_TRUE(found) << c.message;
        EXPECT_EQ(nas.partitionFiles(), c.installed ? installed(nas.before, kImages) : nas.before);
    }
}

TEST(BootImages, CollectionFileIsNotFollowedThroughALink)
{
    Nas nas(oldImages(), patchWith(kImages));
    nas.m.root().write("/etc/victim", "victim\n");
    nas.m.root().symlink("/etc/victim", "/tmp/checksum.kova.tmp");
    // The link stays as if it had been placed again right after the shell's
    // removal: the file is still made anew, never through the link.
    FakeProgram rm(nas.m, "/usr/bin/rm", "exit 0");

    Steps steps = {{"mount", 0}, {"init", 0}, {"install", 0}, {"umount", 0}};
    EXPECT_EQ(nas.drive(steps), results(steps));
    EXPECT_EQ(nas.m.root().read("/etc/victim"), "victim\n");
    auto st = nas.m.root().lstat("/tmp/checksum.kova.tmp");
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISREG(st->st_mode));
}

TEST(BootImages, VolumeWithShellCharactersIsOneWord)
{
    const std::string volume = "/vol'x $(touch /tmp/pwned)";
    Nas nas(withFiles(oldImages(), {"updater", "VERSION"}), patchWith(kImages));
    nas.m.addVolume(volume, 8ull << 20);

    Steps steps = {{"mount", 0}, {"init", 0}, {"backup", 0}, {"install", 0}, {"rollback", 0}, {"umount", 0}};
    Mode mode;
    mode.volume = volume;
    EXPECT_EQ(nas.drive(steps, mode), results(steps));
    EXPECT_EQ(nas.m.root().read(volume + "/kovab@ckup/zImage"), nas.before["zImage"]);
    EXPECT_TRUE(nas.logged("Copying file [" + volume + "/kovab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
    EXPECT_FALSE(nas.m.root().exists("/tmp/pwned"));
    EXPECT_EQ(nas.partitionFiles(), nas.before);
}

// Option -a of the updater: the recovery patch below the given root.
TEST(RecoverPatch, VerifiedUnderTheGivenRoot)
{
    const Files files = {{"zImage", sampleBytes(4096, 21)}, {"rd.gz", sampleBytes(3000, 22)}};
    const std::string root = "/volumeUSB1/" + std::string(19, 'r');  // 31 characters: the most it holds
    const std::string dir = root + "/.kova/patch";
    struct Case {
        const char *name;
        std::string root;
        std::string changedFile;  // one byte changed; checksum.kova is removed
        int status;
    } cases[] = {
        {"valid", root, "", 0},
        {"a changed byte", root, "rd.gz", 255},
        {"no checksum file", root, "checksum.kova", 255},
        // Cut to fit, it would name the valid patch above.
        {"a root too long to hold", root + "x", "", 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.installSystem(SystemSpec{});
        m.addVolume("/volume1", 64ull << 20);
        std::string program = m.installPatch(Patch{}, kPatchDir);
        for (const auto &[name, content] : files) m.root().write(dir + "/" + name, content);
        m.root().write(dir + "/checksum.kova", sumsOf(files, {"zImage", "rd.gz"}));
        if (c.changedFile == "checksum.kova") {
            m.root().remove(dir + "/checksum.kova");
        } else if (!c.changedFile.empty()) {
            std::string content = files.at(c.changedFile);
            content[100] ^= 0x20;
            m.root().write(dir + "/" + c.changedFile, content);
        }

        Command cmd;
        cmd.program = program;
        cmd.args = {"-a", c.root};
        RunResult r = m.run(cmd);
        EXPECT_EQ(r.exitCode(), c.status) << r.err;
        EXPECT_EQ(m.logged(LOG_ERR, "fail to verify recover patch at " + c.root + "/.kova/patch"), c.status != 0);
        EXPECT_EQ(m.logged(LOG_ERR, "fail to copy checksum file."), c.status != 0 && c.root == root);
        EXPECT_FALSE(m.root().exists("/tmp/update.progress"));
    }
}

}  // namespace
