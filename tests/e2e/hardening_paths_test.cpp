// Entries planted by another user where the program writes as root in
// world-writable /tmp: a symbolic link to a file outside, a link to a
// directory outside, a FIFO and a directory. Whatever is planted, nothing is followed, nothing blocks,
// the files outside stay as they were, and the mode ends with the code it
// ends with on a clean machine (a directory it cannot replace may turn that
// into the mode's own failure code).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "driver_run.h"
#include "hardening_scenes.h"
#include "hvxsim/machine.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;

constexpr const char *kPatchDir = "/volume1/upd@te";
const std::string kVictimFile = "/victim/file";
const std::string kVictimText = "outside: must not change\n";

enum class Plant { None, LinkToFile, LinkToDir, Fifo, Dir };

const char *name(Plant p)
{
    switch (p) {
    case Plant::None: return "nothing";
    case Plant::LinkToFile: return "link to a file";
    case Plant::LinkToDir: return "link to a directory";
    case Plant::Fifo: return "fifo";
    case Plant::Dir: return "directory";
    }
    return "?";
}

void plant(Machine &m, const std::string &path, Plant p)
{
    m.root().write(kVictimFile, kVictimText);
    switch (p) {
    case Plant::None: break;
    case Plant::LinkToFile: m.root().symlink(kVictimFile, path); break;
    case Plant::LinkToDir: m.root().symlink("/victim", path); break;
    case Plant::Fifo: m.root().mkfifo(path, 0666); break;
    case Plant::Dir: m.root().write(path + "/keep", "kept\n"); break;
    }
    // Planted by another user of the machine, as in a shared /tmp.
    if (p != Plant::None) {
        EXPECT_EQ(m.sh("chown -h 1000:1000 '" + path + "'").exitCode(), 0);
    }
}

// Sets up the machine for one mode and gives the command to run.
using Scene = std::function<Command(Machine &)>;
// What the mode leaves when it did its work; empty when it proves nothing.
using Done = std::function<std::string(Machine &)>;

Command updater(const std::string &program, std::vector<std::string> args)
{
    Command c;
    c.program = program;
    c.args = std::move(args);
    c.timeLimit = 30s;
    return c;
}

Command refusedOption(Machine &m)
{
    m.installSystem(SystemSpec{});
    m.addVolume("/volume1", 32ull << 20);
    return updater(m.installPatch(Patch{}, kPatchDir), {"-v", std::string(300, 'v')});
}

Command preCheck(Machine &m)
{
    m.installSystem(SystemSpec{});
    m.addVolume("/volume1", 64ull << 20);
    Patch p;
    p.file("texts/enu/strings", "full_volume_desc=\"Not enough free space.\"\n", false);
    return updater(m.installPatch(p, kPatchDir), {"-p"});
}

Command recoverCheck(Machine &m)
{
    m.installSystem(SystemSpec{});
    m.addVolume("/volume1", 64ull << 20);
    const std::string image = sampleBytes(4096, 41);
    m.root().write("/volume1/.kova/patch/zImage", image);
    m.root().write("/volume1/.kova/patch/checksum.kova", checksumLine("zImage", image) + "\n");
    return updater(m.installPatch(Patch{}, kPatchDir), {"-a", "/volume1"});
}

std::string progressLine(Machine &m)
{
    auto st = m.root().lstat("/tmp/update.progress");
    if (!st || !S_ISREG(st->st_mode)) return "no progress file";
    std::string text = m.root().read("/tmp/update.progress");
    return text == "A:-21:      " ? "" : "progress [" + text + "]";
}

std::string reasonFile(Machine &m)
{
    auto st = m.root().lstat("/tmp/customized_reason");
    if (!st || !S_ISREG(st->st_mode)) return "no reason file";
    std::string text = m.root().read("/tmp/customized_reason");
    return text == "can_continue=yes\nreason=\n" ? "" : "reason file [" + text + "]";
}

std::string nothingMore(Machine &) { return ""; }

