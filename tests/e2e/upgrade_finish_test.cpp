// How an upgrade run ends on the simulated NAS: the database dump of old
// installed builds, its script made anew in /tmp, and two runs started
// together.
#include <algorithm>
#include <regex>

#include "end_state.h"
#include "eventually.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using namespace std::chrono_literals;

constexpr const char *kDumpScript = "/tmp/.@DDPGDUMP.sh";

// The script as the installed database service expects to be driven.
const std::string kScriptText =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kova/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kova/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kova/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > ${PGDATA}/pg_upgrade_dump.log "
    "2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

// A writable layer over the host's read-only /usr, inside the machine only,
// with a database service script and dump tool that record how they ran.
void installDatabaseTools(UpdateNas &nas, bool service)
{
    nas.m.mountTmpfs("/.usr", 1 << 20);
    auto layer = nas.m.sh("mkdir /.usr/up /.usr/work && mount -t overlay overlay "
                          "-o lowerdir=/usr,upperdir=/.usr/up,workdir=/.usr/work /usr");
    ASSERT_EQ(layer.exitCode(), 0) << layer.err;
    // The layer hides the checksum tool's stand-in bound over the host's.
    nas.m.installProgram(hvxsim::builtFile("sim/standins/cksum/cksum"), "/usr/bin/cksum");
    if (service)
        nas.m.root().write("/usr/kova/etc.defaults/rc.sysv/S20pgsql.sh",
                           "#!/bin/sh\necho \"service $1\" >> /tmp/dump.trace\n"
                           "if [ \"$1\" = start ]; then cp /tmp/.@DDPGDUMP.sh /tmp/dump.copy; "
                           "stat -c '%a %u %F' /tmp/.@DDPGDUMP.sh > /tmp/dump.mode; fi\n",
                           0755);
    nas.m.root().remove("/usr/bin/pg_dumpall");  // the host may have one
    nas.m.root().write("/usr/bin/pg_dumpall", "#!/bin/sh\necho \"pg_dumpall $*\" >> /tmp/dump.trace\necho dumped\n",
                       0755);
    nas.m.root().write("/volume1/@database/pgsql/.keep", "");
    nas.m.root().symlink("/volume1/@database/pgsql", "/var/services/pgsql");
}

std::string readOr(UpdateNas &nas, const std::string &path)
{
    return nas.m.root().exists(path) ? nas.m.root().read(path) : "(none)";
}

TEST(UpgradeDatabaseDump, OldInstalledBuildsOnly)
{
    const std::string kTrace =
        "service start\n"
        "pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n"
        "service stop\n";
    struct Case {
        const char *name;
        const char *build;  // null: no "buildnumber" in the installed VERSION
        bool service;
        std::string trace;
        bool dumpFailed;
        // A script of the name held in place (a mount over it): it cannot be
        // made anew, and what stands there must not run.
        bool held = false;
    } cases[] = {
        {"5873 dumps", "5873", true, kTrace, false},
        {"5874 does not", "5874", true, "(none)", false},
        // The boot image install needs the build: only a patch that skips
        // the flash update gets this far.
        {"no build counts as 0", nullptr, true, kTrace, false},
        // The service script is missing: the script's last command fails.
        {"a failing dump is only logged", "5873", false,
         "pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n", true},
        {"a script that cannot be replaced is not run", "5873", true, "(none)", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateNas nas;
        hvxsim::Patch p = hvxsim::updatePatchFiles(nas.m);
        if (!c.build) p.file("noflashupdate", "", false);
        hvxsim::sealUpdatePatch(p);
        nas.install(p);
        hvxsim::SystemSpec sys;
        std::string version = sys.versionText();
        version = std::regex_replace(version, std::regex("buildnumber=\"7500\"\n"),
                                     c.build ? std::string("buildnumber=\"") + c.build + "\"\n" : "");
        ASSERT_NE(version, sys.versionText());
        nas.m.root().write("/etc.defaults/VERSION", version);
        installDatabaseTools(nas, c.service);
        // Planted by someone else: the script must neither follow it nor run
        // what it points at.
        nas.m.root().write("/etc/victim", "keep me");
        if (c.held) {
            nas.m.root().write("/tmp/planted.sh", "#!/bin/sh\necho planted >> /tmp/dump.trace\n", 0755);
            nas.m.root().write(kDumpScript, "");
            nas.m.bind("/tmp/planted.sh", kDumpScript);
        } else {
            nas.m.root().symlink("/etc/victim", kDumpScript);
        }

        // A group update gates no versions, so an old installed system runs.
        auto r = nas.run({"-g"});
        if (c.held) nas.m.unmount(kDumpScript);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 0) << ::testing::PrintToString(nas.m.logMessages());
        EXPECT_EQ(readOr(nas, "/tmp/dump.trace"), c.trace);
        if (c.service) {
            EXPECT_EQ(readOr(nas, "/tmp/dump.copy"), c.trace == "(none)" ? "(none)" : kScriptText);
            EXPECT_EQ(readOr(nas, "/tmp/dump.mode"), c.trace == "(none)" ? "(none)" : "700 0 regular file\n");
        }
        EXPECT_EQ(nas.m.root().read("/etc/victim"), "keep me");
        if (c.held)
            EXPECT_EQ(nas.m.root().read(kDumpScript), "");
        else
            EXPECT_FALSE(nas.m.root().exists(kDumpScript));
        EXPECT_EQ(nas.logged("Failed to dump pgsql database."), c.dumpFailed);
        auto messages = nas.m.logMessages();
        EXPECT_EQ(std::any_of(messages.begin(), messages.end(),
                              [](const std::string &m) {
                                  return m.rfind("failed to create script for upgrading PostgreSQL [", 0) == 0;
                              }),
                  c.held);
        EXPECT_EQ(std::any_of(messages.begin(), messages.end(),
                              [](const std::string &m) { return m.rfind("failed to dump database[0x", 0) == 0; }),
                  c.dumpFailed);
        EXPECT_TRUE(nas.logged("Congratulations!! The update has been completed!!"));
    }
    EXPECT_EQ(kScriptText.size(), 431u);
    EXPECT_EQ(std::count(kScriptText.begin(), kScriptText.end(), '\n'), 11);
}

