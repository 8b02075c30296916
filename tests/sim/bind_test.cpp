// Binding one machine path over another, read-only or not.
#include <gtest/gtest.h>

#include <string>

#include "hvxsim/machine.h"

namespace {

TEST(MachineBind, ReadOnlyBindRefusesWritesAndShowsAsRo)
{
    struct Case {
        bool readOnly;
        const char *options;  // first mount option in the table
        const char *write;    // outcome of a write through the target
    } cases[] = {
        {true, "ro", "refused\n"},
        {false, "rw", "written\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        hvxsim::Machine m;
        m.mountTmpfs("/mnt/vol", 1 << 20);
        m.root().write("/mnt/vol/file", "x");
        m.bind("/mnt/vol", "/volume2", c.readOnly);
        EXPECT_EQ(m.root().read("/volume2/file"), "x");
        EXPECT_EQ(m.sh("grep ' /volume2 ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1").out,
                  std::string(c.options) + "\n");
        EXPECT_EQ(m.sh("echo y > /volume2/new 2>/dev/null && echo written || echo refused").out, c.write);
        // The source stays writable either way.
        EXPECT_EQ(m.sh("echo y > /mnt/vol/other && echo written").out, "written\n");
    }
}

}  // namespace
