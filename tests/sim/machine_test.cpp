// The machine a test gets: isolated, with the documented root, started
// programs observed from outside, files reachable both ways.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "hvxsim/machine.h"
#include "hvxsim/text.h"
#include "temp_dir.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;

const std::string kProbe = "/opt/probe";

Command probe(std::vector<std::string> args)
{
    Command c;
    c.program = kProbe;
    c.args = std::move(args);
    return c;
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { m.installProgram(builtFile("sim/probe/sim_probe"), kProbe); }
    Machine m;
};

TEST_F(MachineTest, ProgramSeesOnlyPathAndTheStandInsEnvironment)
{
    // The variable is set in the test's own environment with overwrite on, so finding it inside
    // would show the host environment being inherited; the loop below fails on it because it
    // matches none of the allowed entries.
    setenv("HVX_SIM_LEAK", "from-the-test", 1);
    Command c = probe({"env"});
    c.env = {"EXTRA=1"};
    RunResult r = m.run(c);
    // Unset before the ASSERT below, because a failing ASSERT returns from the test and would
    // leave the variable set for later tests in the process.
    unsetenv("HVX_SIM_LEAK");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    auto env = lines(r.out);
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.front(), "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    EXPECT_EQ(env.back(), "EXTRA=1");
    // Starting at 1 and stopping before the last index skips PATH and the Command's own entry;
    // rfind(prefix, 0) == 0 is a prefix test, so only the sanitizer option variables may carry
    // extra text after the prefix.
    for (size_t i = 1; i + 1 < env.size(); ++i) {
        const std::string &e = env[i];
        bool allowed = e == "LD_PRELOAD=/.sim/lib/libsim_clock.so:/.sim/lib/libsim_kovabios.so:/.sim/lib/libsim_mtd.so" ||
                       e.rfind("ASAN_OPTIONS=verify_asan_link_order=0", 0) == 0 || e.rfind("UBSAN_OPTIONS=", 0) == 0;
        EXPECT_TRUE(allowed) << e;
    }
}

TEST_F(MachineTest, ProgramStartsByAbsolutePathInItsOwnPidNamespace)
{
    Command c = probe({"self"});
    c.cwd = "/tmp";
    RunResult r = m.run(c);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    int pid = 0;
    char argv0[64] = "", cwd[64] = "";
    // sscanf returns the number of fields converted, so 3 means all parsed; %63s leaves room for
    // the terminator in the 64-byte buffers.
    ASSERT_EQ(sscanf(r.out.c_str(), "pid=%d argv0=%63s cwd=%63s", &pid, argv0, cwd), 3) << r.out;
    EXPECT_STREQ(argv0, kProbe.c_str());
    EXPECT_STREQ(cwd, "/tmp");
    // A pid above 1 and below 100 means numbering started fresh in a new namespace where pid 1 is
    // already taken, as the /proc listing below also shows.
    EXPECT_GT(pid, 1);
    EXPECT_LT(pid, 100);

    // Only the machine's own processes are in its /proc.
    RunResult ps = m.sh("for p in /proc/[0-9]*; do echo ${p#/proc/}; done");
    ASSERT_EQ(ps.exitCode(), 0);
    auto pids = lines(ps.out);
    // The glob lists entries in sorted order, so "1" comes first; at most six entries leaves room
    // for the shell and a few of the machine's own processes, but not for the host's.
    EXPECT_LE(pids.size(), 6u) << ps.out;
    EXPECT_EQ(pids.front(), "1");
}

