// File systems filled to their last block before a run: the run ends with
// its code, nothing hangs or crashes, and nothing is left mounted or held.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>

#include "driver_run.h"
#include "hardening_scenes.h"
#include "hvxsim/machine.h"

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
         "cat /dev/zero > .filler$i 2>/dev/null; done; sync");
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
        // partition at its old GRUB version. The copies that failed leave
        // their targets empty (a mixed partition, as the update defines it).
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

}  // namespace
