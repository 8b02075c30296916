/*
 * Tests the process helpers: fork with flags, exec and its waiting, fork with null streams, the
 * popen family with pclose, the fgets and write wrappers, QLIBCProcAlive and QLIBCProcPidRead.
 * Most cases run inside runInChild, so changed priority, environment, ids, SIGCHLD dispositions
 * and descriptors stay out of the test process. A child started by the library describes itself
 * with DescribeProcess and WriteReport; the runner waits for the report with WaitForFile, shortens
 * it with Runner::Normalize and splits it with ParseReport before comparing keys. Runner::Prepare
 * must run first in each runner so every child starts from the same state. main also serves as the
 * program these children exec, through "--hvx-report".
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blocked.h"
#include "child_run.h"
#include "eventually.h"
#include "qlibc_err.h"
#include "qlibc_proc.h"
#include "syslog_capture.h"
#include "temp_dir.h"

// Declared by hand so a test can hold the lock of the library's stream list itself;
// ForkedChildFindsTheListUnlocked keeps it held across a fork.
extern "C" void QLIBCPopenListLock(void);
extern "C" void QLIBCPopenListUnlock(void);

namespace {

using hvxtest::childAnswerFd;
using hvxtest::ChildResult;
using hvxtest::readFile;
using hvxtest::runInChild;
using hvxtest::TempDir;
using hvxtest::writeFile;

// What a child tells about itself, one "key=value" per line.
std::string DescribeProcess()
{
    // One line per property, so ParseReport can pick out each as a key.
    std::ostringstream out;
    char cwd[PATH_MAX] = "";
    // getcwd fails when the directory is gone or too long; "?" keeps a cwd line in the report all
    // the same.
    if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "?");
    out << "cwd=" << cwd << "\n";
    // A bool streams as 0 or 1; 1 only when the process leads its own session, which is what
    // QLIBC_PROC_SETSID should bring about.
    out << "sid_is_pid=" << (getsid(0) == getpid()) << "\n";
    errno = 0;
    // Printed as returned: 7 is what Runner::Prepare set, so a child shows 7 when it inherited it
    // and 0 after a reset.
    out << "nice=" << getpriority(PRIO_PROCESS, 0) << "\n";
    uid_t ruid, euid, suid;
    // All three ids are given, so the line reads "real,effective,saved", e.g. "0,0,0" for root.
    getresuid(&ruid, &euid, &suid);
    out << "uid=" << ruid << "," << euid << "," << suid << "\n";
    out << "ppid=" << getppid() << "\n";
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) env.push_back(*e);
    // Sorted so the order of the setenv calls does not matter for the comparison.
    std::sort(env.begin(), env.end());
    out << "env=";
    // Joined by ";" with nothing before the first, so an empty environment gives "env=", which
    // ParseReport reads as "".
    for (size_t i = 0; i < env.size(); ++i) out << (i ? ";" : "") << env[i];
    out << "\n";
    std::vector<std::pair<int, std::string>> fds;
    // Open descriptors come from /proc/self/fd; if it cannot be opened the fds line stays empty.
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (struct dirent *de = readdir(dir)) {
            // Skips "." and "..".
            if (de->d_name[0] == '.') continue;
            int fd = atoi(de->d_name);
            // The directory stream's own descriptor is listed too; leaving it out keeps it from
            // showing as an extra descriptor.
            if (fd == dirfd(dir)) continue;
            char target[PATH_MAX] = "";
            std::string link = std::string("/proc/self/fd/") + de->d_name;
            // readlink writes no terminating NUL, hence the room of one byte; on failure target
            // stays "" and the entry reads "N:".
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) target[n] = '\0';
            fds.emplace_back(fd, target);
        }
        closedir(dir);
    }
    // Pairs sort by descriptor number first, giving e.g. "0:stdio 1:stdio 2:stdio 17:extra" once
    // normalized.
    std::sort(fds.begin(), fds.end());
    out << "fds=";
    for (size_t i = 0; i < fds.size(); ++i) out << (i ? " " : "") << fds[i].first << ":" << fds[i].second;
    out << "\n";
    return out.str();
}

// Written under another name and renamed, so a reader never sees half of it.
void WriteReport(const std::string &path, const std::string &text)
{
    // WaitForFile checks only that the path exists, so the text goes to a ".part" file first and
    // the final name appears only when complete.
    std::string tmp = path + ".part";
    // O_TRUNC empties a leftover ".part"; O_CLOEXEC keeps this descriptor out of any later exec in
    // the same process.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // With no file to open nothing is written, and the waiting runner ends with "no report" after
    // its time limit.
    if (fd < 0) return;
    // A short write never renames, so a half report is never seen under the final name; rename
    // within one directory replaces atomically.
    if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) rename(tmp.c_str(), path.c_str());
    close(fd);
}

// Each line is split at its first '=' only, so "env=A=1;B=2" gives key "env" and value "A=1;B=2".
// Lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseReport(const std::string &text)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

bool WaitForFile(const std::string &path)
{
    // Polls for up to 60 seconds; a detached child is nobody's to wait for, so its report file is
    // the only sign that it ran.
    return hvxtest::eventually([&] { return hvxtest::exists(path); }, std::chrono::seconds(60));
}

std::string SelfPath()
{
    char buf[PATH_MAX];
    // The running binary's own path, for children that exec this binary; one byte is kept free
    // since readlink adds no NUL.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // An empty result means failure; ChildStartsAsTheFlagsSay refuses to run with it.
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    // Each pass searches from the start again and replaces the first match, so every occurrence
    // goes; an empty from would match at 0 for ever and is returned unchanged. Example:
    // Replace("/t/d/stdio", "/t/d/stdio", "stdio") gives "stdio".
    for (size_t at; !from.empty() && (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
}

// The state a runner gives its child to change: nice 7, an extra variable, a
// working directory of its own, standard streams on a file, and descriptor 17
// open across exec.
struct Runner {
    // Held by reference: the TempDir must outlive the Runner, as both are locals of one loop pass.
    const TempDir &dir;
    // When false PATH is unset, so a flag that keeps only PATH has nothing to keep.
    bool withPath = true;
    // Frees descriptor 0 after the streams are set, so the lowest free number is 0, as in the
    // "null stdio with 0 closed" case.
    bool closeStdin = false;
    // They are copies of 17, so a report lists them as "extra".
    bool plantLow = false;  // extra descriptors at 3, 4 and 5 too

    // Runs inside the runner before the call under test; every change is to that process only.
    void Prepare() const
    {
        // Nothing inherited from the test harness but the answer pipe.
        close_range(3, static_cast<unsigned>(childAnswerFd()) - 1, 0);
        // Everything above the answer pipe up to the highest number goes; with the first call the
        // range 3 to below it goes, which closes nothing when the pipe is 3.
        close_range(static_cast<unsigned>(childAnswerFd()) + 1, ~0U, 0);
        // Raising the nice value needs no privilege, and 7 is a value a child shows only by
        // inheriting it.
        setpriority(PRIO_PROCESS, 0, 7);
        // Cleared so the environment holds exactly HVX_EXTRA and PATH, e.g.
        // "HVX_EXTRA=1;PATH=/hvx/bin:/usr/bin" once sorted.
        clearenv();
        setenv("HVX_EXTRA", "1", 1);
        if (withPath)
            setenv("PATH", "/hvx/bin:/usr/bin", 1);
        else
            unsetenv("PATH");
        // Status 90 from the runner fails the test's check that its status is 0.
        if (chdir(dir.path().c_str()) != 0) _exit(90);
        // One file backs all three standard streams, so each reads "stdio"; the second file gives
        // 17 its own name.
        int stdio = open((dir / "stdio").c_str(), O_RDWR | O_CREAT, 0644);
        int extra = open((dir / "extra").c_str(), O_RDWR | O_CREAT, 0644);
        dup2(stdio, 0);
        dup2(stdio, 1);
        dup2(stdio, 2);
        // dup2 makes 17 without close-on-exec, so it survives an exec unless a flag closes it.
        dup2(extra, 17);
        // Descriptors 0 to 2 are left open by close_range, so stdio normally lands above 2; the
        // check keeps a standard slot from being closed should it land there.
        if (stdio > 2) close(stdio);
        close(extra);
        if (plantLow)
            for (int fd : {3, 4, 5}) dup2(17, fd);
        // Done last, after 0 got its copy of stdio, so only 0 is left free.
        if (closeStdin) close(0);
    }

    // Paths of the runner's files as short names, for comparing reports.
    std::string Normalize(const std::string &text) const
    {
        // Whole file paths are replaced before the directory, else "/t/d/stdio" would end as
        // "DIR/stdio" rather than "stdio".
        std::string t = Replace(text, dir / "stdio", "stdio");
        t = Replace(t, dir / "extra", "extra");
        t = Replace(t, "/dev/null", "null");
        // Any other path under the directory keeps its tail, e.g. "/t/d/out" becomes "DIR/out".
        return Replace(t, dir.path(), "DIR");
    }
};

// ---------------------------------------------------------------- QLIBCProcFork

TEST(ProcFork, ChildAppliesEachFlag)
{
    // Each case lists only the keys it checks; others are not compared.
    struct Case {
        const char *name;
        QLIBCProcFlags flags;
        bool withPath;
        bool closeStdin;
        const char *ret;
        std::map<std::string, std::string> expect;
        // Only the two cases about descriptors 3 to 5 set it.
        bool plantLow = false;
    } cases[] = {
        {"no flag inherits everything", 0, true, false, "pid",
         {{"nice", "7"}, {"cwd", "DIR"}, {"env", "HVX_EXTRA=1;PATH=/hvx/bin:/usr/bin"},
          {"fds", "0:stdio 1:stdio 2:stdio 17:extra"}, {"sid_is_pid", "0"}}},
        {"reset priority", QLIBC_PROC_RESET_PRIORITY, true, false, "pid", {{"nice", "0"}, {"cwd", "DIR"}}},
        {"PATH only", QLIBC_PROC_PATH_ONLY_ENV, true, false, "pid", {{"env", "PATH=/hvx/bin:/usr/bin"}}},
        {"PATH only without PATH", QLIBC_PROC_PATH_ONLY_ENV, false, false, "pid", {{"env", ""}}},
        {"lock files only, other descriptors stay", QLIBC_PROC_CLOSE_LOCKS, true, false, "pid",
         {{"fds", "0:stdio 1:stdio 2:stdio 17:extra"}}},
        {"null stdio", QLIBC_PROC_NULL_STDIO, true, false, "pid",
         {{"fds", "0:null 1:null 2:null 17:extra"}}},
        // /dev/null itself opens as 0 and must stay.
        {"null stdio with 0 closed", QLIBC_PROC_NULL_STDIO, true, true, "pid",
         {{"fds", "0:null 1:null 2:null 17:extra"}}},
        {"close other descriptors", QLIBC_PROC_CLOSE_FDS, true, false, "pid",
         {{"fds", "0:stdio 1:stdio 2:stdio"}}},
        // The closing starts at 3: descriptors at the first free numbers
        // go too, and are there without the flag.
        {"low descriptors stay without the flag", 0, true, false, "pid",
         {{"fds", "0:stdio 1:stdio 2:stdio 3:extra 4:extra 5:extra 17:extra"}}, true},
        {"close other descriptors from 3", QLIBC_PROC_CLOSE_FDS, true, false, "pid",
         {{"fds", "0:stdio 1:stdio 2:stdio"}}, true},
        {"new session", QLIBC_PROC_SETSID, true, false, "pid", {{"sid_is_pid", "1"}, {"cwd", "DIR"}}},
        {"root directory", QLIBC_PROC_CHDIR_ROOT, true, false, "pid", {{"cwd", "/"}}},
        {"detach", QLIBC_PROC_DAEMON, true, false, "1", {{"parent_is_runner", "0"}, {"sid_is_pid", "0"}}},
        // The session comes after the detach: the grandchild leads it.
        {"detach then session", QLIBC_PROC_DAEMON | QLIBC_PROC_SETSID, true, false, "1",
         {{"parent_is_runner", "0"}, {"sid_is_pid", "1"}}},
        {"owner switch is not the fork's", QLIBC_PROC_AS_OWNER, true, false, "pid", {{"uid", "0,0,0"}}},
        {"unknown bits", 0x200 | 0x80000000u, true, false, "pid",
         {{"nice", "7"}, {"fds", "0:stdio 1:stdio 2:stdio 17:extra"}, {"cwd", "DIR"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so no report from an earlier case can be read.
        TempDir dir;
        Runner runner{dir, c.withPath, c.closeStdin, c.plantLow};
        std::string report = dir / "report";
        ChildResult r = runInChild([&] {
            runner.Prepare();
            // Taken before the fork, so the forked child can tell whether its parent is still the
            // runner; after a detach it is not.
            pid_t runnerPid = getpid();
            // The expected values show 0 in the child, a pid in the runner for a plain fork, and 1
            // for a detach.
            int ret = QLIBCProcFork(c.flags);
            if (ret == 0) {
                // The forked child drops its copy of the answer pipe, leaving the runner as the
                // only process holding it.
                close(childAnswerFd());
                WriteReport(report, DescribeProcess() + "parent_is_runner=" +
                                        std::to_string(getppid() == runnerPid) + "\n");
                // _exit leaves the inherited stdio buffers and exit handlers of the runner alone.
                _exit(0);
            }
            // Only a real pid is reaped; after a detach there is no child of the runner to wait
            // for and the report alone tells the grandchild ran.
            if (ret > 1) waitpid(ret, nullptr, 0);
            if (!WaitForFile(report)) return std::string("no report");
            // A pid varies from run to run, so it is written as "pid"; 0, 1 and -1 are written as
            // numbers.
            return std::string("ret=") + (ret > 1 ? "pid" : std::to_string(ret)) + "\n" + readFile(report);
        });
        ASSERT_EQ(r.status, 0);
        // Normalized before parsing, so expectations can use "DIR", "stdio", "extra" and "null".
        auto kv = ParseReport(runner.Normalize(r.out));
        EXPECT_EQ(kv["ret"], c.ret) << r.out;
        // Streaming the key names the failing line of the report.
        for (const auto &[key, value] : c.expect) EXPECT_EQ(kv[key], value) << key;
    }
}

// ------------------------------------------------------- QLIBCProcExecl, QLIBCExec

TEST(ProcExecl, ExitStatusAndFailures)
{
    struct Case {
        const char *name;
        const char *path;
        const char *arg1;
        const char *arg2;
        // The value QLIBCExec returns: the program's exit status, 255 when it cannot be run, -1
        // when it was killed.
        int result;
        int32_t code;  // recorded, or 0 when the state must stay as it was
    } cases[] = {
        {"success", "/bin/sh", "-c", "exit 0", 0, 0},
        {"status 1", "/bin/sh", "-c", "exit 1", 1, 0},
        {"status 200", "/bin/sh", "-c", "exit 200", 200, 0},
        {"missing program", "/nonexistent-hvx/prog", "-c", "exit 0", 255, 0},
        {"killed by a signal", "/bin/sh", "-c", "kill -KILL $$", -1, QLIBC_ERR_EXEC_FAILED},
        // A null first argument ends the list: sh reads its empty stdin.
        {"first argument null", "/bin/sh", nullptr, "-c", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each call, so the code compared is the one this call recorded, and 0
        // means none.
        QLIBCErrSet(0, nullptr, 0);
        // The arguments are arg1, arg2, then "x" only when arg1 is set: for "exit 1" sh gets "-c",
        // "exit 1", "x". With arg1 null the list ends at once and sh reads its empty stdin,
        // exiting 0.
        EXPECT_EQ(QLIBCExec(c.path, c.arg1, c.arg2, c.arg1 ? "x" : nullptr, nullptr), c.result);
        EXPECT_EQ(QLIBCErrGet(), c.code);
        if (c.code) {
            // Only the killed case records a code, and its file name is checked too.
            EXPECT_STREQ(QLIBCErrGetFile(), "proc_execl.cpp");
        }
    }
    // Arguments after a null one are not passed.
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", 0, "-c", "exit 4", static_cast<char *>(nullptr), "-c", "exit 5",
                             static_cast<char *>(nullptr)),
              4);
}

// The exec'd program is this binary with "--hvx-report", so the child reports through main.
TEST(ProcExecl, ChildStartsAsTheFlagsSay)
{
    // The raw flag values are used as they stand; 0xBB also selects the QLIBCExec path below.
    struct Case {
        const char *name;
        QLIBCProcFlags flags;
        bool withPath;
        int result;
        std::map<std::string, std::string> expect;
    } cases[] = {
        {"QLIBCExec", 0xBB, true, 0,
         {{"cwd", "/"}, {"sid_is_pid", "1"}, {"nice", "0"}, {"env", "PATH=/hvx/bin:/usr/bin"},
          {"fds", "0:null 1:null 2:null 17:extra"}, {"args", "--hvx-report REPORT"}}},
        {"QLIBCExec without PATH", 0xBB, false, 0, {{"env", ""}, {"cwd", "/"}}},
        {"copy flags keep the directory", 0xAB, true, 0,
         {{"cwd", "DIR"}, {"sid_is_pid", "1"}, {"nice", "0"}, {"env", "PATH=/hvx/bin:/usr/bin"}}},
        {"other descriptors closed", 0xBF, true, 0, {{"fds", "0:null 1:null 2:null"}}},
        {"detached", 0xBB | QLIBC_PROC_DAEMON, true, 0, {{"parent_is_runner", "0"}, {"sid_is_pid", "1"}}},
        {"no flag", 0, true, 0,
         {{"cwd", "DIR"}, {"nice", "7"}, {"env", "HVX_EXTRA=1;PATH=/hvx/bin:/usr/bin"},
          {"fds", "0:stdio 1:stdio 2:stdio 17:extra"}}},
    };
    // Resolved once in the test process, before any runner changes its directory.
    std::string self = SelfPath();
    ASSERT_FALSE(self.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Runner runner{dir, c.withPath, false};
        std::string report = dir / "report";
        ChildResult r = runInChild([&] {
            runner.Prepare();
            // A string, to compare with the ppid text in the report.
            std::string runnerPid = std::to_string(getpid());
            // QLIBCExec takes no flags, so its case is marked by 0xBB; every other case goes
            // through QLIBCProcExecl with its flags.
            int ret = c.flags == 0xBB ? QLIBCExec(self.c_str(), "--hvx-report", report.c_str(), nullptr, nullptr)
                                      : QLIBCProcExecl(self.c_str(), c.flags, "--hvx-report", report.c_str(),
                                                       static_cast<char *>(nullptr));
            // For a detached child the call may return before the report is written, so the runner
            // waits for the file.
            if (!WaitForFile(report)) return std::string("no report");
            std::string text = readFile(report);
            // 1 only when the exec'd process was the runner's direct child.
            bool fromRunner = ParseReport(text)["ppid"] == runnerPid;
            return "ret=" + std::to_string(ret) + "\nparent_is_runner=" + std::to_string(fromRunner) + "\n" + text;
        });
        ASSERT_EQ(r.status, 0);
        // After Normalize the report path reads "DIR/report", which then becomes "REPORT", so args
        // compares as "--hvx-report REPORT".
        auto kv = ParseReport(Replace(runner.Normalize(r.out), "DIR/report", "REPORT"));
        // The reporting main returns 0, so every case expects 0.
        EXPECT_EQ(kv["ret"], std::to_string(c.result)) << r.out;
        for (const auto &[key, value] : c.expect) EXPECT_EQ(kv[key], value) << key;
    }
}

// Does nothing; it gives SIGCHLD a handler rather than the default or ignore while SA_NOCLDWAIT is
// set.
void OnSignal(int) {}

// Atomic as the handler raises it while a helper thread reads it; it only rises, and each wait
// compares it with the number of signals sent so far.
std::atomic<int> signalsHandled{0};
void CountSignal(int) { ++signalsHandled; }

// A disposition that lets the kernel reap children would make every program
// read as a success; each is lifted for the call and put back.
TEST(ProcExecl, RealStatusWhateverTheSigchldDisposition)
{
    struct Case {
        const char *name;
        void (*handler)(int);
        int flags;
    } cases[] = {
        {"ignored", SIG_IGN, 0},
        {"no-wait flag on default", SIG_DFL, SA_NOCLDWAIT},
        {"no-wait flag on a handler", OnSignal, SA_NOCLDWAIT | SA_RESTART},
        // The kernel ignores, and reaps, whatever the SA_SIGINFO flag says.
        {"ignored with SA_SIGINFO", SIG_IGN, SA_SIGINFO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The disposition is changed inside a runner, so the test process keeps its own.
        ChildResult r = runInChild([&] {
            struct sigaction act = {};
            act.sa_handler = c.handler;
            act.sa_flags = c.flags;
            sigaction(SIGCHLD, &act, nullptr);
            std::ostringstream out;
            // The expected 3 is the program's exit status, which the kernel would otherwise have
            // discarded on reaping.
            out << "exec=" << QLIBCExec("/bin/sh", "-c", "exit 3", nullptr, nullptr) << "\n";
            // The shell kills itself with SIGTERM; the expected result is -1.
            out << "killed=" << QLIBCExec("/bin/sh", "-c", "kill -TERM $$", nullptr, nullptr) << "\n";
            FILE *w = QLIBCProcPopen("/bin/sh", "w", "-c", "read x; exit 2", static_cast<char *>(nullptr));
            // pclose gives the raw wait status: exit 2 gives 2 << 8, which is 512; "read x" ends
            // once pclose closes the pipe.
            out << "pclose=" << (w ? QLIBCProcPclose(w) : -2) << "\n";
            // This child ends before pclose, while the disposition still
            // reaps it: its status is gone and must not read as success.
            FILE *r = QLIBCProcPopen("/bin/sh", "r", "-c", "exit 0", static_cast<char *>(nullptr));
            // Reading to EOF lasts until the child closes its end by exiting.
            while (r && fgetc(r) != EOF) {}
            // Reaped by the kernel: no child of ours is left.
            const std::string children = "/proc/self/task/" + std::to_string(gettid()) + "/children";
            // Reaping may come some time after EOF, hence the polling.
            out << "reaped_before="
                << hvxtest::eventually([&] { return hvxtest::exists(children) && readFile(children).empty(); },
                                       std::chrono::seconds(60))
                << "\n";
            QLIBCErrSet(0, nullptr, 0);
            // With the status gone, the expected pair is -1 and QLIBC_ERR_UNKNOWN_STREAM, not 0.
            out << "pclose_reaped=" << (r ? QLIBCProcPclose(r) : -2) << " " << QLIBCErrGet() << "\n";
            struct sigaction now;
            sigaction(SIGCHLD, nullptr, &now);
            // Only the flags the cases set are compared; other bits the C library or kernel may
            // add are left out.
            int kept = now.sa_flags & (SA_NOCLDWAIT | SA_RESTART | SA_SIGINFO);
            // 1 only when the handler and those flags match what was installed.
            out << "restored=" << (now.sa_handler == c.handler && kept == act.sa_flags) << "\n";
            return out.str();
        });
        ASSERT_EQ(r.status, 0);
        auto kv = ParseReport(r.out);
        EXPECT_EQ(kv["exec"], "3");
        EXPECT_EQ(kv["killed"], "-1");
        EXPECT_EQ(kv["pclose"], "512");
        EXPECT_EQ(kv["reaped_before"], "1");
        EXPECT_EQ(kv["pclose_reaped"], "-1 " + std::to_string(QLIBC_ERR_UNKNOWN_STREAM));
        EXPECT_EQ(kv["restored"], "1");
    }
}

// Forks fail for real once a user other than root reaches its process limit:
// the runner drops to an id of its own with room for itself (and, with 2,
// for one child).
TEST(ProcFork, FailedForks)
{
    struct Case {
        const char *name;
        rlim_t limit;
        // Returns the call's result as text; the runner then appends the recorded code in hex.
        std::function<std::string()> call;
        std::string expect;
    } cases[] = {
        {"fork", 1, [] { return std::to_string(QLIBCProcFork(0)); }, "-1 9700"},
        {"exec replaces the fork's code", 1,
         [] { return std::to_string(QLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr)); }, "-1 2A00"},
        {"popen", 1,
         [] { return std::to_string(QLIBCProcPopen("/bin/true", "r", static_cast<char *>(nullptr)) != nullptr); },
         "0 9700"},
        // The middle process of a detach cannot fork: -1 and nothing recorded.
        {"second fork of a detach", 2, [] { return std::to_string(QLIBCProcFork(QLIBC_PROC_DAEMON)); }, "-1 0"},
        {"fork with null streams", 1,
         [] {
             // Collects syslog records written during the call; each is appended in brackets with
             // its source prefix removed.
             hvxtest::SyslogCapture log;
             std::string out = std::to_string(QLIBCProcForkCloseIO());
             for (const auto &r : log.records()) out += " [" + hvxtest::stripSourcePrefix(r.text) + "]";
             return out;
         },
         "-1 [fork error, errno=Resource temporarily unavailable] 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = runInChild([&] {
            const uid_t kUid = 47211;  // owns no other process
            // Soft and hard limit alike, so the process cannot raise it again; the limit counts
            // the runner itself, so 1 leaves no room for a child.
            struct rlimit lim = {c.limit, c.limit};
            // The group ids change first: once setresuid leaves root, the process could no longer
            // change them.
            if (setresgid(kUid, kUid, kUid) != 0 || setresuid(kUid, kUid, kUid) != 0 ||
                setrlimit(RLIMIT_NPROC, &lim) != 0)
                return std::string("set-up failed");
            QLIBCErrSet(0, nullptr, 0);
            std::string out = c.call();
            char code[16];
            // Upper-case hex without leading zeros, e.g. " 9700"; " 0" means nothing was recorded.
            snprintf(code, sizeof code, " %X", static_cast<unsigned>(QLIBCErrGet()));
            return out + code;
        });
        EXPECT_EQ(r.out, c.expect);
    }
}

// ---------------------------------------------------------- QLIBCProcForkCloseIO

TEST(ProcForkCloseIO, FlushesFirstAndNullsTheStreams)
{
    TempDir dir;
    Runner runner{dir, true, false};
    std::string report = dir / "report";
    std::string out = dir / "out";
    ChildResult r = runInChild([&] {
        runner.Prepare();
        // "once" stays in fp's buffer, not yet in the file, when the fork comes.
        FILE *fp = fopen(out.c_str(), "w");
        fputs("once", fp);
        pid_t pid = QLIBCProcForkCloseIO();
        if (pid == 0) {
            // The forked child drops its copy of the answer pipe.
            close(childAnswerFd());
            WriteReport(report, DescribeProcess());
            exit(0);  // flushes whatever the child's copy of fp still holds
        }
        // Reaped before fclose, so the child's exit has flushed its copy before the file is read.
        waitpid(pid, nullptr, 0);
        fclose(fp);
        return std::string("pid_ok=") + std::to_string(pid > 0) + "\n" + readFile(report);
    });
    ASSERT_EQ(r.status, 0);
    auto kv = ParseReport(runner.Normalize(r.out));
    EXPECT_EQ(kv["pid_ok"], "1");
    // Only the standard streams are nulled: fp's descriptor at 3 and 17 stay open in the child.
    EXPECT_EQ(kv["fds"], "0:null 1:null 2:null 3:DIR/out 17:extra");
    EXPECT_EQ(kv["cwd"], "DIR");
    // Had the buffer not been flushed before the fork, both processes would write it and the file
    // would read "onceonce".
    EXPECT_EQ(readFile(out), "once");
}

// ----------------------------------------------------------------------- popen

std::string ReadAll(FILE *fp)
{
    std::string text;
    // ch is an int so that a byte of 0xFF is not taken for EOF; a read error ends the loop as EOF
    // does.
    for (int ch; (ch = fgetc(fp)) != EOF;) text += static_cast<char>(ch);
    return text;
}

// Sets w to where the shell's three standard descriptors lead.
const std::string kWhere =
    "w=$(for n in 0 1 2; do readlink /proc/$$/fd/$n; done | sed 's/pipe:.*/pipe/;s#/dev/null#null#' | tr '\\n' ' ');";

