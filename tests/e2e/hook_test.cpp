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
        m.addVolume("/volume1", 32 << 20);  // room for the sanitized program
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

// A copy of the program whose tables tell pre from post: the pre row fails
// hard with 3, the post row with 5.
TEST(HookMode, TheWordChoosesTheTable)
{
    const std::vector<std::string> kPre = {"failed to execute action: 0",
                                           "upgrade flow is interruptted by hard type pre-hook, err=3"};
    const std::vector<std::string> kPost = {"failed to execute action: 0", "post-hook of version 0 failed, err=5"};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> messages;
    } cases[] = {
        {"pre", {"-k", "pre"}, 3, kPre},
        {"post", {"-k", "post"}, 0, kPost},
        {"post then pre", {"-k", "post", "-k", "pre"}, 3, kPre},
        {"pre then post", {"-k", "pre", "-k", "post"}, 3, kPre},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Machine m;
        m.installSystem(hvxsim::SystemSpec{});
        m.installProgram(hvxtest::buildPath("tests/driver/updater_hook_rows"), "/root/updater");
        hvxsim::Command cmd;
        cmd.program = "/root/updater";
        cmd.args = c.args;
        cmd.timeLimit = 30s;
        auto r = m.run(cmd);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), c.code);
        EXPECT_EQ(ModeMessages(m), c.messages);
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
