// One run that changes the machine at a time on the simulated NAS: which
// command lines take the run lock, a second run started at each point of a
// first one, and the end state of both compared with the first run alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "end_state.h"
#include "eventually.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using namespace std::chrono_literals;

constexpr const char *kLockFile = "/var/run/kovaupdate.lock";
constexpr int kLockedCode = 75;
const std::string kRefusal = "another updater run holds /var/run/kovaupdate.lock, refused";
constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";
constexpr const char *kHold = "/tmp/.stagepoint.hold";

std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const auto &a : args) s += " " + a;
    return s.empty() ? " (no option)" : s;
}

std::string readOr(hvxsim::Machine &m, const std::string &path)
{
    return m.root().exists(path) ? m.root().read(path) : "(none)";
}

// Which command lines take the lock: each is run while another process holds
// it. A refused one exits with the code of its own and writes nothing.
struct EntryCase {
    const char *name;
    bool installed;
    std::vector<std::string> args;
    bool refused;
};
void PrintTo(const EntryCase &c, std::ostream *os)
{
    *os << (c.installed ? "installed:" : "network installation:") << joined(c.args);
}

const std::string kDir = kPatchDir;

class RunWhileLocked : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RunWhileLocked, RefusedWhenItWouldChangeTheMachine)
{
    const EntryCase &c = GetParam();
    hvxsim::Options o;
    o.installed = c.installed;
    UpdateNas nas(o);
    nas.install(hvxsim::samplePatch());
    // A progress text and a log line of the run in progress.
    nas.m.root().write("/tmp/update.progress", "P:30:      ");
    nas.m.root().write("/var/log/kovaupdate.log", "2026/01/01 00:00:00\tStart of the update...\n");
    hvxsim::Fd held = nas.m.root().open(kLockFile, O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);

    hvxsim::RunResult r = nas.run(c.args);
    ASSERT_TRUE(r.exited()) << r.err;
    if (c.refused) {
        EXPECT_EQ(r.exitCode(), kLockedCode);
        EXPECT_EQ(nas.m.logMessages(), std::vector<std::string>{kRefusal});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(nas.progress(), "P:30:      ");
        EXPECT_EQ(nas.m.root().read("/var/log/kovaupdate.log"), "2026/01/01 00:00:00\tStart of the update...\n");
        EXPECT_EQ(readOr(nas.m, "/tmp/update.message"), "(none)");
        EXPECT_EQ(filesDiff(nas.partition("/dev/kovaboot2"), nas.before), "");
    } else {
        EXPECT_NE(r.exitCode(), kLockedCode);
        EXPECT_TRUE(nas.logged("Start of the updater..."));
        EXPECT_FALSE(nas.logged(kRefusal));
        // Its own start line after the other run's; -d may log more.
        const std::string log = withoutTimes(nas.m.root().read("/var/log/kovaupdate.log"));
        EXPECT_EQ(log.rfind("Start of the update...\nStart of the update...\n", 0), 0u) << log;
    }
    nas.expectReleased();
}

std::string entryName(const ::testing::TestParamInfo<EntryCase> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    RunsThatChangeTheMachineAreRefused, RunWhileLocked,
    ::testing::Values(
        // Every variant of the upgrade run.
        EntryCase{"Upgrade", true, {}, true}, EntryCase{"UpgradeOfAVolume", true, {"-v", "/volume1"}, true},
        EntryCase{"GroupUpdate", true, {"-g"}, true}, EntryCase{"SmallUpdate", true, {"-r", "/volume1"}, true},
        EntryCase{"UpgradeWithOptions", true, {"-x", "-i", "-s", "-l", "ger"}, true},
        EntryCase{"UpgradeOnANetworkInstallation", false, {}, true},
        // On a network installation -p and -k run the upgrade.
        EntryCase{"PreCheckOnANetworkInstallation", false, {"-p"}, true},
        EntryCase{"HookOnANetworkInstallation", false, {"-k", "pre"}, true},
        // -f and -b, also where the directory cannot be entered or another
        // option came first.
        EntryCase{"FactoryUpdate", true, {"-f", kDir}, true}, EntryCase{"BiosUpdate", true, {"-b", kDir}, true},
        EntryCase{"FactoryUpdateOfAMissingDirectory", true, {"-f", "/volume1/missing"}, true},
        EntryCase{"BiosUpdateAfterX", true, {"-x", "-b", kDir}, true},
        EntryCase{"FactoryUpdateAfterP", true, {"-p", "-f", kDir}, true},
        EntryCase{"BiosUpdateAfterA", true, {"-a", "/volume1", "-b", kDir}, true}),
    entryName);