// A failed run on installed build 7135 takes "hvx-upgrade" out of the custom
// list of every package service, and leaves every other list alone.
TEST(UpgradeFailureEpilogue, Build7135RepairsTheCustomListsOfPackages)
{
    const std::string kMainDir = "/usr/kova/etc/kovaservice.d/";
    const std::string kRunDir = "/run/kovaservice/service/";
    auto main = [](bool package) {
        return std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})") +
               (package ? R"(,"is_package":"yes"})" : "}");
    };
    struct Service {
        std::string name;
        bool package;
        const char *runtime;  // null: no runtime file
        bool repaired;
    };
    const std::vector<Service> services = {
        {"PackageWithReason", true, R"({"custom":["hvx-upgrade","keep-me"]})", true},
        {"PackageWithOthers", true, R"({"custom":["other"]})", false},
        {"PackageWithoutList", true, nullptr, false},
        {"SystemService", false, R"({"custom":["hvx-upgrade"]})", false},
    };
    struct Case {
        const char *build;
        bool repair;
        const char *message;
    } cases[] = {
        {"7135", true, "Start reset reason for v.7135 "},
        {"7136", false, "No need to reset reason for v.7136 "},
        {"71351", false, "No need to reset reason for v.71351 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.build);
        UpdateNas nas;
        hvxsim::PatchVersion other;
        other.unique = "hvx_other_x86_64";
        hvxsim::UpdatePatchSpec want;
        want.version = other;
        nas.install(hvxsim::updatePatch(nas.m, want));
        hvxsim::SystemSpec sys;
        sys.build = std::stoi(c.build);
        nas.m.installSystem(sys);
        // The main files belong under the host's read-only /usr.
        nas.m.mountTmpfs("/.usr", 1 << 20);
        ASSERT_EQ(nas.m.sh("mkdir /.usr/up /.usr/work && mount -t overlay overlay "
                           "-o lowerdir=/usr,upperdir=/.usr/up,workdir=/.usr/work /usr")
                      .exitCode(),
                  0);
        for (const auto &svc : services) {
            nas.m.root().write(kMainDir + svc.name + ".cfg", main(svc.package));
            if (svc.runtime) nas.m.root().write(kRunDir + svc.name + ".cfg", svc.runtime);
        }

        // A small update for another platform fails at once.
        auto r = nas.run({"-r", "/volume1"});
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 12);
        EXPECT_TRUE(nas.logged(c.message));
        for (const auto &svc : services) {
            SCOPED_TRACE(svc.name);
            std::string path = kRunDir + svc.name + ".cfg";
            if (!svc.runtime) {
                EXPECT_FALSE(nas.m.root().exists(path));
                continue;
            }
            std::string now = nas.m.root().read(path);
            if (svc.repaired && c.repair) {
                EXPECT_EQ(now.find("hvx-upgrade"), std::string::npos) << now;
                EXPECT_NE(now.find("\"keep-me\""), std::string::npos) << now;
            } else {
                EXPECT_EQ(now, svc.runtime);
            }
        }
        EXPECT_EQ(nas.lastLogLine(), "Failed to accomplish the update! (errno = 12)\n");
    }
}

