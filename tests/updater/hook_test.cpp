// The upgrade hooks: tables of the test's own through the module's
// functions, the child each action runs in, and the installed build.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "private_root.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "run/hooks.h"

// While set, fork() fails as when the process table is full.
bool gForkFails = false;

// Defined in the test binary, so calls to fork reach this function first. With the flag set it
// fails with EAGAIN and creates no process.
extern "C" pid_t fork(void)
{
    if (gForkFails) {
        errno = EAGAIN;
        return -1;
    }
    using ForkFn = pid_t (*)(void);
    // RTLD_NEXT looks up the next fork after this one, the C library's. Because the pointer is
    // static, the lookup runs once, on the first call that passes the flag.
    static ForkFn real = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
    return real();
}

namespace {

// Where the actions note that they ran (one letter each): the child writes
// it, the parent reads it after the run.
std::string gTrace;

void Note(char c)
{
    // The file is opened on every call with O_APPEND, so letters from successive children land in
    // order. O_CREAT makes the first note create the file. A failed open is ignored, so tracing
    // never changes an action's result.
    int fd = open(gTrace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, &c, 1);
    (void)n;
    close(fd);
}

// The comma operator writes the note first, then yields the action's return value.
int ActA() { return Note('a'), 0; }
int ActB() { return Note('b'), 0; }
int ActFail3() { return Note('3'), 3; }
int ActFail9() { return Note('9'), 9; }
int Ret0() { return 0; }
int Ret7() { return 7; }
// Only the low byte survives as an exit code: 256 becomes 0, -1 becomes 255, and 511 (0x1FF)
// becomes 255.
int Ret256() { return 256; }
int RetMinus1() { return -1; }
int Ret511() { return 511; }
// SIGKILL ends the child before the return, so the child ends by a signal rather than with an exit
// code.
int Killed() { return raise(SIGKILL), 0; }

// 0 when descriptors 0, 1 and 2 are all /dev/null, else which one is not
// plus 10.
int StreamsOnNull()
{
    // A stream counts as /dev/null when it is a character device with the same device number. For
    // example, stderr elsewhere gives 12, and 20 means /dev/null itself could not be stat'ed.
    struct stat null;
    if (stat("/dev/null", &null) != 0) return 20;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) return 10 + fd;
    }
    return 0;
}

// Writes into the updater's memory and its streams: neither may reach the
// parent.
int gTouched = 0;
// Run in this process, the action would set gTouched to 1 and its line would appear in the
// captured stdout.
int TouchesParent()
{
    gTouched = 1;
    printf("from the action\n");
    return 0;
}

// Each instance owns a fresh directory and points gTrace at a file in it. read gives "" when no
// action created the file.
struct TraceFile {
    hvxtest::TempDir dir;
    TraceFile() { gTrace = dir / "trace"; }
    std::string read() const { return hvxtest::exists(gTrace) ? hvxtest::readFile(gTrace) : ""; }
};

