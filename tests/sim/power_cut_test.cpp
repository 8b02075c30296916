// Power cuts on the machine: a data volume on an ext4 image, an installed
// root kept mounted as "/" is on a NAS, and copies of what their devices
// have received, read as the next boot finds them. What is on the disk and
// what only the live file system shows must differ the way they do after a
// real power cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "eventually.h"
#include "hvxsim/sample.h"
#include "hvxsim/update.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;

constexpr uint64_t kVolumeBytes = 32ull << 20;

// A small machine: the data volume on an image, and a disk whose first
// partition is an installed root.
struct PowerNas {
    explicit PowerNas(bool imageVolume = true) : m(Options{.volumesOnImages = imageVolume})
    {
        m.addVolume("/volume1", kVolumeBytes);
        DiskSpec disk;
        disk.bytes = 40ull << 20;
        disk.partitions = {{0, 32 * 2048, 0xfd, false, FsSpec{"ext4", 0, {}}}};
        m.attachDisk("/dev/sda", disk);
    }
    void sh(const std::string &script)
    {
        RunResult r = m.sh(script);
        ASSERT_EQ(r.exitCode(), 0) << script << ": " << r.err;
    }
    Machine m;
};

std::string machineMounts(Machine &m) { return m.sh("cat /proc/mounts").out; }