// The directory the program was started from is held open for the return at
// the end; the commands the run starts must not inherit it.
TEST(UpgradeStart, StartDirectoryNotInheritedByCommands)
{
    UpdateNas nas;
    hvxsim::Patch p = hvxsim::updatePatchFiles(nas.m);
    p.file("uboot_do_upd.sh", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > /tmp/fds\n", false);
    hvxsim::sealUpdatePatch(p);
    nas.install(p);
    nas.m.root().write("/root/start/.keep", "");
    hvxsim::Command c = nas.command({});
    c.cwd = "/root/start";
    auto r = nas.m.run(c);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 0);
    std::string fds = nas.m.root().read("/tmp/fds");
    EXPECT_NE(fds, "");
    EXPECT_EQ(fds.find("/root/start"), std::string::npos) << fds;
}

// Two runs started together from two copies of the patch on two volumes
// (the user interface started twice): one runs, the other is refused before
// it writes anything, and the machine ends as after the first run alone.
TEST(UpgradeConcurrency, TwoRunsStartedTogether)
{
    const std::string kRefusal = "another updater run holds /var/run/kovaupdate.lock, refused";
    UpdateNas nas;
    hvxsim::Patch p = hvxsim::updatePatch(nas.m);
    auto prepare = [&](UpdateNas &n) {
        n.m.addVolume("/volume2", 256ull << 20);
        n.install(p, "/volume1/upd@te");
        return n.m.installPatch(p, "/volume2/upd@te");
    };
    const std::string second = prepare(nas);
    hvxsim::Command a = nas.command({"-v", "/volume1"});
    hvxsim::Command b = nas.command({"-v", "/volume2"});
    b.program = second;
    // Either may take the lock first; the one that does is held there by
    // the stage point until the other has been refused, so that the two
    // meet however the machine schedules them.
    const std::string lib = "/.sim/lib/libsim_stagepoint.so", hold = "/tmp/.stagepoint.hold";
    nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), lib);
    hvxsim::Command heldA = a, heldB = b;
    for (hvxsim::Command *c : {&heldA, &heldB}) {
        c->preload.push_back(lib);
        c->env.push_back("HVX_SIM_AT=lock#1=hold:" + hold);
    }
    hvxsim::Process pa = nas.m.start(heldA);
    hvxsim::Process pb = nas.m.start(heldB);
    ASSERT_TRUE(hvxtest::eventually([&] { return !pa.running() || !pb.running(); }, 120s))
        << "neither run was refused";
    ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists(hold) || !(pa.running() || pb.running()); },
                                    120s));
    ASSERT_TRUE(nas.m.root().exists(hold)) << "no run took the lock";
    nas.m.root().remove(hold);
    hvxsim::RunResult ra = pa.wait(), rb = pb.wait();
    ASSERT_TRUE(ra.exited()) << ra.err;
    ASSERT_TRUE(rb.exited()) << rb.err;
    ASSERT_EQ(std::min(ra.exitCode(), rb.exitCode()), 0);
    ASSERT_EQ(std::max(ra.exitCode(), rb.exitCode()), 75);
    const bool aRan = ra.exitCode() == 0;
    const hvxsim::RunResult &refused = aRan ? rb : ra;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "");
    nas.expectReleased();

    // The same paths on a machine of its own.
    UpdateNas alone;
    prepare(alone);
    hvxsim::RunResult r = alone.m.run(aRan ? a : b);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(filesDiff(endState(nas), endState(alone)), "");
    EXPECT_EQ(nas.progressSteps(), alone.progressSteps());
    std::vector<std::string> messages = nas.m.logMessages(), want = alone.m.logMessages();
    want.push_back(kRefusal);
    std::stable_partition(messages.begin(), messages.end(), [&](const std::string &m) { return m != kRefusal; });
    EXPECT_EQ(messages, want);
}

}  // namespace