INSTANTIATE_TEST_SUITE_P(
    ReadOnlyModesAndRefusedOptionsAreNotRefused, RunWhileLocked,
    ::testing::Values(
        // Read or report only.
        EntryCase{"PreCheck", true, {"-p"}, false}, EntryCase{"PreHook", true, {"-k", "pre"}, false},
        EntryCase{"PostHook", true, {"-k", "post"}, false}, EntryCase{"Analysis", true, {"-a", "/volume1"}, false},
        EntryCase{"CheckOnDisk", true, {"-d", kDir}, false},
        EntryCase{"CheckOnDiskOnANetworkInstallation", false, {"-d", kDir}, false},
        EntryCase{"AnalysisOnANetworkInstallation", false, {"-a", "/volume1"}, false},
        EntryCase{"Help", true, {"-h"}, false}, EntryCase{"HelpBeforeF", true, {"-h", "-f", kDir}, false},
        // Refused options end the program before any mode.
        EntryCase{"UnknownOption", true, {"-z"}, false}, EntryCase{"FWithoutDirectory", true, {"-f"}, false},
        EntryCase{"UnknownHook", true, {"-k", "PRE"}, false},
        EntryCase{"RelativeVolume", true, {"-v", "volume1"}, false},
        EntryCase{"UnknownOptionBeforeF", true, {"-z", "-f", kDir}, false}),
    entryName);

// A lock file that is not a plain file of root's: nothing that changes the
// machine runs, and what stands there stays as it was.
TEST(RunLockEntry, LockFileThatIsNoFileOfOursRefusesTheRun)
{
    enum Kind { LinkToFile, DanglingLink, Fifo, Directory, OtherUsersFile, SecondName };
    struct Case {
        const char *name;
        Kind kind;
    } cases[] = {
        {"link to a file", LinkToFile},   {"dangling link", DanglingLink},
        {"fifo", Fifo},                   {"directory", Directory},
        {"another user's file", OtherUsersFile}, {"file with a second name", SecondName},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateNas nas;
        nas.install(hvxsim::samplePatch());
        hvxsim::Machine &m = nas.m;
        m.root().write("/victim/file", "outside\n");
        switch (c.kind) {
        case LinkToFile: m.root().symlink("/victim/file", kLockFile); break;
        case DanglingLink: m.root().symlink("/victim/none", kLockFile); break;
        case Fifo: m.root().mkfifo(kLockFile, 0600); break;
        case Directory: m.root().mkdirs(kLockFile); break;
        case OtherUsersFile:
            m.root().write(kLockFile, "");
            ASSERT_EQ(m.sh(std::string("chown 1000:1000 ") + kLockFile).exitCode(), 0);
            break;
        case SecondName:
            m.root().write("/var/run/other", "");
            ASSERT_EQ(m.sh(std::string("ln /var/run/other ") + kLockFile).exitCode(), 0);
            break;
        }
        auto before = m.root().lstat(kLockFile);
        ASSERT_TRUE(before);

        hvxsim::RunResult r = nas.run({});
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), kLockedCode);
        auto messages = m.logMessages();
        ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
        EXPECT_EQ(messages[0].rfind("run lock /var/run/kovaupdate.lock ", 0), 0u) << messages[0];
        EXPECT_FALSE(m.root().exists("/tmp/update.progress"));
        EXPECT_FALSE(m.root().exists("/var/log/kovaupdate.log"));
        auto after = m.root().lstat(kLockFile);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->st_ino, before->st_ino);
        EXPECT_EQ(after->st_mode, before->st_mode);
        EXPECT_EQ(m.root().read("/victim/file"), "outside\n");
        EXPECT_EQ(m.root().list("/victim"), std::vector<std::string>{"file"});
        // A read-only mode does not look at the lock file at all.
        EXPECT_NE(nas.run({"-a", "/volume1"}).exitCode(), kLockedCode);
    }
}

// A root without /var/run (an installation environment): the run makes the
// directory, root's and writable by root alone, and ends as on a machine
// that has it.
TEST(RunLockEntry, MissingLockDirectoryIsMade)
{
    UpdateNas with;
    with.install(hvxsim::samplePatch());
    const int code = with.run({}).exitCode();
    ASSERT_NE(code, kLockedCode);

    UpdateNas nas;
    nas.install(hvxsim::samplePatch());
    nas.m.root().remove("/var/run");
    hvxsim::RunResult r = nas.run({});
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), code) << testing::PrintToString(nas.m.logMessages());
    auto dir = nas.m.root().lstat("/var/run");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(S_ISDIR(dir->st_mode));
    EXPECT_EQ(dir->st_uid, 0u);
    EXPECT_EQ(dir->st_mode & 07777, 0755u);
    EXPECT_EQ(filesDiff(endState(nas), endState(with)), "");
    nas.expectReleased();
}

