// The migration backup on a simulated NAS: the patch's system files and their
// checksum lines copied to the installed root's ".kova/patch", which option
// -a then verifies; "/tmpRoot" unmounted whatever happens.
#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using namespace hvxsim;
using hvxtest::drive;
using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// Sizes below are written in MiB and multiplied by this, so a disk of 18 gives 18 * 1048576 bytes.
constexpr uint64_t kMiB = 1ull << 20;
constexpr const char *kPatchDir = "/volume1/upd@te";
// Relative to the installed root: while the backup runs, that root is mounted at /tmpRoot, which
// is why the logged paths read /tmpRoot/.kova/patch.
constexpr const char *kTarget = "/.kova/patch";  // on the installed root

// Names the patch file list leaves out.
const Lines kNotSystem = {"hda1.tgz", "indexdb.txz", "kovahdpack_img.txz", "checksum.kova"};

// True for any name not in kNotSystem, so checksum.kova is never treated as a system file, and
// neither is the payload.
bool isSystemFile(const std::string &name)
{
    return std::find(kNotSystem.begin(), kNotSystem.end(), name) == kNotSystem.end();
}

// Each char is cast to unsigned char before tolower, because passing a negative char value to
// tolower is undefined behaviour.
std::string lower(std::string s)
{
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// A fresh simulated NAS per test: the system record, a 128 MiB data volume, and optionally a disk
// whose single ext4 partition is made to look like an installed root. The driver program is
// installed last.
struct Nas {
    explicit Nas(uint64_t rootMiB = 16, bool withDisk = true, KeyValues defaultsInfo = {})
    {
        SystemSpec sys;
        sys.defaultsInfo = defaultsInfo;
        m.installSystem(sys);
        m.addVolume("/volume1", 128 * kMiB);
        if (withDisk) {
            DiskSpec disk;
            // The disk is rootMiB plus 2 MiB, so the partition fits with room to spare. With the
            // default of 16, the disk is 18 MiB and the partition is 16 * 2048 = 32768 sectors,
            // which is 16 MiB at 512 bytes a sector.
            disk.bytes = (rootMiB + 2) * kMiB;
            PartitionSpec p;
            p.sectors = rootMiB * 2048;
            p.fs = FsSpec{"ext4", 0, {}};
            disk.partitions = {p};
            m.attachDisk("/dev/sda", disk);
            // The partition is opened through inspect so the system files can be written straight
            // into its tree, giving the backup a root to mount and fill.
            auto root = m.inspect("/dev/sda1", "ext4");
            installSystemFiles(root.tree(), sys);
        }
        hvxtest::installDriver(m);
    }

    // Writes the patch directory: the files and the checksum text.
    void patch(const Files &files, const std::string &checksum)
    {
        // Every file is written into the patch directory first, and checksum.kova last, so the
        // given checksum text always wins over an entry of that name in files.
        for (const auto &[name, content] : files) m.root().write(std::string(kPatchDir) + "/" + name, content);
        m.root().write(std::string(kPatchDir) + "/checksum.kova", checksum);
    }

    // The system files in the order the patch file list reads them.
    Lines listed()
    {
        Lines out;
        // -printf '%f\n' prints bare names in the order find meets them, without sorting, and that
        // order is what the backup's list follows. The filter then drops the payload names and
        // checksum.kova.
        std::string find = std::string("find ") + kPatchDir + " -mindepth 1 -maxdepth 1 -type f -printf '%f\\n'";
        for (const auto &name : hvxtest::lines(m.sh(find).out))
            if (isSystemFile(name)) out.push_back(name);
        return out;
    }

    // The lines "grep -i NAME checksum.kova" collects for each listed file.
    std::string collected(const std::string &checksum, const Lines &names)
    {
        // For each name in turn, every checksum line containing it, ignoring case, is appended, as
        // a substring grep would do. One line can therefore be collected more than once, and one
        // name can collect several lines; "Zimage" collects both "zImage" and "zImage.old".
        std::string out;
        for (const auto &name : names)
            for (const auto &line : hvxtest::lines(checksum))
                if (lower(line).find(lower(name)) != std::string::npos) out += line + "\n";
        return out;
    }

    // Each call is a new driver run. It selects the patch directory and then performs the backup,
    // and returns the driver's lines, such as "patchdir=1" and "backup=0".
    Lines backup() { return drive(m, {"patchdir", kPatchDir, "backup"}); }
    // The spaces on either side make the match hit the mount point field exactly, so a mount such
    // as /tmpRoot2 would not count.
    bool rootMounted() { return m.sh("grep -q ' /tmpRoot ' /proc/mounts").exitCode() == 0; }

    Machine m;
};

// Produces one newline-ended checksumLine per file, in std::map order, which means sorted by name
// and not by directory order.
std::string sums(const Files &files)
{
    std::string out;
    for (const auto &[name, content] : files) out += checksumLine(name, content) + "\n";
    return out;
}

TEST(MigrationBackup, CopiesTheSystemFilesWithTheirLinesAndPassesTheRecoverCheck)
{
    Nas nas;
    const Files system = {{"zImage", sampleBytes(40 << 10, 1)},
                          {"rd.gz", sampleBytes(30 << 10, 2)},
                          {"VERSION", "buildnumber=\"7600\"\n"},
                          {"updater", sampleBytes(9000, 3)}};
    // Payload files sit in the patch directory beside the system files, but isSystemFile excludes
    // them, so none of them may reach the backup.
    const Files payload = {{"hda1.tgz", sampleBytes(5000, 4)}, {"indexdb.txz", "i"}, {"kovahdpack_img.txz", "k"}};
    Files all = system;
    all.insert(payload.begin(), payload.end());
    // The payload's lines stay behind: no system file's name is in them.
    const std::string checksum = sums(all);
    nas.patch(all, checksum);
    // What an earlier backup left goes; a planted link for the collection is
    // replaced, not followed.
    {
        // A leftover file is planted in the target before the run. The later comparison of the
        // whole target directory requires it to be gone.
        auto root = nas.m.inspect("/dev/sda1", "ext4");
        root.tree().write(std::string(kTarget) + "/stale", "old");
    }
    nas.m.root().write("/etc/victim", "keep");
    // A symlink sits where the collected lines are written. The run must replace the link with a
    // regular file and leave /etc/victim as it was.
    nas.m.root().symlink("/etc/victim", "/tmp/checksum.kova.recover");

    EXPECT_EQ(nas.backup(), (Lines{"patchdir=1", "backup=0"}));
    EXPECT_FALSE(nas.rootMounted());
    EXPECT_EQ(nas.m.logMessages(), Lines{"successfully backup image for System Migration in path (/tmpRoot/.kova/patch)."});

    // The expectation is derived from the directory order actually listed on this machine, not
    // from the map order used to write the files.
    const std::string expected = nas.collected(checksum, nas.listed());
    // Four system files give exactly four lines, which also shows that no system file's name
    // occurs inside another file's line.
    EXPECT_EQ(hvxtest::lines(expected).size(), system.size());
    EXPECT_EQ(nas.m.root().read("/etc/victim"), "keep");
    // lstat inspects the path itself rather than its target, so a symlink left in place would fail
    // this check.
    EXPECT_TRUE(S_ISREG(nas.m.root().lstat("/tmp/checksum.kova.recover").value().st_mode));
    EXPECT_EQ(nas.m.root().read("/tmp/checksum.kova.recover"), expected);
    {
        auto root = nas.m.inspect("/dev/sda1", "ext4");
        Files onRoot;
        // Reads every entry in the target. The result must equal the system files plus a
        // checksum.kova holding only the collected lines, with no payload file and no stale entry.
        for (const auto &name : root.tree().list(kTarget)) onRoot[name] = root.tree().read(std::string(kTarget) + "/" + name);
        Files want = system;
        want["checksum.kova"] = expected;
        EXPECT_EQ(onRoot, want);
    }

    // Option -a on the installed root, mounted where it says.
    nas.m.installProgram(updaterPath(), "/root/updater");
    // The root is mounted at /mnt/root, so -a is given that path and the verification message
    // would name /mnt/root/.kova/patch.
    ASSERT_EQ(nas.m.sh("mkdir -p /mnt/root && mount /dev/sda1 /mnt/root").exitCode(), 0);
    Command cmd;
    cmd.program = "/root/updater";
    cmd.args = {"-a", "/mnt/root"};
    RunResult r = nas.m.run(cmd);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_FALSE(nas.m.logged(LOG_ERR, "fail to verify recover patch at /mnt/root/.kova/patch"));
    // Unmounting must succeed, which shows that the -a run left the root free.
    ASSERT_EQ(nas.m.sh("umount /mnt/root").exitCode(), 0);
}

TEST(MigrationBackup, NamesAreMatchedWithoutCaseAndQuotedForTheShell)
{
    Nas nas;
    // The name holds a command substitution and an apostrophe. A shell that expanded it would
    // create a file named pwned in its working directory.
    const std::string odd = "odd $(touch pwned) it's";
    // "Zimage" collects the line of "zImage" and of "zImage.old" too.
    const Files files = {{"Zimage", "z"}, {odd, "o"}};
    // The third line is written by hand only so that it contains the odd name; the backup has to
    // pick it out by that name.
    const std::string checksum = checksumLine("zImage", "z") + "\n" + checksumLine("zImage.old", "y") + "\n" +
                                 "1 1 " + odd + " 1 111\n";
    nas.patch(files, checksum);
    EXPECT_EQ(nas.backup(), (Lines{"patchdir=1", "backup=0"}));
    // Both the patch directory and / are checked, since either could be the working directory of a
    // shell that ran the substitution.
    EXPECT_FALSE(nas.m.root().exists(std::string(kPatchDir) + "/pwned"));
    EXPECT_FALSE(nas.m.root().exists("/pwned"));
    EXPECT_EQ(nas.m.root().read("/tmp/checksum.kova.recover"), nas.collected(checksum, nas.listed()));
    auto root = nas.m.inspect("/dev/sda1", "ext4");
    EXPECT_EQ(root.tree().read(std::string(kTarget) + "/" + odd), "o");
    // The expected order is byte order, where the uppercase Z comes before the lowercase c and o.
    // No zImage.old entry exists, because only listed files are copied, whatever lines they
    // collect.
    EXPECT_EQ(root.tree().list(kTarget), (Lines{"Zimage", "checksum.kova", odd}));
}

TEST(MigrationBackup, Failures)
{
    // A file the installed root cannot hold makes its copy fail.
    const std::string big = std::string(20 * kMiB, 'b');
    // Second makes the second listed file too big to copy; NoLine removes that file's line from
    // checksum.kova.
    enum Bad { None, Second, NoLine } ;
    struct Case {
        const char *name;
        int files;  // system files a1, a2, ...
        Bad bad;
        Lines messages;  // %1 stands for the bad file's name
    } cases[] = {
        {"no system file", 0, None, {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.kova/patch"}},
        {"32 system files", 32, None, {"successfully backup image for System Migration in path (/tmpRoot/.kova/patch)."}},
        {"33 system files", 33, None, {"not enough space for rgszPathInfo[][]", "fail to get system patch file names"}},
        {"second copy fails", 3, Second,
         {"not enough space.", "fail to backup image files. file(%1), to path(/tmpRoot/.kova/patch)",
          "fail to back up image to /tmpRoot/.kova/patch"}},
        {"file without a checksum line", 3, NoLine,
         {"failed to get checksum, file(%1), Error[1]", "fail to back up image to /tmpRoot/.kova/patch"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas;
        Files files;
        // The names run a1, a2, and so on. The map keeps them in string order, where a10 comes
        // before a2, which is why order is taken from the directory listing.
        for (int i = 1; i <= c.files; ++i) files["a" + std::to_string(i)] = "content " + std::to_string(i);
        nas.patch(files, sums(files));
        // What an earlier run collected never stands in for this run's lines.
        const std::string stale = checksumLine("stale", "from an earlier run") + "\n";
        nas.m.root().write("/tmp/checksum.kova.recover", stale);
        // The listing is taken before the bad file is rewritten. The rewrite keeps the name, and
        // order.at(1) is the second file the backup will meet.
        const Lines order = nas.listed();
        std::string bad;
        if (c.bad == Second) {
            // at(1) needs two files or more, and both defect cases use three.
            bad = order.at(1);
            nas.m.root().write(std::string(kPatchDir) + "/" + bad, big);
        } else if (c.bad == NoLine) {
            bad = order.at(1);
            Files listed = files;
            listed.erase(bad);
            // Only the bad file's line is dropped; the other files keep their lines, so the
            // failure can come only from the missing one.
            nas.m.root().write(std::string(kPatchDir) + "/checksum.kova", sums(listed));
        }
        // Success needs no defect and between 1 and 32 files. The zero-file case fails at the
        // checksum step, and the 33-file case fails because the name table is full.
        const bool ok = c.bad == None && c.files >= 1 && c.files <= 32;
        // The recovery patch an earlier run left.
        {
            auto root = nas.m.inspect("/dev/sda1", "ext4");
            // An earlier recovery patch sits in the target. A failed run must leave it unchanged,
            // and a successful run must no longer show it.
            root.tree().write(std::string(kTarget) + "/earlier", "recovery");
        }
        EXPECT_EQ(nas.backup(), (Lines{"patchdir=1", ok ? "backup=0" : "backup=-1"}));
        Lines want;
        for (std::string line : c.messages) {
            // Only the first %1 in each message is replaced. For cases with no bad file, bad is
            // empty and the messages carry no %1.
            if (auto p = line.find("%1"); p != std::string::npos) line.replace(p, 2, bad);
            want.push_back(line);
        }
        EXPECT_EQ(nas.m.logMessages(), want);
        EXPECT_FALSE(nas.rootMounted());
        auto root = nas.m.inspect("/dev/sda1", "ext4");
        if (ok) {
            // The earlier one waits aside for the end of the run.
            EXPECT_EQ(root.tree().list(kTarget).size(), 33u);
            EXPECT_FALSE(root.tree().exists(std::string(kTarget) + "/earlier"));
            // The checksum file is compared with the lines collected in listing order from the
            // full sums, not from any stale text in /tmp.
            EXPECT_EQ(root.tree().read(std::string(kTarget) + "/checksum.kova"), nas.collected(sums(files), order));
        } else {
            // A failed backup leaves the recovery patch it found, whole: no
            // part of the new one beside it.
            EXPECT_EQ(root.tree().list(kTarget), Lines{"earlier"});
            EXPECT_EQ(root.tree().read(std::string(kTarget) + "/earlier"), "recovery");
            // /.kova must hold nothing but patch, so no temporary or set-aside directory from the
            // failed run stays on the root.
            EXPECT_EQ(root.tree().list("/.kova"), Lines{"patch"});
        }
    }
}

// The no-disk case has no /dev/sda1, and the RAID case has no /dev/md0, so both fail at mounting
// the root. The usbpod case succeeds without doing anything.
TEST(MigrationBackup, SkippedOnUsbpodAndFailedWithoutARoot)
{
    struct Case {
        const char *name;
        bool disk;
        KeyValues defaultsInfo;
        std::string out;
        Lines messages;
    } cases[] = {
        {"usbpod", true, {{"usbpod", "yes"}}, "backup=0", {}},
        {"no system partition", false, {}, "backup=-1",
         {"mount root partition failed. devPath=/dev/sda1, path=/tmpRoot", "fail to mount root partition at /tmpRoot"}},
        // With RAID support the system partition is /dev/md0, absent here.
        {"raid without md0", true, {{"supportraid", "yes"}}, "backup=-1",
         {"mount root partition failed. devPath=/dev/md0, path=/tmpRoot", "fail to mount root partition at /tmpRoot"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The root size stays at the default 16 MiB. Only the disk and the defaults record change
        // between cases.
        Nas nas(16, c.disk, c.defaultsInfo);
        nas.patch({{"zImage", "z"}}, sums({{"zImage", "z"}}));
        EXPECT_EQ(nas.backup(), (Lines{"patchdir=1", c.out}));
        EXPECT_EQ(nas.m.logMessages(), c.messages);
        EXPECT_FALSE(nas.rootMounted());
        // The collected lines are never written in these cases, so the run stops before the
        // checksum step.
        EXPECT_FALSE(nas.m.root().exists("/tmp/checksum.kova.recover"));
        if (c.disk) {
            auto root = nas.m.inspect("/dev/sda1", "ext4");
            // The root is only inspected when a disk exists. Even then, nothing under /.kova may
            // be created.
            EXPECT_FALSE(root.tree().exists("/.kova"));
        }
    }
}

}  // namespace