// The shell prints where its descriptors 0 to 2 lead, once to stdout and once to stderr; only
// copies sent to the pipe arrive. With "rB" both go to the pipe and the line comes twice; with
// "rE" only stderr does, as "null null pipe". Of E and B the later letter decides.
TEST(ProcPopen, ReadModesWireTheChild)
{
    struct Case {
        const char *mode;
        const char *output;
    } cases[] = {
        {"r", "null pipe null \n"},
        {"re", "null pipe null \n"},
        {"rr", "null pipe null \n"},
        {"rE", "null null pipe \n"},
        {"rB", "null pipe pipe \nnull pipe pipe \n"},
        {"rEB", "null pipe pipe \nnull pipe pipe \n"},
        {"rBE", "null null pipe \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string script = kWhere + "echo \"$w\"; echo \"$w\" >&2";
        FILE *fp = QLIBCProcPopen("/bin/sh", c.mode, "-c", script.c_str(), static_cast<char *>(nullptr));
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(ReadAll(fp), c.output);
        // 0 is the raw status of a shell that exited 0.
        EXPECT_EQ(QLIBCProcPclose(fp), 0);
    }
}

TEST(ProcPopen, WriteModeFeedsStdin)
{
    for (const char *mode : {"w", "wE", "wB"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        std::string out = dir / "out";
        // $0 is the output path passed after the script: the first line records the wiring, then
        // cat appends stdin.
        std::string script = kWhere + "echo \"$w\" >\"$0\"; cat >>\"$0\"";
        FILE *fp = QLIBCProcPopen("/bin/sh", mode, "-c", script.c_str(), out.c_str(), static_cast<char *>(nullptr));
        ASSERT_NE(fp, nullptr);
        // The line may still sit in fp's buffer; pclose must get it to the pipe and close it, so
        // cat sees EOF.
        fputs("fed\n", fp);
        EXPECT_EQ(QLIBCProcPclose(fp), 0);
        // E and B leave a writer's wiring as it is: stdin is the pipe, stdout and stderr null.
        EXPECT_EQ(readFile(out), "pipe null null \nfed\n");
    }
}

TEST(ProcPopen, BadArgumentsAreRefused)
{
    // Only for the vector cases, where the argument list itself is valid.
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    struct Case {
        const char *name;
        const char *path;
        const char *mode;
        bool vector;
    } cases[] = {
        {"empty mode", "/bin/true", "", false},
        {"both r and w", "/bin/true", "rw", false},
        {"unknown letter", "/bin/true", "rx", false},
        {"blank in mode", "/bin/true", "r ", false},
        {"only e", "/bin/true", "e", false},
        {"null mode", "/bin/true", nullptr, false},
        {"null path", nullptr, "r", false},
        {"vector: null path", nullptr, "r", true},
        {"vector: bad mode", "/bin/true", "wr", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QLIBCErrSet(0, nullptr, 0);
        FILE *fp = c.vector ? QLIBCProcPopenV(c.path, c.mode, argv)
                            : QLIBCProcPopen(c.path, c.mode, static_cast<char *>(nullptr));
        EXPECT_EQ(fp, nullptr);
        // Each refusal returns null with QLIBC_ERR_BAD_PARAMETERS recorded.
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    QLIBCErrSet(0, nullptr, 0);
    // A null argument vector is refused the same way.
    EXPECT_EQ(QLIBCProcPopenV("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
}

TEST(ProcPclose, RawStatusAndUnknownStreams)
{
    FILE *fp = QLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", static_cast<char *>(nullptr));
    ASSERT_NE(fp, nullptr);
    // The raw wait status: exit 3 gives 3 << 8, which is 768.
    EXPECT_EQ(QLIBCProcPclose(fp), 768);

    fp = QLIBCProcPopen("/nonexistent-hvx/prog", "r", static_cast<char *>(nullptr));
    // A program that cannot run still yields a stream; the failure shows as EOF and, in pclose, as
    // 127 << 8, which is 32512.
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fgetc(fp), EOF);
    EXPECT_EQ(QLIBCProcPclose(fp), 32512);

    fp = QLIBCProcPopen("/bin/sh", "r", "-c", "kill -KILL $$", static_cast<char *>(nullptr));
    ASSERT_NE(fp, nullptr);
    int status = QLIBCProcPclose(fp);
    // A killed shell is reported as a signal, not an exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    TempDir dir;
    FILE *plain = fopen((dir / "plain").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    QLIBCErrSet(0, nullptr, 0);
    // A stream that popen did not make is refused and left open.
    EXPECT_EQ(QLIBCProcPclose(plain), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_UNKNOWN_STREAM);
    // Still open and the caller's.
    EXPECT_GE(fputs("still mine", plain), 0);
    EXPECT_EQ(fclose(plain), 0);
    EXPECT_EQ(readFile(dir / "plain"), "still mine");

    QLIBCErrSet(0, nullptr, 0);
    // A null stream is refused with a code of its own.
    EXPECT_EQ(QLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
}

TEST(ProcPopen, CloseOnExecOfTheParentsEnd)
{
    for (const auto &[mode, cloexec] : {std::pair{"r", false}, {"re", true}, {"w", false}, {"we", true}}) {
        SCOPED_TRACE(mode);
        // cat reads its stdin: null in read mode, the pipe in write mode, which pclose closes, so
        // it always ends and exits 0.
        FILE *fp = QLIBCProcPopen("/bin/cat", mode, static_cast<char *>(nullptr));
        ASSERT_NE(fp, nullptr);
        // The "e" letter decides close-on-exec of the parent's end of the pipe.
        EXPECT_EQ((fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC) != 0, cloexec);
        EXPECT_EQ(QLIBCProcPclose(fp), 0);
    }
}

// Were the earlier stream's pipe held open by the later child, the earlier
// child would never see EOF and its pclose would hang until the time limit.
TEST(ProcPopen, LaterChildrenDoNotHoldEarlierStreams)
{
    TempDir dir;
    std::string out = dir / "out";
    ChildResult r = runInChild([&] {
        // The first child writes what it reads into the output file, named by $0.
        FILE *first = QLIBCProcPopen("/bin/sh", "w", "-c", "cat >\"$0\"", out.c_str(), static_cast<char *>(nullptr));
        // Started while the first stream's write end is open in this process.
        FILE *second = QLIBCProcPopen("/bin/cat", "w", static_cast<char *>(nullptr));
        if (!first || !second) return std::string("popen failed");
        fputs("first\n", first);
        // Closed first: the first child sees EOF only when no process holds that write end, the
        // second child included.
        int firstStatus = QLIBCProcPclose(first);
        int secondStatus = QLIBCProcPclose(second);
        return "first=" + std::to_string(firstStatus) + "\nsecond=" + std::to_string(secondStatus) + "\n";
    });
    // A runner that did not exit normally counts as hung.
    ASSERT_TRUE(WIFEXITED(r.status)) << "hung: " << r.status;
    EXPECT_EQ(r.out, "first=0\nsecond=0\n");
    EXPECT_EQ(readFile(out), "first\n");
}

// A fork while another thread holds the list's lock must not leave the child
// with a lock nobody will release.
TEST(ProcPopen, ForkedChildFindsTheListUnlocked)
{
    // The test process holds the lock while the runner starts, so the runner begins from a fork
    // taken while it was held.
    QLIBCPopenListLock();
    ChildResult r = runInChild([] {
        FILE *fp = QLIBCProcPopen("/bin/echo", "r", "hi", static_cast<char *>(nullptr));
        if (!fp) return std::string("popen failed");
        std::string text = ReadAll(fp);
        return text + std::to_string(QLIBCProcPclose(fp));
    });
    // Released only once the runner has finished.
    QLIBCPopenListUnlock();
    ASSERT_TRUE(WIFEXITED(r.status)) << "hung: " << r.status;
    EXPECT_EQ(r.out, "hi\n0");
}

// The child works in the directory given; the caller stays where it was. A
// descriptor that is no directory fails the child as a program that does not
// start, and the directory is entered before the child's streams take their
// numbers, so a descriptor of number 0 to 2 works as any other.
TEST(ProcPopenAt, ChildWorksInTheGivenDirectory)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
    writeFile(dir / "plain", "x");
    // pwd -P prints the physical path, so the expected one is resolved through any symbolic link
    // in the temporary path.
    char *real = realpath((dir / "work").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string work = real;
    free(real);
    enum Fd { Work, Caller, Closed, RegularFile, Negative };
    struct Case {
        const char *name;
        Fd fd;
        int number;      // where the descriptor is moved first, or -1
        bool vector;
        bool started;    // the popen gave a stream
        std::string out; // the child's pwd, "CALLER" for the caller's
        int status;
    } cases[] = {
        {"the directory", Work, -1, false, true, work + "\n", 0},
        {"the directory, argument vector", Work, -1, true, true, work + "\n", 0},
        {"the directory at descriptor 0", Work, 0, false, true, work + "\n", 0},
        {"the directory at descriptor 1", Work, 1, false, true, work + "\n", 0},
        {"AT_FDCWD: the caller's", Caller, -1, false, true, "CALLER", 0},
        {"a closed descriptor", Closed, -1, false, true, "", 127 << 8},
        {"a regular file", RegularFile, -1, true, true, "", 127 << 8},
        {"a negative descriptor", Negative, -1, false, false, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = runInChild([&] {
            char *before = getcwd(nullptr, 0);
            int fd = AT_FDCWD;
            // Both descriptors are close-on-exec, so the child does not keep them past /bin/pwd's
            // start.
            if (c.fd == Work) fd = open((dir / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (c.fd == RegularFile) fd = open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC);
            // Descriptor 1000 stands for a closed one; the check also sets fd, and a runner where
            // it is open fails.
            if (c.fd == Closed && fcntl(fd = 1000, F_GETFD) != -1) return std::string("1000 is open");
            // Negative, and other than AT_FDCWD.
            if (c.fd == Negative) fd = -5;
            if (c.number >= 0) {
                // Moves the descriptor to a low number, replacing what stood there, e.g. the
                // runner's stdin for 0.
                if (dup2(fd, c.number) != c.number) return std::string("dup2 failed");
                close(fd);
                fd = c.number;
            }
            char *argv[] = {const_cast<char *>("/bin/pwd"), const_cast<char *>("-P"), nullptr};
            QLIBCErrSet(0, nullptr, 0);
            FILE *fp = c.vector ? QLIBCProcPopenAtV(fd, "/bin/pwd", "r", argv)
                                : QLIBCProcPopenAt(fd, "/bin/pwd", "r", "-P", static_cast<char *>(nullptr));
            std::string out = "started=" + std::to_string(fp != nullptr) + " err=" + std::to_string(QLIBCErrGet());
            if (fp) {
                std::string pwd = ReadAll(fp);
                char *here = realpath(".", nullptr);
                // The child printed the runner's own directory, resolved the same way as pwd -P.
                if (here && pwd == std::string(here) + "\n") pwd = "CALLER";
                free(here);
                out += "\npwd=" + pwd + "status=" + std::to_string(QLIBCProcPclose(fp));
            }
            char *after = getcwd(nullptr, 0);
            // 1 only when the runner's directory is the same before and after.
            out += std::string("\nunchanged=") + (before && after && strcmp(before, after) == 0 ? "1" : "0");
            free(before);
            free(after);
            return out;
        });
        ASSERT_EQ(r.status, 0) << r.out;
        // E.g. a closed descriptor wants "started=1 err=0\npwd=status=32512\nunchanged=1": a
        // stream, no output, status 127 << 8.
        std::string want = "started=" + std::to_string(c.started) +
                           " err=" + std::to_string(c.started ? 0 : QLIBC_ERR_BAD_PARAMETERS);
        if (c.started) want += "\npwd=" + c.out + "status=" + std::to_string(c.status);
        EXPECT_EQ(r.out, want + "\nunchanged=1");
    }
}

// ---------------------------------------------------- QLIBCProcFgets, QLIBCProcWrite

TEST(ProcFgetsWrite, BadArgumentsLeaveErrno)
{
    char buf[8];
    FILE *fp = fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    struct Case {
        const char *name;
        std::function<bool()> call;  // true when the failure value came back
    } cases[] = {
        {"fgets size 0", [&] { return QLIBCProcFgets(buf, 0, fp) == nullptr; }},
        {"fgets negative size", [&] { return QLIBCProcFgets(buf, -1, fp) == nullptr; }},
        {"fgets null buffer", [&] { return QLIBCProcFgets(nullptr, 8, fp) == nullptr; }},
        {"fgets null stream", [&] { return QLIBCProcFgets(buf, 8, nullptr) == nullptr; }},
        {"write null buffer", [&] { return QLIBCProcWrite(1, nullptr, 4) == -1; }},
        {"write count 0", [&] { return QLIBCProcWrite(1, "x", 0) == -1; }},
        {"write negative descriptor", [&] { return QLIBCProcWrite(-1, "x", 1) == -1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QLIBCErrSet(0, nullptr, 0);
        // ENOTTY is one no argument check would set, so finding it unchanged shows the helper left
        // errno alone.
        errno = ENOTTY;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    fclose(fp);
}

TEST(ProcFgetsWrite, ReadsAndWritesAndKeepsErrno)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    errno = ENOTTY;
    // Seven bytes fit in the pipe, so the write completes without a reader.
    EXPECT_EQ(QLIBCProcWrite(fds[1], "one\ntwo", 7), 7);
    EXPECT_EQ(errno, ENOTTY);
    // Closing the write end makes the reader reach EOF after "two".
    close(fds[1]);
    FILE *fp = fdopen(fds[0], "r");
    char buf[16];
    EXPECT_STREQ(QLIBCProcFgets(buf, sizeof buf, fp), "one\n");
    // The last line has no newline and is returned as it stands at EOF.
    EXPECT_STREQ(QLIBCProcFgets(buf, sizeof buf, fp), "two");
    // At EOF null comes back and errno is kept.
    EXPECT_EQ(QLIBCProcFgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(errno, ENOTTY);
    fclose(fp);
    // fds[1] was closed above, so the write fails.
    EXPECT_EQ(QLIBCProcWrite(fds[1], "x", 1), -1);  // closed descriptor
    EXPECT_EQ(errno, ENOTTY);
}

// A signal without SA_RESTART interrupts the blocked call; the helper tries
// three times in all. The signals come from a thread, each once the call is
// blocked, the data after them: after one signal the call succeeds, after
// three it gives up although the data arrives later.
TEST(ProcFgetsWrite, RetriesInterruptedCalls)
{
    struct Case {
        const char *name;
        bool write;
        int signals;
        bool succeeds;
    } cases[] = {
        {"fgets, one interruption", false, 1, true},
        {"fgets, two interruptions", false, 2, true},
        {"fgets, three interruptions", false, 3, false},
        {"write, one interruption", true, 1, true},
        {"write, three interruptions", true, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = runInChild([&] {
            struct sigaction act = {};
            // Handles SIGUSR1 by counting it.
            act.sa_handler = CountSignal;  // no SA_RESTART
            sigaction(SIGUSR1, &act, nullptr);
            int fds[2];
            if (pipe(fds) != 0) return std::string("pipe");
            // Non-blocking while filling, so the loop ends when the pipe is full; blocking again
            // afterwards, so the write under test waits.
            if (c.write) {  // fill the pipe so that the next write blocks
                fcntl(fds[1], F_SETFL, O_NONBLOCK);
                char chunk[4096] = {};
                while (write(fds[1], chunk, sizeof chunk) > 0) {}
                fcntl(fds[1], F_SETFL, 0);
            }
            pthread_t mainThread = pthread_self();
            const pid_t mainTid = gettid();
            // The system call the helper watches the main thread for.
            const long call = c.write ? SYS_write : SYS_read;
            // Set once the call has returned, so the helper stops waiting for a call that gave up.
            std::atomic<bool> returned{false};
            std::string helperFault;
            // Each signal reaches the call while it is blocked, and is
            // handled before the next one is sent; the data comes once the
            // call is blocked again (or has given up).
            auto blockedOrReturned = [&] {
                return hvxtest::eventually([&] { return returned || hvxtest::blockedIn(mainTid, call); },
                                           std::chrono::seconds(60));
            };
            std::thread helper([&] {
                for (int i = 0; i < c.signals; ++i) {
                    // A call that returned before all signals were sent is recorded as a fault.
                    if (!blockedOrReturned() || returned) {
                        helperFault = "the call was not blocked before signal " + std::to_string(i + 1);
                        break;
                    }
                    // Sent to the main thread alone, so it cannot land on the helper.
                    pthread_kill(mainThread, SIGUSR1);
                    // After signal i + 1 the count must exceed i, so each signal is handled before
                    // the next.
                    if (!hvxtest::eventually([&] { return signalsHandled > i; }, std::chrono::seconds(60)))
                        helperFault = "signal " + std::to_string(i + 1) + " never handled";
                }
                // Waits until the call is blocked once more or has returned, so the data comes
                // after the last signal.
                blockedOrReturned();
                if (c.write) {
                    char drain[65536];
                    // Draining unblocks the write; non-blocking so the loop ends once the pipe is
                    // empty.
                    fcntl(fds[0], F_SETFL, O_NONBLOCK);
                    while (read(fds[0], drain, sizeof drain) > 0) {}
                } else if (write(fds[1], "late\n", 5) != 5) {
                }
            });
            errno = ENOTTY;
            bool ok;
            if (c.write) {
                ok = QLIBCProcWrite(fds[1], "0123456789", 10) == 10;
            } else {
                FILE *fp = fdopen(fds[0], "r");
                char buf[16];
                // Succeeds only with the line sent late; with three signals the call has given up
                // before it arrives.
                ok = QLIBCProcFgets(buf, sizeof buf, fp) != nullptr && strcmp(buf, "late\n") == 0;
            }
            // Taken at once, before anything else can change errno.
            int errnoAfter = errno;
            // Set after errno is saved, so the helper's last wait ends.
            returned = true;
            helper.join();
            return "ok=" + std::to_string(ok) + "\nerrno_kept=" + std::to_string(errnoAfter == ENOTTY) +
                   "\nhelper=" + helperFault + "\n";
        });
        ASSERT_EQ(r.status, 0);
        auto kv = ParseReport(r.out);
        EXPECT_EQ(kv["helper"], "");
        EXPECT_EQ(kv["ok"], c.succeeds ? "1" : "0");
        EXPECT_EQ(kv["errno_kept"], "1");
    }
}

// -------------------------------------------------- QLIBCProcAlive, QLIBCProcPidRead

TEST(ProcAlive, AnswersForThatProcessOnly)
{
    // A child forked and reaped, so its pid no longer names a live process.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    struct Case {
        const char *name;
        pid_t pid;
        int alive;
    } cases[] = {
        {"itself", getpid(), 1},
        {"reaped child", gone, 0},
        {"zero is not a process", 0, 0},
        {"minus one is not a process", -1, 0},
        {"a group is not a process", -getpid(), 0},
        {"lowest", INT_MIN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Zero and negative numbers, which in kill's terms name groups or all processes, must all
        // answer 0.
        EXPECT_EQ(QLIBCProcAlive(c.pid), c.alive);
    }
    // Another user's process exists all the same.
    pid_t root = getpid();
    // An unprivileged user asks about the root-owned test process, which it could not signal, and
    // still gets 1.
    ChildResult r = runInChild([root] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return std::string("setuid");
        return std::to_string(QLIBCProcAlive(root));
    });
    EXPECT_EQ(r.out, "1");
}

TEST(ProcPidRead, ReadsOneNumber)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *content;  // null: no file
        int result;
    } cases[] = {
        {"number and newline", "123\n", 123},
        {"no newline", "77", 77},
        {"leading blanks", "  \t42\n", 42},
        {"plus sign", "+9\n", 9},
        {"trailing text", "42abc\n", 42},
        {"word", "word\n", 0},
        {"empty", "", 0},
        {"largest pid value", "2147483647\n", 2147483647},
        {"above INT_MAX", "2147483648\n", 0},
        {"wraps as unsigned", "4294967295\n", 0},
        {"far too long", "99999999999999999999999\n", 0},
        {"negative", "-5\n", 0},
        {"missing file", nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "pid";
        // Removed first, so a file from an earlier case cannot stand in for the missing one.
        unlink(path.c_str());
        if (c.content) writeFile(path, c.content);
        // Out of range, negative or non-numeric text gives 0, a missing file -1; e.g. "42abc"
        // gives 42, "2147483648" gives 0.
        EXPECT_EQ(QLIBCProcPidRead(path.c_str()), c.result);
    }
    // A null path answers like a missing file.
    EXPECT_EQ(QLIBCProcPidRead(nullptr), -1);
}

}  // namespace

// The test binary doubles as the program its children run: with
// "--hvx-report FILE" it writes what it finds about itself into FILE.
int main(int argc, char **argv)
{
    // Only this exact form takes the reporting path; googletest never sees those arguments.
    if (argc == 3 && strcmp(argv[1], "--hvx-report") == 0) {
        std::string text = DescribeProcess();
        // The args line lets a test check what the child was given, e.g. "--hvx-report REPORT"
        // once normalized.
        text += "args=" + std::string(argv[1]) + " " + argv[2] + "\n";
        // Written under a temporary name and renamed, so the waiting runner never reads half a
        // report.
        WriteReport(argv[2], text);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