// The sample NAS with one update patch that every scene installs, so that a
// run made beside another and the same run made alone compare byte for byte.
struct Scenes {
    UpdateNas reference;
    hvxsim::Patch patch = hvxsim::updatePatch(reference.m);

    struct Alone {
        int code;
        Files end;
        std::vector<std::string> messages;
    };
    std::map<std::vector<std::string>, Alone> alone;

    std::unique_ptr<UpdateNas> fresh()
    {
        auto nas = std::make_unique<UpdateNas>();
        nas->install(patch);
        nas->m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
        return nas;
    }

    static hvxsim::Command at(UpdateNas &nas, const std::vector<std::string> &args, const std::string &point)
    {
        hvxsim::Command c = nas.command(args);
        c.preload.push_back(kStagepointLib);
        c.env.push_back("HVX_SIM_AT=" + point);
        return c;
    }

    // What the command does on a machine of its own.
    const Alone &runAlone(const std::vector<std::string> &args)
    {
        auto it = alone.find(args);
        if (it != alone.end()) return it->second;
        auto nas = fresh();
        hvxsim::RunResult r = nas->run(args);
        EXPECT_TRUE(r.exited()) << r.err;
        return alone[args] = {r.exitCode(), endState(*nas), nas->m.logMessages()};
    }
};

bool waitFor(hvxsim::Machine &m, const std::string &path, hvxsim::Process &p)
{
    hvxtest::eventually([&] { return m.root().exists(path) || !p.running(); }, 120s);
    return m.root().exists(path);
}

struct Meeting {
    std::vector<std::string> first;
    std::string point;  // where the first waits: a progress text or "lock"
    std::vector<std::string> second;
};

// The first run waits at its point while the second is started to its end;
// the second is refused and changes nothing, and the first then ends as it
// would alone.
void meet(Scenes &scenes, const Meeting &c)
{
    SCOPED_TRACE(joined(c.first) + " waiting at " + c.point + ", then" + joined(c.second));
    const Scenes::Alone &alone = scenes.runAlone(c.first);
    auto nas = scenes.fresh();
    hvxsim::Machine &m = nas->m;
    hvxsim::Process first = m.start(Scenes::at(*nas, c.first, c.point + "#1=hold:" + kHold));
    ASSERT_TRUE(waitFor(m, kHold, first)) << "the first run ended before " << c.point;

    const Files files = machineFiles(m);
    const std::vector<std::string> seen = nas->progressSeen();
    std::vector<std::string> messages = m.logMessages();
    hvxsim::RunResult second = nas->run(c.second);
    ASSERT_TRUE(second.exited()) << second.err;
    EXPECT_EQ(second.exitCode(), kLockedCode);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(filesDiff(machineFiles(m), files), "");
    EXPECT_EQ(nas->progressSeen(), seen);
    messages.push_back(kRefusal);
    EXPECT_EQ(m.logMessages(), messages);

    m.root().remove(kHold);
    hvxsim::RunResult r = first.wait();
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), alone.code);
    nas->expectReleased();
    EXPECT_EQ(filesDiff(endState(*nas), alone.end), "");
    std::vector<std::string> expected = alone.messages;
    expected.push_back(kRefusal);
    std::vector<std::string> got = m.logMessages();
    std::stable_partition(got.begin(), got.end(), [](const std::string &s) { return s != kRefusal; });
    EXPECT_EQ(got, expected);
}

// A second upgrade started at each point of a first: the moment the lock is
// taken, before anything is written, and each progress line of a successful
// ordinary run as its first writing. In three parts, each with its own run
// alone to compare with.
void secondUpgradeAt(const std::vector<std::string> &points)
{
    Scenes scenes;
    for (const std::string &point : points) meet(scenes, {{}, point, {}});
}

TEST(RunLockMeeting, SecondUpgradeStartedBeforeTheFlashUpdate)
{
    secondUpgradeAt({"lock", "A:10:", "P:0:", "P:10:", "P:30:"});
}

TEST(RunLockMeeting, SecondUpgradeStartedDuringTheFlashUpdate)
{
    secondUpgradeAt({"P:40:", "P:60:", "P:70:", "P:80:", "P:100:"});
}

TEST(RunLockMeeting, SecondUpgradeStartedAfterTheFlashUpdate)
{
    secondUpgradeAt({"C:0:", "C:70:", "C:100:", "R:0:"});
}