TEST(HookActionRun, ChildExitCodeIsTheLowEightBits)
{
    struct Case {
        const char *name;
        HookAction action;
        int result;
    } cases[] = {
        {"success", Ret0, 0},
        {"failure", Ret7, 7},
        {"256 wraps to success", Ret256, 0},
        {"-1 reads as 255", RetMinus1, 255},
        {"511 keeps its low byte", Ret511, 255},
        // Kept as it stands: the placeholders never die by a signal.
        {"ended by a signal", Killed, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::SyslogCapture log;
        EXPECT_EQ(HookActionRun(c.action), c.result);
        // A run that gets its child logs nothing, whatever the action returns.
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST(HookActionRun, ActionRunsInAChildOnNullStreams)
{
    EXPECT_EQ(HookActionRun(StreamsOnNull), 0);
    // Anything the child printed into the parent's stdout would show up in the capture.
    testing::internal::CaptureStdout();
    EXPECT_EQ(HookActionRun(TouchesParent), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gTouched, 0);
}

TEST(HookActionRun, NoChildMeansMinusOne)
{
    hvxtest::SyslogCapture log;
    gForkFails = true;
    int rc = HookActionRun(Ret0);
    // The flag is cleared before the checks, so a failing ASSERT below cannot leave fork broken
    // for later cases.
    gForkFails = false;
    EXPECT_EQ(rc, -1);
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    // rfind at position 0 checks only the prefix, since the errno value follows it.
    EXPECT_EQ(messages[0].rfind("fork error, errno=", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "fork failed");
}

// A row runs when its version is 0, when the build is 0, or when the build is at or below the
// version. Only rows with a nonzero version log.
TEST(HookEntryExecute, VersionGate)
{
    struct Case {
        const char *name;
        uint32_t version;
        uint32_t build;
        bool runs;
        std::vector<std::string> messages;
    } cases[] = {
        {"version 0 runs for any build, silently", 0, 99999, true, {}},
        {"version 0 with build 0", 0, 0, true, {}},
        {"build below the version", 7500, 7499, true, {"execute hook action for version: 7500"}},
        {"build equal to the version", 7500, 7500, true, {"execute hook action for version: 7500"}},
        {"build one above", 7500, 7501, false, {}},
        {"unknown build 0 runs every row", 1, 0, true, {"execute hook action for version: 1"}},
        // Compared unsigned: the highest version covers every build.
        {"highest version", 0xFFFFFFFFu, 0xFFFFFFFEu, true, {"execute hook action for version: -1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TraceFile trace;
        hvxtest::SyslogCapture log;
        HookEntry e = {c.version, ActA, HOOK_TYPE_HARD};
        // ActA returns 0, so the result is 0 whether the row ran or was gated out; only the trace
        // tells which.
        EXPECT_EQ(HookEntryExecute(&e, c.build), 0);
        EXPECT_EQ(trace.read(), c.runs ? "a" : "");
        EXPECT_EQ(log.messages(), c.messages);
    }
}

TEST(HookEntryExecute, FailureNamesTheRowsVersionNotTheResult)
{
    hvxtest::SyslogCapture log;
    HookEntry e = {8000, Ret7, 0};
    // The log names the row's version 8000, while the returned value is the action's 7.
    EXPECT_EQ(HookEntryExecute(&e, 7000), 7);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"execute hook action for version: 8000", "failed to execute action: 8000"}));
}

TEST(HookEntryExecute, NullEntry)
{
    hvxtest::SyslogCapture log;
    EXPECT_EQ(HookEntryExecute(nullptr, 0), -1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"bad parameter"});
}

// The row with a null action ends the walk. Types 0, 1 and 5 all behave as soft here.
TEST(HookTableExecute, RowsInOrderWithHardAndSoftFailures)
{
    // A soft row that fails, a hard row that fails, a row gated out by its
    // version and ordinary rows.
    const HookEntry table[] = {
        {0, ActA, HOOK_TYPE_HARD},
        {0, ActFail3, 1},
        {7000, ActB, HOOK_TYPE_HARD},  // passed over for build 7500
        {0, ActFail9, HOOK_TYPE_HARD},
        {0, ActB, 0},
        {0, nullptr, 0},
    };
    struct Case {
        const char *name;
        int isPre;
        uint32_t build;
        int result;
        const char *ran;
        std::vector<std::string> messages;
    } cases[] = {
        {"pre stops at the failing hard row", 1, 7500, 9, "a39",
         {"failed to execute action: 0", "failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=9"}},
        {"pre with an old build runs the gated row too", 1, 6000, 9, "a3b9",
         {"failed to execute action: 0", "execute hook action for version: 7000", "failed to execute action: 0",
          "upgrade flow is interruptted by hard type pre-hook, err=9"}},
        {"post runs on past every failure", 0, 7500, 0, "a39b",
         {"failed to execute action: 0", "post-hook of version 0 failed, err=3", "failed to execute action: 0",
          "post-hook of version 0 failed, err=9"}},
        {"any value but 1 is post", 2, 7500, 0, "a39b",
         {"failed to execute action: 0", "post-hook of version 0 failed, err=3", "failed to execute action: 0",
          "post-hook of version 0 failed, err=9"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TraceFile trace;
        hvxtest::SyslogCapture log;
        // Pre at 7500 runs a, soft 3, skips the 7000 row and stops at hard 9, giving "a39". Post
        // runs past both failures and reaches b.
        EXPECT_EQ(HookTableExecute(table, c.isPre, c.build), c.result);
        EXPECT_EQ(trace.read(), c.ran);
        EXPECT_EQ(log.messages(), c.messages);
    }
}

TEST(HookTableExecute, FailingSoftPreRowsEndWithZero)
{
    // Only soft rows, so the failures 3 and 9 are logged, every row runs and the result is 0.
    const HookEntry table[] = {{0, ActFail3, 0}, {0, ActA, 1}, {0, ActFail9, 5}, {0, nullptr, 0}};
    TraceFile trace;
    EXPECT_EQ(HookTableExecute(table, 1, 7500), 0);
    EXPECT_EQ(trace.read(), "3a9");
}

TEST(HookTableExecute, HardPreRowWithoutAChild)
{
    const HookEntry table[] = {{0, ActA, 1}, {0, Ret0, HOOK_TYPE_HARD}, {0, ActB, 0}, {0, nullptr, 0}};
    TraceFile trace;
    hvxtest::SyslogCapture log;
    gForkFails = true;
    // Build 0 gates no row out. The soft row fails without a child and the walk goes on, then the
    // hard row's -1 stops it before ActB.
    int rc = HookTableExecute(table, 1, 0);
    gForkFails = false;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(trace.read(), "");
    auto messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "upgrade flow is interruptted by hard type pre-hook, err=-1");
}

// The value may be quoted or not, only leading digits count, and the first match wins. Sixteen
// characters are too many. A missing key gives 0 silently, while a missing file or an overlong
// value is logged.
TEST(HookBuildNumber, FromTheInstalledVersionRecord)
{
    struct Case {
        const char *name;
        const char *version;  // null: no file
        uint32_t build;
        bool logged;
    } cases[] = {
        {"plain", "majorversion=\"6\"\nbuildnumber=\"7500\"\n", 7500, false},
        {"unquoted", "buildnumber=15017\n", 15017, false},
        {"first match", "buildnumber=\"100\"\nbuildnumber=\"200\"\n", 100, false},
        {"leading digits only", "buildnumber=\"7500abc\"\n", 7500, false},
        {"no digits", "buildnumber=\"abc\"\n", 0, false},
        {"key absent, not logged", "majorversion=\"6\"\n", 0, false},
        {"15 characters fit", "buildnumber=\"000000000007500\"\n", 7500, false},
        {"16 characters do not", "buildnumber=\"0000000000007500\"\n", 0, true},
        {"no record", nullptr, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::PrivateRoot root;
        if (c.version) root.write("/etc.defaults/VERSION", c.version);
        auto r = root.run([] {
            // The number is sent back as text from inside the private root and compared with the
            // case's build.
            hvxtest::privateReport(std::to_string(HookBuildNumberGet()));
            return 0;
        });
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.report, std::to_string(c.build));
        std::vector<std::string> expected;
        if (c.logged) expected.push_back("Failed to get buildnum from /etc.defaults/VERSION");
        EXPECT_EQ(r.messages(), expected);
    }
}

TEST(HookExecute, PlaceholderTablesSucceed)
{
    for (int isPre : {1, 0}) {
        SCOPED_TRACE(isPre);
        hvxtest::PrivateRoot root;
        root.write("/etc.defaults/VERSION", "buildnumber=\"7500\"\n");
        // The root gets a /dev, where the actions' /dev/null streams come from. The module's own
        // tables must finish with 0 and log nothing.
        auto r = root.withDev().run([isPre] { return HookExecute(isPre); });
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.messages().empty());
    }
}

}  // namespace
