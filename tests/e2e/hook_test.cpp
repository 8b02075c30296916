// -k pre and -k post on the simulated NAS: the program's own hook tables.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> ModeMessages(hvxsim::Machine &m)
{
    std::vector<std::string> out;
    for (const auto &msg : m.logMessages())
        if (msg != "Start of the updater...") out.push_back(msg);
    return out;
}

TEST(HookMode, PlaceholderTablesEndWithZero)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool installedRecord;
        std::vector<std::string> messages;
    } cases[] = {
        {"pre", {"-k", "pre"}, true, {}},
        {"post", {"-k", "post"}, true, {}},
        // Both words given: -k pre is the one carried out.
        {"post then pre", {"-k", "post", "-k", "pre"}, true, {}},
        // Without a build number every row applies; the placeholders still
        // succeed.
        {"pre without a version record", {"-k", "pre"}, false,
         {"Failed to get buildnum from /etc.defaults/VERSION"}},
        {"post without a version record", {"-k", "post"}, false,
         {"Failed to get buildnum from /etc.defaults/VERSION"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Machine m;
        if (c.installedRecord) m.installSystem(hvxsim::SystemSpec{});
        m.addVolume("/volume1", 8 << 20);
        hvxsim::Command cmd;
        cmd.program = m.installPatch(hvxsim::Patch{});
        cmd.args = c.args;
        cmd.timeLimit = 30s;
        auto r = m.run(cmd);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(ModeMessages(m), c.messages);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(m.root().exists("/tmp/update.progress"));
    }
}

TEST(HookMode, TheChildsStreamsAreTheMachinesDevNull)
{
    hvxsim::Machine m;
    hvxtest::installDriver(m);
    // The driver's output is a pipe to the test; the hook child's is not.
    EXPECT_EQ(hvxtest::drive(m, {"hookstreams"}), (std::vector<std::string>{"driver=10", "hookstreams=0"}));
}

}  // namespace