TEST_F(MachineTest, ExitStatusSignalAndOutputAreCaptured)
{
    // In this table, a program killed by a signal expects exitCode() -1 and signal() equal to the
    // signal number, while a program that exits expects signal() 0.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        int signal;
        std::string out, err;
    } cases[] = {
        {"exit code", {"exit", "3"}, "", 3, 0, "", ""},
        {"killed by a signal", {"raise", "15"}, "", -1, SIGTERM, "", ""},
        {"stdout and stderr apart", {"out", "to-out", "to-err"}, "", 0, 0, "to-out", "to-err"},
        {"standard input", {"cat"}, "line one\nline two\n", 0, 0, "line one\nline two\n", ""},
        {"no input is an empty input", {"cat"}, "", 0, 0, "", ""},
    };
    // Every case runs on the same fixture Machine in turn, and SCOPED_TRACE adds the case name to
    // any failure inside the loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Command cmd = probe(c.args);
        cmd.input = c.input;
        RunResult r = m.run(cmd);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode(), c.exitCode);
        EXPECT_EQ(r.signal(), c.signal);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(MachineTest, TimeLimitKillsTheProgram)
{
    Command c = probe({"hang"});
    // The 60s bound below is deliberately loose so slow hosts still pass; it only proves the limit
    // ended a program that would otherwise run forever.
    c.timeLimit = 200ms;
    auto start = std::chrono::steady_clock::now();
    RunResult r = m.run(c);
    EXPECT_TRUE(r.timedOut);
    // The limit kills with SIGKILL, which the program cannot catch, so the result counts as
    // signalled and not as exited.
    EXPECT_EQ(r.signal(), SIGKILL);
    EXPECT_FALSE(r.exited());
    // Ended by the limit, not by the end of a program that never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(MachineTest, StartedProgramRunsAlongsideTheTest)
{
    // start returns at once with a handle while run blocks, so the run below completes while the
    // hanging probe is still alive.
    Process p = m.start(probe({"hang"}));
    EXPECT_TRUE(p.running());
    RunResult other = m.run(probe({"exit", "0"}));
    EXPECT_EQ(other.exitCode(), 0);
    EXPECT_TRUE(p.running());
    p.kill(SIGTERM);
    RunResult r = p.wait(60s);
    EXPECT_EQ(r.signal(), SIGTERM);
    EXPECT_FALSE(p.running());
}

TEST_F(MachineTest, MissingProgramCannotStart)
{
    Command c;
    c.program = "/no/such/program";
    // The two failures differ in type: a relative path is rejected as invalid_argument, and an
    // absolute path that does not exist raises runtime_error.
    EXPECT_THROW(m.start(c), std::runtime_error);
    c.program = "relative/path";
    EXPECT_THROW(m.start(c), std::invalid_argument);
}

TEST_F(MachineTest, RootIsTheDocumentedLayout)
{
    // One check per line; a failing one exits with its own code.
    const char *checks[] = {
        "test -L /bin && test -L /lib",
        "test -d /sbin && ! test -L /sbin && test -x /sbin/mke2fs && test -x /sbin/sfdisk",
        "test -d /etc.defaults && test -d /etc && test -d /var/log && test -d /initrd",
        "test -c /dev/null && test -c /dev/zero && test -c /dev/full && test -c /dev/urandom",
        "test -S /dev/log && test -c /dev/ttyS1 && test -f /dev/kovabios",
        "test -f /proc/sys/kernel/kova_hw_version && test -p /proc/sys/kernel/kova_install_flag",
        "test \"$(stat -c %a /tmp)\" = 1777",
        "if touch /usr/hvx-sim-write 2>/dev/null; then false; fi",     // the host's /usr is read-only
        "if (echo x > /dev/full) 2>/dev/null; then false; fi",
        "echo x > /dev/null",
        "test \"$(head -c 3 /dev/zero | od -An -tx1 | tr -d ' ')\" = 000000",
        "test \"$(head -c 16 /dev/urandom | wc -c)\" = 16",
        "if (: < /dev/tty) 2>/dev/null; then false; fi",  // no controlling terminal of the tester's
    };
    // Each check gets "|| exit N" with N = index + 10, so the /tmp mode check at index 6 exits 16,
    // and the message subtracts 10 to print 6.
    std::string script;
    for (size_t i = 0; i < std::size(checks); ++i)
        script += std::string(checks[i]) + " || exit " + std::to_string(i + 10) + "\n";
    RunResult r = m.sh(script);
    EXPECT_EQ(r.exitCode(), 0) << "check " << r.exitCode() - 10 << " failed: " << r.err;
}

// A plain TEST builds its own Machine from Options, so it has no probe installed and does not use
// the fixture's default machine.
TEST(MachineOptions, KernelFilesAndDevicesFollowTheOptions)
{
    Options o;
    o.installed = false;
    o.hwVersion = "HVX-TEST-j12\n";
    o.hwRevision = "r2\n";
    o.installFlag = false;
    o.uart = false;
    o.biosDevice = false;
    Machine m(o);
    // The loop prints "present <path>" only for paths that exist; the final true keeps the exit
    // status 0 when the last test -e fails, so the exact output below proves none of the four
    // paths exist.
    RunResult r = m.sh(
        "cat /proc/sys/kernel/kova_hw_version /proc/sys/kernel/kova_hw_revision;"
        "for f in /initrd /proc/sys/kernel/kova_install_flag /dev/ttyS1 /dev/kovabios; do"
        " test -e $f && echo present $f; done; true");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "HVX-TEST-j12\nr2\n");
}

TEST_F(MachineTest, InitrdFollowsTheInstalledState)
{
    // The fixture's default machine has /initrd; test -e exits 1 once setInstalled(false) has
    // removed it.
    EXPECT_TRUE(m.root().exists("/initrd"));
    m.setInstalled(false);
    EXPECT_EQ(m.sh("test -e /initrd").exitCode(), 1);
    m.setInstalled(true);
    EXPECT_EQ(m.sh("test -d /initrd").exitCode(), 0);
}

