// File systems filled to their last block before a run: the run ends with
// its code, nothing hangs or crashes, and nothing is left mounted or held.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <map>
#include <sstream>
#include <string>

#include "driver_run.h"
#include "fake_program.h"
#include "hardening_scenes.h"
#include "hvxsim/machine.h"
#include "upgrade_nas.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;

// Fills the file system of dir (a path inside the machine) to its last
// block; as root, so reserved blocks go too.
void fillUp(Machine &m, const std::string &dir)
{
    // One writer can stop short of the last block (a block the file's own
    // map would need): more files take what is left.
    m.sh("cd '" + dir + "' && for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do "
         "cat /dev/zero > .filler$i 2>/dev/null; done; sync -f .");
    RunResult r = m.sh("echo x > '" + dir + "/.probe'");
    ASSERT_NE(r.exitCode(), 0) << dir << " still takes a byte: " << m.sh("df -k '" + dir + "'; ls -la '" + dir + "'").out;
    m.sh("rm -f '" + dir + "/.probe'");
}

// A boot partition filled from outside the machine, where the test's own
// root may take the blocks that ext2 keeps for root.
void fillPartition(Machine &m, const std::string &node)
{
    Machine::Mounted p = m.inspect(node);
    int n = 0;
    for (size_t chunk = 1 << 20; chunk > 0; chunk /= 2) {
        for (;;) {
            try {
                p.tree().write("/.filler" + std::to_string(n++), std::string(chunk, '\0'));
            } catch (const std::exception &) {
                break;
            }
        }
    }
    bool tookMore = true;
    try {
        p.tree().write("/.probe", "x");
    } catch (const std::exception &) {
        tookMore = false;
    }
    ASSERT_FALSE(tookMore) << node << " still takes a byte";
}

void expectReleased(Machine &m)
{
    EXPECT_NE(m.sh("grep -q ' /tmp/bootmnt ' /proc/mounts").exitCode(), 0);
    if (auto sem = m.semaphore(hvxtest::kBootSemKey)) {
        EXPECT_EQ(sem->value, 1);
    }
}

TEST(HardeningFull, FactoryUpdateOnFullFileSystems)
{
    struct Case {
        const char *name;
        bool fullTmp, fullPartition;
        int exitCode;
        bool updated;
    } cases[] = {
        {"nothing full", false, false, 0, true},
        {"/tmp full", true, false, 255, false},
        // A failed copy leaves the result as it was: -f ends with 0 and the
        // partition at its old GRUB version, with nothing of the copies.
        {"factory partition full", false, true, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Options o = hvxtest::factoryMachine();
        o.tmpBytes = 1 << 20;
        Machine m(o);
        Command cmd = hvxtest::factoryUpdate(m);
        if (c.fullPartition) fillPartition(m, "/dev/kovaboot1");
        if (c.fullTmp) fillUp(m, "/tmp");
        RunResult r = m.run(cmd);
        ASSERT_TRUE(r.exited()) << (r.timedOut ? "timed out" : "signal " + std::to_string(r.signal()));
        EXPECT_EQ(r.exitCode(), c.exitCode) << testing::PrintToString(m.logMessages());
        EXPECT_EQ(hvxtest::factoryUpdated(m).empty(), c.updated);
        expectReleased(m);
    }
}


using Files = std::map<std::string, std::string>;  // path below the partition's root -> content

// Every regular file of the factory partition but the test's own fillers.
void collect(const Tree &t, const std::string &dir, Files &out)
{
    for (const auto &name : t.list(dir.empty() ? "/" : "/" + dir)) {
        std::string path = dir.empty() ? name : dir + "/" + name;
        auto st = t.lstat("/" + path);
        if (!st || name.rfind(".filler", 0) == 0) continue;
        if (S_ISDIR(st->st_mode))
            collect(t, path, out);
        else if (S_ISREG(st->st_mode))
            out[path] = t.read("/" + path);
    }
}
Files factoryFiles(Machine &m)
{
    Files out;
    collect(m.inspect("/dev/kovaboot1").tree(), "", out);
    return out;
}

void removeFillers(Machine &m)
{
    Machine::Mounted p = m.inspect("/dev/kovaboot1");
    for (const auto &name : p.tree().list("/"))
        if (name.rfind(".filler", 0) == 0) p.tree().remove("/" + name);
}

// "" when every line of every checksum file describes the file of its name
// beside it, else the lines that do not.
std::string checksumMismatches(const Files &f)
{
    std::string out;
    for (const auto &[path, content] : f) {
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        if (path.substr(dir.size()) != "checksum.kova") continue;
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string crc, size, name;
            words >> crc >> size >> name;
            auto it = f.find(dir + name);
            if (it == f.end() || checksumLine(name, it->second) != line) out += " " + path + ": " + name;
        }
    }
    return out;
}

