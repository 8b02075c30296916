// Runs killed with SIGKILL in the middle of changing a boot partition: the
// boot lock is free afterwards (its undo), and a second run of the same
// patch completes and leaves the partition updated.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "driver_run.h"
#include "eventually.h"
#include "hardening_scenes.h"
#include "hvxsim/machine.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;

// A cp that announces itself and then waits for ever: the run it belongs to
// is caught with the partition mounted and the lock held. The sleep runs
// without the clock stand-in, which the shell hands down and which would end
// it at once: the run would go on mounting and unmounting behind the test.
constexpr const char *kStuckCp = "#!/bin/sh\n: > /tmp/cp.started\nexec env -u LD_PRELOAD sleep 1000\n";

bool mountedOnBootmnt(Machine &m)
{
    return m.sh("while read -r dev dir rest; do [ \"$dir\" = /tmp/bootmnt ] && exit 0; done < /proc/mounts; exit 1")
               .exitCode() == 0;
}

bool waitFor(Machine &m, const std::string &path)
{
    return hvxtest::eventually([&] { return m.root().exists(path); }, 30s);
}

TEST(HardeningKill, FactoryUpdateKilledWhileThePartitionIsMounted)
{
    Machine m(hvxtest::factoryMachine());
    Command c = hvxtest::factoryUpdate(m);
    m.root().write("/root/cp.stuck", kStuckCp, 0755);
    m.bind("/root/cp.stuck", "/usr/bin/cp");
    {
        Process first = m.start(c);
        ASSERT_TRUE(waitFor(m, "/tmp/cp.started"));
        ASSERT_TRUE(mountedOnBootmnt(m));
        first.kill(SIGKILL, true);
        RunResult r = first.wait();
        EXPECT_TRUE(r.signaled());
    }
    // Lazily: the killed group may not have closed the script yet.
    m.unmount("/usr/bin/cp", true);
    auto sem = m.semaphore(hvxtest::kBootSemKey);
    ASSERT_TRUE(sem);
    EXPECT_EQ(sem->value, 1) << "the boot lock is still taken";

    RunResult second = m.run(c);
    ASSERT_TRUE(second.exited());
    EXPECT_EQ(second.exitCode(), 0) << testing::PrintToString(m.logMessages());
    EXPECT_EQ(hvxtest::factoryUpdated(m), "");
    EXPECT_FALSE(mountedOnBootmnt(m));
    sem = m.semaphore(hvxtest::kBootSemKey);
    ASSERT_TRUE(sem);
    EXPECT_EQ(sem->value, 1);
}


// A cp that writes the first 4 KiB of a file the machine starts from where
// the copy goes and then kills the whole run: a copy stopped part-way.
constexpr const char *kDyingCp =
    "#!/bin/sh\n"
    "case \"$2\" in KovaBootLoader.efi|bios.ROM)\n"
    "  to=\"$3\"; [ -d \"$to\" ] && to=\"$to/$2\"\n"
    "  head -c 4096 \"$2\" > \"$to\"; kill -KILL 0;;\n"
    "esac\n"
    "exec /root/cp \"$@\"\n";

// -b on a machine whose second boot partition holds an image staged
// earlier; the patch brings another.
Command biosUpdate(Machine &m, const std::string &earlier, const std::string &image)
{
    SystemSpec sys;
    sys.build = 2000;
    m.installSystem(sys);
    m.addVolume("/volume1", 32ull << 20);
    m.attachFilesystem("/dev/kovaboot2", {"ext2", 8ull << 20, {{"/bios.ROM", earlier}}});
    m.setBiosAnswer(0xC0044BDA, 1);
    Patch p;
    p.file("bios.ROM", image, false);
    Command c;
    c.program = m.installPatch(p, "/volume1/upd@te");
    c.args = {"-b", "/volume1/upd@te"};
    c.timeLimit = std::chrono::seconds(30);
    return c;
}

TEST(HardeningKill, CopyKilledPartWayLeavesTheOldFile)
{
    struct Case {
        const char *name;
        const char *device;
        std::string dir, file;  // on the partition
        std::string before, after;
    } cases[] = {
        {"-f: the boot loader", "/dev/kovaboot1", "/EFI/boot", "KovaBootLoader.efi", sampleBytes(8 << 10, 41),
         sampleBytes(24 << 10, 31)},
        {"-b: the BIOS image", "/dev/kovaboot2", "", "bios.ROM", sampleBytes(64 << 10, 23), sampleBytes(96 << 10, 21)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(hvxtest::factoryMachine());
        Command cmd;
        if (std::string(c.device) == "/dev/kovaboot1") {
            cmd = hvxtest::factoryUpdate(m);
            m.inspect(c.device).tree().write(c.dir + "/" + c.file, c.before);
        } else {
            cmd = biosUpdate(m, c.before, c.after);
        }
        m.installProgram("/usr/bin/cp", "/root/cp");
        m.root().write("/root/cp.dying", kDyingCp, 0755);
        m.bind("/root/cp.dying", "/usr/bin/cp");
        RunResult first = m.run(cmd);
        // Lazily: the killed script's shell may not have closed it yet.
        m.unmount("/usr/bin/cp", true);
        ASSERT_TRUE(first.signaled()) << "the run was not stopped part-way";
        EXPECT_TRUE(m.inspect(c.device).tree().read(c.dir + "/" + c.file) == c.before) << "the old file was cut";

        // The next run replaces it and takes away what the stopped one left.
        RunResult second = m.run(cmd);
        ASSERT_TRUE(second.exited());
        EXPECT_EQ(second.exitCode(), 0) << testing::PrintToString(m.logMessages());
        Machine::Mounted p = m.inspect(c.device);
        EXPECT_TRUE(p.tree().read(c.dir + "/" + c.file) == c.after) << "the new file is not in place";
        for (const auto &name : p.tree().list(c.dir.empty() ? "/" : c.dir))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_FALSE(mountedOnBootmnt(m));
        auto sem = m.semaphore(hvxtest::kBootSemKey);
        ASSERT_TRUE(sem);
        EXPECT_EQ(sem->value, 1);
    }
}

}  // namespace
