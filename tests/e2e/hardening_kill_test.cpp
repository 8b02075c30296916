// Runs killed with SIGKILL in the middle of changing a boot partition: the
// boot lock is free afterwards (its undo), and a second run of the same
// patch completes and leaves the partition updated.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "driver_run.h"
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
    for (int i = 0; i < 600; ++i) {
        if (m.root().exists(path)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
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
    m.unmount("/usr/bin/cp");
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

}  // namespace