TEST(RunLockMeeting, FactoryAndBiosUpdatesRefusedDuringAnUpgrade)
{
    Scenes scenes;
    const std::string dir = kPatchDir;
    const Meeting cases[] = {
        // The boot partition mounted by the first.
        {{}, "P:40:", {"-f", dir}},
        {{}, "C:0:", {"-b", dir}},
        {{"-r", "/volume1"}, "P:60:", {"-g"}},
    };
    for (const Meeting &c : cases) meet(scenes, c);
}

TEST(RunLockMeeting, UpgradeAndFactoryAndBiosUpdatesRefusedDuringThoseUpdates)
{
    Scenes scenes;
    const std::string dir = kPatchDir;
    const Meeting cases[] = {
        {{"-f", dir}, "lock", {"-b", dir}},
        {{"-b", dir}, "lock", {}},
        {{"-b", dir}, "lock", {"-f", dir}},
    };
    for (const Meeting &c : cases) meet(scenes, c);
}

// Killed right after taking the lock, before it wrote anything: the kernel
// frees the lock and the next run ends as it would alone.
TEST(RunLockMeeting, RunKilledHoldingTheLockThenRunAgain)
{
    Scenes scenes;
    const Scenes::Alone &alone = scenes.runAlone({});
    for (const std::string &point : {std::string("lock"), std::string("P:60:"), std::string("C:70:")}) {
        SCOPED_TRACE("killed at " + point);
        auto nas = scenes.fresh();
        hvxsim::RunResult killed = nas->m.run(Scenes::at(*nas, {}, point + "#1=kill"));
        ASSERT_TRUE(killed.signaled());
        hvxsim::RunResult again = nas->run({});
        ASSERT_TRUE(again.exited());
        EXPECT_EQ(again.exitCode(), 0) << testing::PrintToString(nas->m.logMessages());
        EXPECT_FALSE(nas->logged(kRefusal));
        nas->expectReleased();
        if (point == "lock") {
            EXPECT_EQ(filesDiff(endState(*nas), alone.end), "");
        } else {
            EXPECT_TRUE(holdsImagesOf(nas->partition("/dev/kovaboot2"), scenes.patch));
            EXPECT_FALSE(nas->m.root().exists(kBackup));
        }
    }
}

// The run alone killed while its system archive is decompressed: the run's
// own child that waits for the decompressor shares the lock and keeps later
// runs out until the decompression ends, so none stages its payload into the
// file still being written; then the next run goes and stages it whole.
TEST(RunLockMeeting, RunKilledAloneWhileDecompressing)
{
    Scenes scenes;
    const Scenes::Alone &alone = scenes.runAlone({"-x"});
    auto nas = scenes.fresh();
    hvxsim::Machine &m = nas->m;
    // The real decompressor, started once only when the test says so.
    m.installProgram("/usr/bin/xz", "/root/xz.real");
    m.root().mkfifo("/tmp/xz.go", 0600);
    m.root().write("/root/xz.slow",
                   "#!/bin/sh\n"
                   "if [ ! -e /tmp/xz.started ]; then : > /tmp/xz.started; read go < /tmp/xz.go; fi\n"
                   "exec /root/xz.real \"$@\"\n",
                   0755);
    m.bind("/root/xz.slow", "/usr/bin/xz");

    hvxsim::Process first = m.start(nas->command({"-x"}));
    ASSERT_TRUE(waitFor(m, "/tmp/xz.started", first));
    first.kill(SIGKILL, false);
    ASSERT_TRUE(first.wait().signaled());

    hvxsim::RunResult during = nas->run({"-x"});
    ASSERT_TRUE(during.exited());
    EXPECT_EQ(during.exitCode(), kLockedCode);
    EXPECT_TRUE(nas->logged(kRefusal));

    ASSERT_EQ(m.sh("echo go > /tmp/xz.go").exitCode(), 0);
    hvxsim::Fd lock = m.root().open(kLockFile, O_RDONLY);
    ASSERT_TRUE(hvxtest::eventually([&] { return flock(lock.get(), LOCK_EX | LOCK_NB) == 0; }, 60s))
        << "the lock outlived the decompression";
    ASSERT_EQ(flock(lock.get(), LOCK_UN), 0);

    hvxsim::RunResult after = nas->run({"-x"});
    ASSERT_TRUE(after.exited());
    EXPECT_EQ(after.exitCode(), 0) << testing::PrintToString(m.logMessages());
    nas->expectReleased();
    Files end = endState(*nas);
    for (const char *staged : {"/volume1/KovaUpgrade.tar", "/volume1/checksum.kova"}) {
        EXPECT_TRUE(end[staged] == alone.end.at(staged)) << staged << " differs from the run alone";
    }
    EXPECT_TRUE(holdsImagesOf(nas->partition("/dev/kovaboot2"), scenes.patch));
}

}  // namespace
