// The board's identity read by the library driver on a simulated NAS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using hvxsim::Machine;
using hvxtest::drive;
using Lines = std::vector<std::string>;

TEST(KOVAHwVersionGet, FirstLineCutBeforeTheVariant)
{
    struct Case {
        const char *file, *size, *out;
    } cases[] = {
        {"QB1812+\n", "32", "hwversion=0 QB1812+\\n"},
        {"QB1812+-j\nsecond\n", "32", "hwversion=0 QB1812+"},
        {"QB1812+-j2-j3\n", "32", "hwversion=0 QB1812+"},
        {"QB1812+\n", "4", "hwversion=0 QB1"},  // cut to the buffer, NUL-ended
        {"", "32", "hwversion=-1 "},            // nothing to read
        {"QB1812+\n", "0", "hwversion=-1 "},    // no buffer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + std::string(" / ") + c.size);
        hvxsim::Options o;
        o.hwVersion = c.file;
        Machine m(o);
        hvxtest::installDriver(m);
        EXPECT_EQ(drive(m, {"hwversion", c.size}), Lines{c.out});
        EXPECT_TRUE(m.syslog().empty());
    }
}

// The buffer is cleared only once the file is open.
TEST(KOVAHwVersionGet, MissingFileFailsWithTheBufferUntouched)
{
    Machine m;
    m.root().remove("/proc/sys/kernel/kova_hw_version");
    hvxtest::installDriver(m);
    EXPECT_EQ(drive(m, {"hwversion", "32"}), Lines{"hwversion=-1 " + std::string(32, '#')});
}

}  // namespace