struct statvfs volumeSpace(Machine &m)
{
    struct statvfs vfs {};
    Fd dir = m.root().open("/volume1", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(fstatvfs(dir.get(), &vfs), 0);
    return vfs;
}

TEST(PowerCutVolume, IsAnExt4ImageWithRealFreeSpace)
{
    PowerNas nas;
    std::string mounts = machineMounts(nas.m);
    EXPECT_NE(mounts.find("/.sim/dev/volume1 /volume1 ext4 rw,nosuid,nodev"), std::string::npos) << mounts;

    struct statvfs vfs = volumeSpace(nas.m);
    uint64_t free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    EXPECT_EQ(vfs.f_frsize, 4096u);
    EXPECT_LT(free, kVolumeBytes);
    EXPECT_GT(free, kVolumeBytes / 4 * 3);

    // What the volume says is free is what a program can write there, and
    // not a megabyte more.
    uint64_t mib = free >> 20;
    nas.sh("dd if=/dev/zero of=/volume1/a bs=1M count=" + std::to_string(mib - 1) + " 2>/dev/null");
    uint64_t left = uint64_t(volumeSpace(nas.m).f_bavail) * vfs.f_frsize;
    EXPECT_LT(free - left, mib << 20);
    EXPECT_GE(free - left, (mib - 1) << 20);
    EXPECT_NE(nas.m.sh("dd if=/dev/zero of=/volume1/b bs=1M count=2 2>/dev/null").exitCode(), 0);

    // The tmpfs volume stays the default.
    PowerNas tmpfs(false);
    EXPECT_NE(machineMounts(tmpfs.m).find("tmpfs /volume1 tmpfs"), std::string::npos);
    EXPECT_THROW(tmpfs.m.powerCut("/volume1"), std::runtime_error);
}

// Each case starts from a file system with nothing left to write (prepare
// syncs it). The device's own counter shows what reached it: an attempt
// counts when nothing did while the copy was taken, nor, for a file that
// must not be on the disk, while the script ran. Else it is tried again:
// a sync anywhere on the host (another test's) writes every file system,
// and would also write in place what only the journal holds.
struct CutCase {
    const char *name;
    std::string script;  // writes "payload\n" to f
    bool onDisk;         // the copy holds f as written
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

// Runs prepare and the script, then hands the device's copy to check.
void cutAfter(PowerNas &nas, const std::string &prepare, const std::string &device, const CutCase &c,
              const std::function<void(const Machine::Mounted &)> &check)
{
    // Tests beside this one sync the host several times a second while the
    // suite runs: enough attempts that one without a write always comes.
    for (int attempt = 0; attempt < 100; ++attempt) {
        nas.sh(prepare);
        uint64_t before = nas.m.bytesWritten(device);
        nas.sh(c.script);
        if (testing::Test::HasFatalFailure()) return;
        uint64_t written = nas.m.bytesWritten(device);
        Machine::Mounted cut = nas.m.powerCut(device);
        uint64_t after = nas.m.bytesWritten(device);
        if (c.onDisk) {
            EXPECT_NE(written, before) << "the device received nothing";
        }
        if (after == written && (c.onDisk || written == before)) return check(cut);
    }
    ADD_FAILURE() << "the device was written every time the case ran";
}

class PowerCutOnVolume : public testing::TestWithParam<CutCase> {};

TEST_P(PowerCutOnVolume, CopyHoldsWhatReachedTheDevice)
{
    const CutCase &c = GetParam();
    PowerNas nas;
    cutAfter(nas, "rm -f /volume1/f && sync -f /volume1", "/volume1", c, [&](const Machine::Mounted &cut) {
        EXPECT_EQ(nas.m.root().read("/volume1/f"), "payload\n");  // the live file system
        if (c.onDisk)
            EXPECT_EQ(cut.tree().read("/f"), "payload\n");
        else
            EXPECT_FALSE(cut.tree().exists("/f"));
        EXPECT_TRUE(cut.tree().exists("/lost+found"));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PowerCutOnVolume,
    testing::Values(CutCase{"written", "echo payload > /volume1/f", false},
                    CutCase{"fsynced", "echo payload | dd of=/volume1/f conv=fsync 2>/dev/null", true},
                    CutCase{"synced", "echo payload > /volume1/f && sync", true},
                    CutCase{"volume_synced", "echo payload > /volume1/f && sync -f /volume1", true}),
    [](const testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

// The run's mount of the installed root on "/tmpRoot", a file written there
// and the unmount: with the root kept mounted (as "/" is on a NAS) the
// unmount is not the last and writes nothing; mounted only there, it writes
// all.
class PowerCutOnRoot : public testing::TestWithParam<CutCase> {};

TEST_P(PowerCutOnRoot, OnlyTheLastUnmountFlushes)
{
    const CutCase &c = GetParam();
    const bool kept = !c.onDisk;
    PowerNas nas;
    std::string prepare = "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && rm -f /tmpRoot/f && umount /tmpRoot";
    if (kept) {
        std::string at = nas.m.keepMounted("/dev/sda1");
        EXPECT_EQ(at, "/.sim/kept/dev/sda1");
        prepare = "rm -f " + at + "/f && sync -f " + at;
    }
    cutAfter(nas, prepare, "/dev/sda1", c, [&](const Machine::Mounted &cut) {
        std::string mounts = machineMounts(nas.m);
        EXPECT_EQ(mounts.find(" /tmpRoot "), std::string::npos) << mounts;
        if (kept) {
            EXPECT_NE(mounts.find("/dev/sda1 /.sim/kept/dev/sda1 ext4 rw"), std::string::npos) << mounts;
            EXPECT_EQ(nas.m.root().read("/.sim/kept/dev/sda1/f"), "payload\n");
            EXPECT_FALSE(cut.tree().exists("/f"));
        } else {
            EXPECT_EQ(cut.tree().read("/f"), "payload\n");
        }
    });
}

const std::string kRootScript =
    "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && echo payload > /tmpRoot/f && umount /tmpRoot";
INSTANTIATE_TEST_SUITE_P(Mounts, PowerCutOnRoot,
                         testing::Values(CutCase{"kept", kRootScript, false},
                                         CutCase{"only_tmpRoot", kRootScript, true}),
                         [](const testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

std::string backingFile(int loop)
{
    try {
        std::string text = hvxtest::readFile("/sys/block/loop" + std::to_string(loop) + "/loop/backing_file");
        return text.substr(0, text.find('\n'));
    } catch (const std::exception &) {
        return "";  // detached
    }
}

TEST(PowerCutCopy, IsAFrozenReadOnlyCopyThatGoesWithItsObject)
{
    PowerNas nas;
    nas.sh("echo payload > /volume1/f && sync -f /volume1");
    const std::vector<int> loops = nas.m.loopDevices();
    std::string image;
    int loop;
    {
        Machine::Mounted cut = nas.m.powerCut("/volume1");
        std::vector<int> now = nas.m.loopDevices();
        ASSERT_EQ(now.size(), loops.size() + 1);
        loop = now.back();
        image = backingFile(loop);
        EXPECT_EQ(image.rfind(nas.m.scratchDir() + "/", 0), 0u) << image;
        EXPECT_EQ(cut.tree().read("/f"), "payload\n");
        EXPECT_THROW(cut.tree().write("/g", "x"), std::runtime_error);
        // A copy, not a second mount: later writes stay out of it.
        nas.sh("echo later > /volume1/f && sync -f /volume1");
        EXPECT_EQ(cut.tree().read("/f"), "payload\n");
        // Outside the machine's view: only its node is in the machine.
        std::string mounts = machineMounts(nas.m);
        EXPECT_EQ(mounts.find("cut"), std::string::npos) << mounts;
        EXPECT_EQ(nas.m.root().list("/.sim/dev").size(), 2u);
    }
    EXPECT_EQ(nas.m.loopDevices(), loops);
    // Detached from the copy: the number itself may already serve a test
    // running beside this one.
    EXPECT_NE(backingFile(loop), image);
    EXPECT_NE(backingFile(loop), image + " (deleted)");
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_EQ(nas.m.root().list("/.sim/dev"), std::vector<std::string>{"volume1"});

    // Only what a loop device of the machine holds has a copy.
    EXPECT_THROW(nas.m.powerCut("/tmp"), std::runtime_error);
    EXPECT_THROW(nas.m.powerCut("/volume1/missing"), std::runtime_error);
}

// The check of a boot partition's copy tells a damaged file system: a block
// of a file marked free in the block map.
TEST(PowerCutCopy, CheckTellsADamagedFileSystem)
{
    Machine m;
    m.attachFilesystem("/dev/kovaboot1", FsSpec{"ext2", 4 << 20, {{"/f", "content"}}});
    Machine::FsCheck whole, damaged;
    {
        Machine::Mounted cut = m.powerCut("/dev/kovaboot1", "ext2", &whole);
        EXPECT_EQ(cut.tree().read("/f"), "content");
    }
    EXPECT_EQ(whole.status, 0) << whole.output;
    const std::string debugfs = access("/usr/sbin/debugfs", X_OK) == 0 ? "/usr/sbin/debugfs" : "/sbin/debugfs";
    RunResult r = m.sh("b=$(" + debugfs + " -R 'bmap /f 0' /dev/kovaboot1 2>/dev/null) && [ \"$b\" -gt 0 ] && " +
                       debugfs + " -w -R \"freeb $b\" /dev/kovaboot1");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    {
        Machine::Mounted cut = m.powerCut("/dev/kovaboot1", "ext2", &damaged);
        EXPECT_EQ(cut.tree().read("/f"), "content");
    }
    EXPECT_NE(damaged.status, 0) << damaged.output;
    EXPECT_NE(damaged.output.find("Block bitmap differences"), std::string::npos) << damaged.output;
}

using Entries = std::map<std::string, std::string>;

// Every entry below dir: its kind, a file's bytes, a link's target.
void entries(const Tree &t, const std::string &dir, const std::string &key, Entries &out)
{
    for (const auto &name : t.list(dir)) {
        std::string path = (dir == "/" ? "" : dir) + "/" + name, k = key + "/" + name;
        auto st = t.lstat(path);
        ASSERT_TRUE(st) << path;
        if (S_ISDIR(st->st_mode)) {
            out[k] = "dir";
            entries(t, path, k, out);
        } else if (S_ISLNK(st->st_mode)) {
            out[k] = "link " + t.readlink(path);
        } else {
            out[k] = "file " + t.read(path);
        }
    }
}

Entries entries(const Tree &t, const std::string &dir)
{
    Entries out;
    entries(t, dir, "", out);
    return out;
}

// A whole update on the sample NAS held at its last progress line by the
// stage point: both copies can be read while the run waits, the machine
// never sees them, and once the volume and the root are synced they hold
// what the live file systems show. The run then ends as usual.
TEST(PowerCutDuringRun, CopiesTakenWhileTheRunIsHeld)
{
    const std::string lib = "/.sim/lib/libsim_stagepoint.so", hold = "/tmp/.stagepoint.hold";
    Options o;
    o.volumesOnImages = true;
    Machine m(o);
    sampleNas(m);
    const std::string root = m.keepMounted("/dev/sda1");
    Command c;
    c.program = m.installPatch(updatePatch(m));
    m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), lib);
    c.preload = {lib};
    c.env = {"HVX_SIM_AT=R:0:#1=hold:" + hold};
    c.timeLimit = 120s;
    Process run = m.start(c);
    ASSERT_TRUE(hvxtest::eventually([&] { return m.root().exists(hold) || !run.running(); }, 120s));
    ASSERT_TRUE(m.root().exists(hold)) << run.wait().err;
    EXPECT_EQ(m.root().read("/tmp/update.progress").rfind("R:0:", 0), 0u);

    using Pair = std::pair<std::string, std::string>;  // device, its live file system
    for (const auto &[device, live] : {Pair{"/volume1", "/volume1"}, Pair{"/dev/sda1", root}}) {
        SCOPED_TRACE(device);
        {
            Machine::Mounted cut = m.powerCut(device);
            EXPECT_TRUE(cut.tree().exists("/lost+found"));
            EXPECT_EQ(machineMounts(m).find("cut"), std::string::npos);
        }
        ASSERT_EQ(m.sh("sync -f " + live).exitCode(), 0);
        Machine::Mounted cut = m.powerCut(device);
        Entries disk = entries(cut.tree(), "/");
        EXPECT_EQ(disk, entries(m.root(), live));
        EXPECT_GT(disk.size(), 1u);
    }

    m.root().remove(hold);
    RunResult r = run.wait();
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    std::string mounts = machineMounts(m);
    EXPECT_NE(mounts.find("/dev/sda1 " + root + " ext4"), std::string::npos) << mounts;
    EXPECT_EQ(mounts.find(" /tmpRoot "), std::string::npos) << mounts;
}

}  // namespace