// A cp over the machine's own (kept as /root/cp): once the copy that the
// case pattern matches comes for the n-th time, the factory partition is
// filled to its last block before it and before every later copy onto it
// (a new filler each time takes what a removed copy gave back; dd's 1 KiB
// writes reach the last block, where cat's larger ones stop short).
std::string fillingCp(const std::string &pattern, int n)
{
    return "case \"$2 $3\" in " + pattern +
           ")\n"
           "  seen=$(($(cat /root/cp.seen 2>/dev/null || echo 0) + 1)); echo $seen > /root/cp.seen\n"
           "  [ $seen -ge " +
           std::to_string(n) +
           " ] && : > /root/cp.full;;\n"
           "esac\n"
           "factory=\n"
           "while read -r dev dir rest; do [ \"$dev $dir\" = '/dev/kovaboot1 /tmp/bootmnt' ] && factory=1; done "
           "< /proc/mounts\n"
           "if [ -e /root/cp.full ] && [ -n \"$factory\" ]; then\n"
           "  n=$(($(cat /root/cp.fills 2>/dev/null || echo 0) + 1)); echo $n > /root/cp.fills\n"
           "  dd if=/dev/zero of=/tmp/bootmnt/.filler$n bs=1024 2>/dev/null\n"
           "fi\n"
           "exec /root/cp \"$@\"";
}

// The factory copies in the order of a run, each with the shell pattern of
// its source and destination and the time it comes.
struct FactoryCopy {
    const char *name;
    const char *pattern;
    int n;
};
const FactoryCopy kLoader = {"boot loader", "KovaBootLoader.efi\\ *", 1};
const FactoryCopy kEfiChecksum = {"EFI/boot/checksum.kova", "/tmp/checksum.kova.boot1\\ /tmp/bootmnt/EFI/*", 1};
const FactoryCopy kGrubVer = {"GRUB_VER", "GRUB_VER\\ *", 1};
const FactoryCopy kStartup = {"startup script", "startup.nsh\\ *", 1};
const FactoryCopy kRootChecksum = {"checksum.kova with the startup script's line",
                                   "/tmp/checksum.kova.boot1\\ /tmp/bootmnt/[!E]*", 1};
const FactoryCopy kFlash = {"flash image updater", "FvUpdateSpi.efi\\ *", 1};
const FactoryCopy kRootChecksum2 = {"checksum.kova with both lines", "/tmp/checksum.kova.boot1\\ /tmp/bootmnt/[!E]*",
                                    2};