struct Outcome {
    bool timedOut;
    int exitCode;
};

// One machine: plant, run, check what lies outside the path and what the
// run left held.
Outcome runWith(const Options &o, const Scene &scene, Done done, const std::string &path, Plant p)
{
    Machine m(o);
    Command c = scene(m);
    plant(m, path, p);
    RunResult r = m.run(c);
    // Only a directory may keep the mode from its work.
    if (p != Plant::Dir) {
        EXPECT_EQ(done(m), "");
    }
    EXPECT_FALSE(r.signaled()) << "signal " << r.signal();
    EXPECT_EQ(m.root().read(kVictimFile), kVictimText);
    EXPECT_EQ(m.root().list("/victim"), std::vector<std::string>{"file"});
    if (p == Plant::Dir && m.root().exists(path + "/keep")) {
        EXPECT_EQ(m.root().read(path + "/keep"), "kept\n");
    }
    // Nothing left mounted or held: no mount on the mount point or the
    // victim, the boot lock free.
    EXPECT_NE(m.sh("while read -r dev dir rest; do case $dir in /tmp/bootmnt|/victim) exit 0;; esac; "
                   "done < /proc/mounts; exit 1")
                  .exitCode(),
              0);
    if (auto sem = m.semaphore(hvxtest::kBootSemKey)) {
        EXPECT_EQ(sem->value, 1);
    }
    return {r.timedOut, r.exitCode()};
}

struct Row {
    const char *what;
    std::string path;
    // A directory the mode cannot replace may end it with this code.
    int dirFailCode;
    // The mode may go without its work and still succeed: an unusable
    // mount point leaves the factory partition as it was, and -f ends with 0.
    bool workMayBeSkipped = false;
};

void runTable(const Options &o, const Scene &scene, const Done &done, const std::vector<Row> &rows,
              int expectedClean)
{
    {
        SCOPED_TRACE("clean machine");
        Outcome clean = runWith(o, scene, done, "/tmp/unused", Plant::None);
        ASSERT_FALSE(clean.timedOut);
        ASSERT_EQ(clean.exitCode, expectedClean);
    }
    for (const Row &row : rows) {
        for (Plant p : {Plant::LinkToFile, Plant::LinkToDir, Plant::Fifo, Plant::Dir}) {
            SCOPED_TRACE(std::string(row.what) + ": " + name(p) + " at " + row.path);
            Outcome out = runWith(o, scene, row.workMayBeSkipped ? Done(nothingMore) : done, row.path, p);
            EXPECT_FALSE(out.timedOut);
            if (p == Plant::Dir && out.exitCode != expectedClean) {
                EXPECT_EQ(out.exitCode, row.dirFailCode);
            } else {
                EXPECT_EQ(out.exitCode, expectedClean);
            }
        }
    }
}

TEST(HardeningPaths, RefusedOptionProgressLine)
{
    runTable(Options{}, refusedOption, progressLine, {{"progress", "/tmp/update.progress", 255}}, 255);
}

TEST(HardeningPaths, PreCheckReasonFileAndMarker)
{
    runTable(Options{}, preCheck, reasonFile,
             {{"reason file", "/tmp/customized_reason", 62}, {"high-availability marker", "/tmp/.ha.not.running", 62}},
             0);
}

TEST(HardeningPaths, RecoverPatchToolOutput)
{
    runTable(Options{}, recoverCheck, nothingMore, {{"checksum tool output", "/tmp/cksum.tmp", 255}}, 0);
}

TEST(HardeningPaths, FactoryPartitionFiles)
{
    runTable(hvxtest::factoryMachine(), hvxtest::factoryUpdate, hvxtest::factoryUpdated,
             {{"collection file", "/tmp/checksum.kova.boot1", 255},
              {"checksum tool output", "/tmp/cksum.tmp", 21},
              {"mount point", "/tmp/bootmnt", 255, true}},
             0);
}

}  // namespace
