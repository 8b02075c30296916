// The analysis before an upgrade on a simulated NAS, called by the library
// driver: the size of the system partition on RAID and partitioned disks,
// the order of the refusals and their messages, the internal-volume rule of
// old running systems and the gate against the installed system on disk.
#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"
#include "hvxsim/sample.h"

namespace {

using hvxsim::Machine;
using hvxtest::drive;
using Lines = std::vector<std::string>;

// Drives the pre-upgrade analysis through the test driver on a simulated machine and checks its
// answers, its syslog lines and the message file it leaves. drive() takes a list of actions with
// their arguments and returns one "name=value" line per action, so each case spells out both what
// it asks and the lines it expects. The system partition is sized from /dev/md0 when the system
// supports RAID and from partition 1 of /dev/sda otherwise, less 10240 KB of headroom.
// CheckPackageSize cases go from a patch directory to a refusal code, the record the caller keeps
// and, where a case sets one, a message for the user. Every case builds a fresh Machine, so no
// state passes between cases.
constexpr uint64_t kMiB = 1ull << 20;
const char *kPatchDir = "/root/upd@te";
const std::string kSystemVolumeText =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

std::string capacityText(const std::string &mb)
{
    return "Insufficient capacity for update. Please make sure the volume has at least " + mb + " MB available.";
}

// An absent file reads as "", which is what extramsg("") expects, so a case without a message
// asserts that no file was written.
std::string messageFile(Machine &m)
{
    return m.root().exists("/tmp/update.message") ? m.root().read("/tmp/update.message") : "";
}

// The line the analysis writes into the message file for a given text; an empty text yields "" to
// match an absent file.
std::string extramsg(const std::string &text) { return text.empty() ? "" : "extramsg=\"" + text + "\"\n"; }

// Exact match against any syslog message of the machine so far, not only the last one.
bool hasMessage(Machine &m, const std::string &text)
{
    auto all = m.logMessages();
    return std::find(all.begin(), all.end(), text) != all.end();
}

bool hasMessageStarting(Machine &m, const std::string &prefix)
{
    for (const auto &t : m.logMessages())
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

// mountpoint -q exits 0 only when the path is itself a mount point, so a plain directory left
// behind counts as unmounted.
bool mounted(Machine &m, const std::string &path) { return m.sh("mountpoint -q " + path).exitCode() == 0; }

// supportraid=yes is what sends the partition check to /dev/md0 in these tests; without it the
// check lists /dev/sda.
void raidSystem(Machine &m, hvxsim::SystemSpec sys = {})
{
    sys.defaultsInfo.push_back({"supportraid", "yes"});
    m.installSystem(sys);
}

// --- The system partition -------------------------------------------------

TEST(IsSystemPartitionSufficient, Md0ByItsSizeOnRaid)
{
    // Device is a real 64 MiB filesystem, RegularFile opens but has no block size, and Absent
    // cannot be opened at all.
    enum class Md0 { Device, RegularFile, Absent };
    struct Case {
        const char *name;
        Md0 md0;
        Lines actions, out;
        Lines messages;
    } cases[] = {
        // 64 MiB is 65536 KB: 10240 KB of it are headroom.
        {"at the boundary",
         Md0::Device,
         {"sufficient", "55296", "sizefd", "sufficient", "55297", "sizefd"},
         {"sufficient=1", "sizefd=cloexec closed /dev/md0", "sufficient=0", "sizefd=cloexec closed /dev/md0"},
         {"System Partition is not sufficient. (65536 < 65537)"}},
        // Sizes the headroom would wrap round to nearly nothing.
        {"sizes that would wrap",
         Md0::Device,
         {"sufficient", "18446744073709541376", "sufficient", "18446744073709551615"},
         {"sufficient=0", "sufficient=0"},
         {"System Partition is not sufficient. (65536 < 9223372036854775807)",
          "System Partition is not sufficient. (65536 < 9223372036854775807)"}},
        {"not a block device",
         Md0::RegularFile,
         {"sufficient", "0", "sizefd"},
         {"sufficient=0", "sizefd=cloexec closed /dev/md0"},
         {"Failed to ioctl get size [BLKGETSIZE64]"}},
        {"absent", Md0::Absent, {"sufficient", "0", "sizefd"}, {"sufficient=0", "sizefd=none"},
         {"Failed to open [/dev/md0]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        raidSystem(m);
        // With 64 MiB the device counts 65536 KB; 55296 + 10240 = 65536 passes, and 55297 + 10240
        // = 65537 is refused with "(65536 < 65537)".
        if (c.md0 == Md0::Device) m.attachFilesystem("/dev/md0", {"", 64 * kMiB, {}});
        // A plain file at /dev/md0 lets open succeed, so the failure moves to the BLKGETSIZE64
        // ioctl and its own log line.
        if (c.md0 == Md0::RegularFile) m.root().write("/dev/md0", std::string(4096, 'x'));
        hvxtest::installDriver(m);
        // The "sizefd" action reports the descriptor of the last size look: it must have been
        // opened close-on-exec and closed again, or "none" when open failed.
        EXPECT_EQ(drive(m, c.actions), c.out);
        EXPECT_EQ(m.logMessages(), c.messages);
    }
}

TEST(IsSystemPartitionSufficient, PartitionOneOfSdaAndOldLayouts)
{
    struct Case {
        const char *name;
        uint64_t first;       // sectors of partition 1; 0: no disk at all
        uint64_t thirdStart;  // 0: no partition 3
        uint64_t countedKB;   // what the partition counts as
        const char *layoutLine;  // logged by every look at the layout, or null
        Lines resizeable;     // sizes asked of the layout rule, with the answers
    } cases[] = {
        {"530082 sectors, partition 3 beyond", 530082, 1333332, 361431, nullptr,
         {"530082", "1", "273042", "1", "530081", "0", "265041", "0"}},
        {"273042 sectors, partition 3 beyond", 273042, 1333332, 361431, nullptr, {"273042", "1"}},
        {"530082 sectors, partition 3 at the limit", 530082, 1333331, 265041, "System Partition is not resizeable. (1333331)",
         {"530082", "0", "273042", "0"}},
        {"another size, partition 3 beyond", 530081, 1333332, 265040, nullptr, {"530081", "0"}},
        {"no partition 3", 530082, 0, 265041, "RCPartitionConfigs(/dev/sda3) failed", {"530082", "0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.installSystem({});
        hvxsim::DiskSpec disk;
        disk.bytes = 700 * kMiB;
        // Partition 1 starts at sector 2048 with the case's length and partition 2 at 600000; the
        // optional partition 3 is where the layout rule looks for room to grow.
        disk.partitions = {{2048, c.first, 0xfd, false, {}}, {600000, 2048, 0x82, false, {}}};
        if (c.thirdStart) disk.partitions.push_back({c.thirdStart, 4096, 0x83, false, {}});
        m.attachDisk("/dev/sda", disk);
        hvxtest::installDriver(m);

        // The largest need that still fits: for the 361431 KB case the limit is 361431 - 10240 =
        // 351191, so 351191 passes and 351192 is refused with "(361431 < 361432)".
        uint64_t limit = c.countedKB - 10240;
        Lines actions = {"sufficient", std::to_string(limit), "sufficient", std::to_string(limit + 1)};
        Lines out = {"sufficient=1", "sufficient=0"};
        Lines messages;
        // Each of the two "sufficient" actions looks at the layout once, so the layout line is
        // expected twice before the refusal line.
        if (c.layoutLine) messages = {c.layoutLine, c.layoutLine};
        messages.push_back("System Partition is not sufficient. (" + std::to_string(c.countedKB) + " < " +
                           std::to_string(c.countedKB + 1) + ")");
        // resizeable holds pairs of a size asked and the answer expected; i + 1 < size stops
        // before a lone trailing size, and each query adds one more layout line.
        for (size_t i = 0; i + 1 < c.resizeable.size(); i += 2) {
            actions.insert(actions.end(), {"resizeable", c.resizeable[i]});
            out.push_back("resizeable=" + c.resizeable[i + 1]);
            if (c.layoutLine) messages.push_back(c.layoutLine);
        }
        EXPECT_EQ(drive(m, actions), out);
        EXPECT_EQ(m.logMessages(), messages);
    }
}

TEST(IsSystemPartitionSufficient, NoPartitionListing)
{
    Machine m;
    m.installSystem({});  // no RAID, and no /dev/sda to list
    hvxtest::installDriver(m);
    // Without RAID and without /dev/sda even a need of 0 KB fails, and each action logs the
    // partition it could not list.
    EXPECT_EQ(drive(m, {"sufficient", "0", "resizeable", "530082"}), (Lines{"sufficient=0", "resizeable=0"}));
    EXPECT_EQ(m.logMessages(),
              (Lines{"RCPartitionConfigs(/dev/sda1) failed", "RCPartitionConfigs(/dev/sda3) failed"}));
}

// --- The analysis on an installed system -------------------------------------

hvxsim::PatchVersion patchVersion(int build = 7600, const std::string &unique = "hvx_sim_x86_64")
{
    hvxsim::PatchVersion v;
    v.build = build;
    v.unique = unique;
    return v;
}

Lines analyse(Machine &m, int noInitrd, const char *action = "space")
{
    hvxtest::installDriver(m);
    Lines out = drive(m, {"patchdir", kPatchDir, action, std::to_string(noInitrd)});
    // Only a successful patchdir line is dropped; a failed one stays first in the result and makes
    // the comparison fail where the cause shows.
    if (!out.empty() && out[0] == "patchdir=1") out.erase(out.begin());
    return out;
}

TEST(CheckPackageSize, RefusalsInOrderOnAnInstalledSystem)
{
    enum class Running { Whole, NoVersion, NoUnique };
    // 127 'u' plus one more letter fills the 128 characters that the unique comparison covers.
    const std::string u127(127, 'u');
    struct Case {
        const char *name;
        hvxsim::SystemSpec running;
        Running broken;
        std::optional<hvxsim::PatchVersion> patch;  // none: no VERSION
        std::string versionText;                    // used when not empty
        int code;
        std::string record;       // the caller's record afterwards
        std::string message;      // "extramsg" of the message file; empty: no file
        Lines logged;
    };
    auto sys = [](int build, const std::string &unique = "hvx_sim_x86_64") {
        hvxsim::SystemSpec s;
        s.build = build;
        s.unique = unique;
        return s;
    };
    // Only the extract size and the major version change; the other fields keep their defaults,
    // such as build 7600 seen in the expected records.
    auto extract = [](long long kb, int major = 6) {
        hvxsim::PatchVersion v;
        v.extractsize = kb;
        v.major = major;
        return v;
    };
    // The record the analysis hands back for the default patch version.
    const std::string sameRecord = "7600 1024 0 [hvx_sim_x86_64]";
    std::vector<Case> cases = {
        {"accepted", sys(7500), Running::Whole, patchVersion(), "", 0, sameRecord, "",
         {"orgBuildNumber = 7500, newBuildNumber=7600"}},
        {"patch without VERSION", sys(7500), Running::Whole, std::nullopt, "", 7, "0 0 0 []", "",
         {"the file [/root/upd@te/VERSION]"}},
        {"patch without unique", sys(7500), Running::Whole, patchVersion(),
         "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7600\"\nextractsize=\"1\"\n", 9,
         "0 0 0 []", "", {}},
        {"patch of build 0: the record read is not handed on", sys(7500), Running::Whole, patchVersion(0), "", 7,
         "0 0 0 []", "", {"bad buildnumber or version of patch in [/root/upd@te/VERSION]: 0, 6, 2"}},
        // The partition is tested before the running system is read.
        {"partition too small", sys(7500), Running::NoVersion, extract(55297), "", 16,
         "7600 55297 0 [hvx_sim_x86_64]", kSystemVolumeText, {"System Partition is not sufficient. (65536 < 65537)"}},
        {"partition just large enough", sys(7500), Running::Whole, extract(55296), "", 0,
         "7600 55296 0 [hvx_sim_x86_64]", "", {}},
        // The running system is read before the gate.
        {"running VERSION missing", sys(7500), Running::NoVersion, extract(1024, 1), "", 6,
         "7600 1024 0 [hvx_sim_x86_64]", "", {"fail to read major version in ///etc.defaults/VERSION"}},
        {"running unique missing", sys(7500), Running::NoUnique, patchVersion(), "", 8, sameRecord, "",
         {"fail to read company in ///etc.defaults/kovainfo.conf"}},
        {"patch major 1", sys(7000), Running::Whole, extract(1024, 1), "", 13, "7600 1024 0 [hvx_sim_x86_64]", "",
         {"orgMajorVersion=6, patch version: 1"}},
        // Too old for a direct update; the internal-volume rule is never reached.
        {"running build 7277", sys(7277), Running::Whole, patchVersion(), "", 20, sameRecord,
         "Please upgrade to HVX 6.0-7321 first.", {"orgHVXVersion=602"}},
        // The gate comes before the platform.
        {"equal build of another platform", sys(7500), Running::Whole, patchVersion(7500, "hvx_other"), "", 10,
         "7500 1024 0 [hvx_other]", "", {"orgBuildNumber = 7500, newBuildNumber=7500"}},
        {"another platform", sys(7500), Running::Whole, patchVersion(7600, "hvx_other"), "", 12,
         "7600 1024 0 [hvx_other]", "", {"Org Unique = [hvx_sim_x86_64], New Unique=[hvx_other]"}},
        {"platform in other letter case", sys(7500), Running::Whole, patchVersion(7600, "HVX_Sim_X86_64"), "", 0,
         "7600 1024 0 [HVX_Sim_X86_64]", "", {}},
        {"128 characters, the last in other case", sys(7500, u127 + "a"), Running::Whole,
         patchVersion(7600, u127 + "A"), "", 0, "7600 1024 0 [" + u127 + "A]", "", {}},
        {"128 characters, the last differs", sys(7500, u127 + "a"), Running::Whole, patchVersion(7600, u127 + "b"),
         "", 12, "7600 1024 0 [" + u127 + "b]", "", {"Org Unique = [" + u127 + "a], New Unique=[" + u127 + "b]"}},
        // A longer value does not fit its field: no difference past the
        // 128th character reaches the comparison.
        {"patch unique of 129 characters", sys(7500, u127 + "a"), Running::Whole,
         patchVersion(7600, u127 + "ab"), "", 9, "0 0 0 []", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        raidSystem(m, c.running);
        // Without the running VERSION the analysis cannot read the running major version, giving
        // code 6 unless an earlier check refuses first.
        if (c.broken == Running::NoVersion) m.root().remove("/etc.defaults/VERSION");
        // The info file keeps supportraid so md0 is still used, but loses the unique value the
        // platform check reads.
        if (c.broken == Running::NoUnique) m.root().write("/etc.defaults/kovainfo.conf", "supportraid=\"yes\"\n");
        // 64 MiB on md0 lets every case with the default extract size pass the partition check.
        m.attachFilesystem("/dev/md0", {"", 64 * kMiB, {}});
        hvxsim::Patch p;
        // A literal VERSION text wins over a structured version, and noVersion() leaves the patch
        // directory without a VERSION file.
        if (!c.versionText.empty())
            p.versionText(c.versionText);
        else if (c.patch)
            p.version(*c.patch);
        else
            p.noVersion();
        m.installPatch(p, kPatchDir);

        // The code comes first and the record second; a refused patch read ("0 0 0 []") shows that
        // nothing read was handed on.
        EXPECT_EQ(analyse(m, 0), (Lines{"space=" + std::to_string(c.code), "patch=" + c.record}));
        EXPECT_EQ(messageFile(m), extramsg(c.message));
        for (const auto &line : c.logged) EXPECT_TRUE(hasMessage(m, line)) << line;
        // The err line belongs to the internal-volume rule of network installations, which an
        // installed system must not run.
        EXPECT_FALSE(hasMessageStarting(m, "CheckPackageSize, err="));
        // An installed system reads its running files in place, so /tmpRoot is never even created.
        EXPECT_FALSE(m.root().exists("/tmpRoot"));
    }
}

TEST(CheckPackageSize, MessageThatCannotBeWrittenKeepsTheRefusal)
{
    Machine m;
    raidSystem(m);
    // 16 MiB counts 16384 KB; 8193 + 10240 = 18433 exceeds it, so code 16 is due.
    m.attachFilesystem("/dev/md0", {"", 16 * kMiB, {}});
    // Held by a mount over its name, the file cannot be replaced.
    m.root().mkdirs("/root/held");
    // A directory with a bind mount over it stands where the message file goes, so writing the
    // message fails while the refusal code must stay 16.
    m.root().mkdirs("/tmp/update.message");
    m.bind("/root/held", "/tmp/update.message");
    hvxsim::PatchVersion v;
    v.extractsize = 8193;
    hvxsim::Patch p;
    p.version(v);
    m.installPatch(p, kPatchDir);
    EXPECT_EQ(analyse(m, 0), (Lines{"space=16", "patch=7600 8193 0 [hvx_sim_x86_64]"}));
    EXPECT_TRUE(hasMessage(m, "System Partition is not sufficient. (16384 < 18433)"));
    EXPECT_TRUE(hasMessageStarting(m, "Failed to QLIBCFileSetKeyValue[0x"));
}

// --- A network installation: the internal volumes and the installed system ---

hvxsim::Options networkInstallation()
{
    hvxsim::Options o;
    o.installed = false;  // no "/initrd"
    return o;
}

// The sample NAS without its volume, as a network installation whose
// running system is of the given build; the patch lies outside the volumes.
void networkNas(Machine &m, int runningBuild)
{
    // The sample volume is unmounted so only the volumes of each case exist, and the running
    // system is replaced by one of the requested build.
    hvxsim::sampleNas(m);
    m.unmount("/volume1");
    hvxsim::SystemSpec running;
    running.build = runningBuild;
    m.installSystem(running);
}

TEST(CheckPackageSize, InternalVolumeRuleOfOldRunningSystems)
{
    struct Volume {
        const char *path;
        uint64_t bytes;
        bool readOnly;
    };
    struct Case {
        const char *name;
        int runningBuild;
        std::vector<Volume> volumes;  // mounted in this order
        long long packageKB;
        int code;
        const char *found;            // the "Find" line's counts, or null
        const char *capacityMB;       // the capacity message's value, or null
    };
    // 8 MiB free is 8192 KB: a need of 4096 KB doubles to exactly 8192 and is refused, while 4095
    // doubles to 8190 and passes.
    const Volume small{"/volume1", 8 * kMiB, false};  // 8192 KB free
    std::vector<Case> cases = {
        // Strictly more than twice the packages must be free.
        {"need equal to the free space", 7277, {small}, 4096, 16, "[1] internal volume, external volume count= [0]",
         "9.00"},
        {"need two KB below the free space", 7277, {small}, 4095, 0, "[1] internal volume, external volume count= [0]",
         nullptr},
        {"running build 7278: no rule", 7278, {small}, 4096, 0, nullptr, nullptr},
        {"only external volumes", 7277, {{"/volumeUSB1", 8 * kMiB, false}, {"/volumeSATA1", 8 * kMiB, false}}, 1 << 20,
         0, nullptr, nullptr},
        {"no volume at all", 7277, {}, 4096, 0, nullptr, nullptr},
        {"a read-only volume does not count", 7277, {small, {"/volume2", 64 * kMiB, true}}, 4096, 16,
         "[1] internal volume, external volume count= [0]", "9.00"},
        {"the second internal volume has room", 7277, {small, {"/volume2", 16 * kMiB, false}}, 4096, 0,
         "[2] internal volume, external volume count= [0]", nullptr},
        {"an external volume with room does not count", 7277, {{"/volumeUSB1", 64 * kMiB, false}, small}, 4096, 16,
         "[2] internal volume, external volume count= [1]", "9.00"},
        {"one million KB of packages", 7277, {small}, 1000000, 16, "[1] internal volume, external volume count= [0]",
         "1954.00"},
        // Doubling would wrap to nothing; such a size can never be met.
        {"negative package size", 7277, {small}, INT64_MIN, 16, "[1] internal volume, external volume count= [0]",
         "18014398509481984.00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(networkInstallation());
        networkNas(m, c.runningBuild);
        for (const Volume &v : c.volumes) {
            m.addVolume(v.path, v.bytes);
            if (v.readOnly) {
                // Remounted read-only after it was added, so the free space is there but cannot be
                // written.
                ASSERT_EQ(m.sh(std::string("mount -o remount,ro ") + v.path).exitCode(), 0);
            }
        }
        if (!c.volumes.empty()) {
            // The boundary is real only when the first volume is as free as assumed.
            auto r = m.sh(std::string("stat -f -c %a:%S ") + c.volumes[0].path);
            // stat -f prints free blocks and block size; 8 MiB must show as 2048 blocks of 4096
            // bytes, or the boundary cases would test nothing.
            ASSERT_EQ(r.out, std::to_string(c.volumes[0].bytes / 4096) + ":4096\n");
        }
        hvxsim::PatchVersion v;
        v.packageextractsize = c.packageKB;
        hvxsim::Patch p;
        p.version(v);
        m.installPatch(p, kPatchDir);

        // An argument of 1 makes the driver treat the machine as having no initrd, matching the
        // network installation built above.
        Lines out = analyse(m, 1);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], "space=" + std::to_string(c.code));
        // Only running builds up to 7277 run the rule, and each run of it logs its err line, -1
        // when it refuses and 0 otherwise.
        bool applied = c.runningBuild <= 7277;
        EXPECT_EQ(hasMessage(m, std::string("CheckPackageSize, err=") + (c.code ? "-1" : "0")), applied);
        if (c.found)
            EXPECT_TRUE(hasMessage(m, std::string("[CheckPackageSize] Find ") + c.found));
        else
            EXPECT_FALSE(hasMessageStarting(m, "[CheckPackageSize] Find"));
        EXPECT_EQ(messageFile(m), c.capacityMB ? extramsg(capacityText(c.capacityMB)) : "");
        // Past the rule the installed system was mounted, and is unmounted again.
        EXPECT_EQ(hasMessage(m, "orgBuildNumber = 7500, newBuildNumber=7600"), c.code == 0);
        EXPECT_FALSE(mounted(m, "/tmpRoot"));
    }
}

TEST(CheckPackageSize, InstalledSystemOnTheDiskOfANetworkInstallation)
{
    enum class Disk { Sample, Build7700, Major1, NoRecord, NoFileSystem };
    struct Case {
        const char *name;
        Disk disk;
        hvxsim::PatchVersion patch;
        bool premounted;  // something is mounted on /tmpRoot before
        const char *action;
        Lines out;
        Lines logged;
    };
    std::vector<Case> cases = {
        {"equal build", Disk::Sample, patchVersion(7500), false, "space",
         {"space=0", "patch=7500 1024 0 [hvx_sim_x86_64]"}, {"orgBuildNumber = 7500, newBuildNumber=7500"}},
        {"installed system newer", Disk::Build7700, patchVersion(7600), false, "space",
         {"space=10", "patch=7600 1024 0 [hvx_sim_x86_64]"}, {"orgBuildNumber = 7700, newBuildNumber=7600"}},
        {"installed major 1", Disk::Major1, patchVersion(7600), false, "space",
         {"space=13", "patch=7600 1024 0 [hvx_sim_x86_64]"}, {"orgMajorVersion=1, patch version: 6"}},
        {"no record on the disk", Disk::NoRecord, patchVersion(7600), false, "space",
         {"space=0", "patch=7600 1024 0 [hvx_sim_x86_64]"}, {"fail to read major version in /tmpRoot//etc.defaults/VERSION"}},
        {"disk cannot be mounted", Disk::NoFileSystem, patchVersion(7600), false, "space",
         {"space=5", "patch=7600 1024 0 [hvx_sim_x86_64]"}, {"fail to mount root partition at /tmpRoot"}},
        // Every return unmounts, also one before anything was mounted.
        {"early refusal", Disk::Sample, patchVersion(7600, "hvx_other"), true, "space",
         {"space=12", "patch=7600 1024 0 [hvx_other]"}, {}},
        {"no record to fill", Disk::Sample, patchVersion(7600), true, "spacenull", {"spacenull=7"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(networkInstallation());
        networkNas(m, 7500);
        if (c.disk == Disk::NoFileSystem) {
            // Zeroing the first MiB of /dev/sda1 leaves nothing mountable there, so mounting at
            // /tmpRoot fails and code 5 is expected.
            ASSERT_EQ(m.sh("dd if=/dev/zero of=/dev/sda1 bs=64k count=16 conv=notrunc 2>/dev/null").exitCode(), 0);
        } else if (c.disk != Disk::Sample) {
            // The disk's ext4 filesystem is edited directly, changing the installed system the
            // analysis mounts rather than the running one.
            auto root = m.inspect("/dev/sda1", "ext4");
            hvxsim::SystemSpec installed;
            if (c.disk == Disk::Build7700) installed.build = 7700;
            if (c.disk == Disk::Major1) installed.major = 1;
            if (c.disk == Disk::NoRecord)
                root.tree().remove("/etc.defaults/VERSION");
            else
                hvxsim::installSystemFiles(root.tree(), installed);
        }
        // A tmpfs already on /tmpRoot must also be gone afterwards, so an early return still
        // unmounts what stands there.
        if (c.premounted) m.mountTmpfs("/tmpRoot", kMiB);
        hvxsim::Patch p;
        p.version(c.patch);
        m.installPatch(p, kPatchDir);

        // "spacenull" runs the analysis without a record to fill, so only its code line comes
        // back.
        EXPECT_EQ(analyse(m, 1, c.action), c.out);
        for (const auto &line : c.logged) EXPECT_TRUE(hasMessage(m, line)) << line;
        EXPECT_FALSE(mounted(m, "/tmpRoot"));
        // None of these outcomes writes a message for the user, refusals included.
        EXPECT_EQ(messageFile(m), "");
    }
}

// On an installed system the analysis never mounts /tmpRoot, so a refusal there leaves a foreign
// mount in place.
TEST(CheckPackageSize, InstalledSystemLeavesTmpRootAlone)
{
    Machine m;
    hvxsim::sampleNas(m);
    m.mountTmpfs("/tmpRoot", kMiB);
    hvxsim::Patch p;
    p.version(patchVersion(7600, "hvx_other"));
    m.installPatch(p, kPatchDir);
    // Code 12 is the platform refusal, reached here with /tmpRoot still mounted and untouched.
    EXPECT_EQ(analyse(m, 0), (Lines{"space=12", "patch=7600 1024 0 [hvx_other]"}));
    EXPECT_TRUE(mounted(m, "/tmpRoot"));
}

}  // namespace