// The partition runs into a full disk at each copy in turn: every file is
// the old one or the new one, a component and its checksum file go in
// together or not at all, nothing of a failed copy stays, and with room
// again the next run brings the partition up to date.
TEST(HardeningFull, FactoryPartitionFullAtEachCopy)
{
    const std::string oldLoader = sampleBytes(8 << 10, 41), oldFlash = sampleBytes(4 << 10, 43);
    const std::string oldStartup = "@echo -off\r\nfs0:\\EFI\\boot\\old.efi\r\n";
    const Files before = {{"EFI/boot/KovaBootLoader.efi", oldLoader},
                          {"EFI/boot/checksum.kova", checksumLine("KovaBootLoader.efi", oldLoader) + "\n"},
                          {"startup.nsh", oldStartup},
                          {"FvUpdateSpi.efi", oldFlash},
                          {"checksum.kova", checksumLine("startup.nsh", oldStartup) + "\n" +
                                                checksumLine("FvUpdateSpi.efi", oldFlash) + "\n"},
                          {"GRUB_VER", "GRUB_VERSION=3\n"}};
    const std::string newLoader = sampleBytes(24 << 10, 31), newFlash = sampleBytes(16 << 10, 33);
    const std::string newStartup = "@echo -off\r\nfs0:\\EFI\\boot\\KovaBootLoader.efi\r\n";
    Files loaderDone = before;
    loaderDone["EFI/boot/KovaBootLoader.efi"] = newLoader;
    loaderDone["EFI/boot/checksum.kova"] = checksumLine("KovaBootLoader.efi", newLoader) + "\n";
    Files grubDone = loaderDone;
    grubDone["GRUB_VER"] = "GRUB_VERSION=4\n";
    Files startupDone = grubDone;
    startupDone["startup.nsh"] = newStartup;
    startupDone["checksum.kova"] = checksumLine("startup.nsh", newStartup) + "\n";
    Files allDone = startupDone;
    allDone["FvUpdateSpi.efi"] = newFlash;
    allDone["checksum.kova"] += checksumLine("FvUpdateSpi.efi", newFlash) + "\n";

    // The startup script takes no more blocks than the old one: when a later
    // try of the run finds the partition full, it still goes in with its
    // checksum file, as a copy in place did; the larger components do not.
    auto startupInPlace = [&](Files f) {
        f["startup.nsh"] = newStartup;
        f["checksum.kova"] = checksumLine("startup.nsh", newStartup) + "\n";
        return f;
    };
    struct Case {
        FactoryCopy copy;
        Files after;  // what the copies before the failing one (and the later tries) brought
    } cases[] = {
        {kLoader, startupInPlace(before)},
        {kEfiChecksum, startupInPlace(before)},
        {kGrubVer, startupInPlace(loaderDone)},
        {kStartup, grubDone},
        {kRootChecksum, startupInPlace(grubDone)},
        {kFlash, startupDone},
        {kRootChecksum2, startupDone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.copy.name);
        Machine m(hvxtest::factoryMachine());
        Command cmd = hvxtest::factoryUpdate(m);
        {
            Machine::Mounted p = m.inspect("/dev/kovaboot1");
            for (const auto &[path, content] : before) p.tree().write("/" + path, content);
        }
        m.installProgram("/usr/bin/cp", "/root/cp");
        {
            hvxtest::FakeProgram cp(m, "/usr/bin/cp", fillingCp(c.copy.pattern, c.copy.n));
            RunResult r = m.run(cmd);
            m.unmount("/usr/bin/cp");
            ASSERT_TRUE(r.exited()) << r.err;
            // The failing copy ends its try; the next try finds no room at
            // all and changes nothing, which counts as up to date.
            EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(m.logMessages());
            ASSERT_TRUE(m.root().exists("/root/cp.full")) << "the copy never came";
        }
        Files got = factoryFiles(m);
        EXPECT_EQ(upgradetest::filesDiff(got, c.after), "");
        EXPECT_EQ(checksumMismatches(got), "");
        expectReleased(m);

        removeFillers(m);
        RunResult again = m.run(cmd);
        ASSERT_TRUE(again.exited()) << again.err;
        EXPECT_EQ(again.exitCode(), 0) << testing::PrintToString(m.logMessages());
        EXPECT_EQ(upgradetest::filesDiff(factoryFiles(m), allDone), "");
        expectReleased(m);
    }
}

// The same on the upgrade run's factory step (the sample NAS is at a build
// that selects only the boot loader): a full partition never costs the
// update its success, and the factory partition stays whole.
TEST(HardeningFull, FactoryPartitionFullInTheUpgradeRun)
{
    const std::string newLoader = sampleBytes(8 << 10, 200);
    struct Case {
        FactoryCopy copy;
        bool loaderDone;
    } cases[] = {{kLoader, false}, {kEfiChecksum, false}, {kGrubVer, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.copy.name);
        upgradetest::UpdateNas nas;
        Patch p = updatePatchFiles(nas.m);
        p.file("GRUB_VER", "GRUB_VERSION=\"4\"\n", false);
        p.file("KovaBootLoader.efi", newLoader);
        sealUpdatePatch(p);
        nas.install(p);
        nas.m.inspect("/dev/kovaboot1").tree().write("/GRUB_VER", "GRUB_VERSION=\"3\"\n");
        const Files before = factoryFiles(nas.m);
        Files expected = before;
        if (c.loaderDone) {
            expected["EFI/boot/KovaBootLoader.efi"] = newLoader;
            expected["EFI/boot/checksum.kova"] = checksumLine("KovaBootLoader.efi", newLoader) + "\n";
        }
        nas.m.installProgram("/usr/bin/cp", "/root/cp");
        {
            hvxtest::FakeProgram cp(nas.m, "/usr/bin/cp", fillingCp(c.copy.pattern, c.copy.n));
            RunResult r = nas.run({});
            nas.m.unmount("/usr/bin/cp");
            ASSERT_TRUE(r.exited()) << r.err;
            EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
            ASSERT_TRUE(nas.m.root().exists("/root/cp.full")) << "the copy never came";
        }
        Files got = factoryFiles(nas.m);
        EXPECT_EQ(upgradetest::filesDiff(got, expected), "");
        EXPECT_EQ(checksumMismatches(got), "");
        nas.expectReleased();
    }
}

}  // namespace