TEST_F(MachineTest, VolumeHasTheChosenSize)
{
    // 8 << 20 is 8388608 bytes; stat -f prints total blocks (%b) and block size (%S), and their
    // product must equal exactly that. After a 4 MiB file is written, a further 8 MiB write cannot
    // fit.
    m.addVolume("/volume1", 8 << 20);
    RunResult size = m.sh("stat -f -c '%b %S' /volume1");
    ASSERT_EQ(size.exitCode(), 0) << size.err;
    unsigned long long blocks = 0, bsize = 0;
    ASSERT_EQ(sscanf(size.out.c_str(), "%llu %llu", &blocks, &bsize), 2);
    EXPECT_EQ(blocks * bsize, 8ull << 20);
    EXPECT_EQ(m.sh("head -c 4194304 /dev/zero > /volume1/half").exitCode(), 0);
    EXPECT_NE(m.sh("head -c 8388608 /dev/zero > /volume1/more 2>/dev/null").exitCode(), 0);
}

TEST_F(MachineTest, FilesTravelBothWays)
{
    // Data crosses in both directions: written through root() and read by cat inside, then created
    // and chmod-ed inside and read and lstat-ed through root().
    m.root().write("/etc/kovainfo.conf", "runha=\"yes\"\n");
    RunResult r = m.sh("cat /etc/kovainfo.conf; printf 'made inside' > /var/log/inside; chmod 600 /var/log/inside");
    ASSERT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "runha=\"yes\"\n");
    EXPECT_EQ(m.root().read("/var/log/inside"), "made inside");
    // Masking with 07777 drops the file-type bits and keeps the permission and special bits, so
    // only the chmod inside is compared.
    EXPECT_EQ(m.root().lstat("/var/log/inside")->st_mode & 07777, 0600u);
    m.root().remove("/var/log/inside");
    EXPECT_FALSE(m.root().exists("/var/log/inside"));
}

TEST_F(MachineTest, LockHeldFromOutsideIsSeenInside)
{
    m.root().write("/tmp/update.progress", "");
    {
        // Fd closes the descriptor when this block ends, which releases the flock; flock -n exits
        // 1 while the lock is held and 0 after the block.
        Fd f = m.root().open("/tmp/update.progress", O_RDWR);
        ASSERT_EQ(flock(f.get(), LOCK_EX), 0);
        EXPECT_EQ(m.sh("flock -n /tmp/update.progress true").exitCode(), 1);
    }
    EXPECT_EQ(m.sh("flock -n /tmp/update.progress true").exitCode(), 0);
}

TEST_F(MachineTest, LinksMadeInsideStayInsideTheMachine)
{
    // The link names a host directory: resolved by the host, a write through
    // it would land there.
    hvxtest::TempDir host;
    const std::string quoted = "'" + host.path() + "'";  // the checkout's path may hold blanks
    // mkdir -p creates the same path inside the machine, so the link has a real target there too.
    ASSERT_EQ(m.sh("mkdir -p " + quoted + " && ln -s " + quoted + " /tmp/escape").exitCode(), 0);
    // root().write must resolve /tmp/escape inside the machine: the file lands in the machine's
    // copy of the path, which cat reads back, and never in the host directory.
    m.root().write("/tmp/escape/dropped", "x");
    EXPECT_FALSE(hvxtest::exists(host / "dropped"));
    EXPECT_EQ(m.sh("cat " + quoted + "/dropped").out, "x");

    // The last component is never followed.
    ASSERT_EQ(m.sh("ln -s /etc/kovainfo.conf /tmp/last").exitCode(), 0);
    // Writing through a link in the last component throws instead of writing the target, and the
    // check below confirms the target was not created.
    EXPECT_THROW(m.root().write("/tmp/last", "y"), std::runtime_error);
    EXPECT_FALSE(m.root().exists("/etc/kovainfo.conf"));
}

TEST_F(MachineTest, ProgramOverAReadOnlyToolIsBoundElseCopied)
{
    // /usr is the host's and read-only: the replacement is bound over it.
    m.installProgram(builtFile("sim/probe/sim_probe"), "/usr/bin/basename");
    EXPECT_EQ(m.sh("/usr/bin/basename exit 7").exitCode(), 7);
    // /bin is a link (see RootIsTheDocumentedLayout), so /bin/basename reaches the same bound
    // file.
    EXPECT_EQ(m.sh("/bin/basename exit 7").exitCode(), 7);
    // A tool of the real /sbin directory is replaced by a copy.
    m.installProgram(builtFile("sim/probe/sim_probe"), "/sbin/blkid");
    // /sbin is a real directory, so the replacement is a regular file there and not a link.
    EXPECT_FALSE(S_ISLNK(m.root().lstat("/sbin/blkid")->st_mode));
    EXPECT_EQ(m.sh("/sbin/blkid exit 4").exitCode(), 4);
}

}  // namespace
