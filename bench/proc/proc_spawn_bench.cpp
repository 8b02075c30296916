// What the library's process layer adds to starting a program, measured side
// by side with the plain system calls doing the same: QLIBCProcExecl and
// QLIBCExec against fork, execv and waitpid; the library's popen against a
// pipe, fork, execv, reading to the end and waitpid; one shell command built
// with the quoting helper and run by the shell runner against system() of the
// same text. The program is "/bin/true" throughout. The new session that the
// flags 0xAB and 0xBB ask for is timed on its own as well, since the kernel's
// work for it is most of what they add. The descriptor-limit
// rows check that the start-up does not walk up to the limit (0xBF also
// closes every other descriptor); 0 stands for the hard limit, and raising
// a limit above the hard one needs the privilege to do so, else that row is
// skipped.

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "bench_pair.h"
#include "qlibc_proc.h"
#include "base/shell.h"

namespace {

char kTrue[] = "/bin/true";
char *gArgv[] = {kTrue, nullptr};

bool WaitOk(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ForkExecv()
{
    pid_t pid = fork();
    if (pid == 0) {
        execv(kTrue, gArgv);
        _exit(127);
    }
    return pid > 0 && WaitOk(pid);
}

// The same with the one step of the copies' flags that costs more than a few
// system calls: a new session, for which the kernel makes a scheduler group
// of its own (autogroup).
bool ForkSetsidExecv()
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        execv(kTrue, gArgv);
        _exit(127);
    }
    return pid > 0 && WaitOk(pid);
}

bool Spawn()
{
    pid_t pid;
    return posix_spawn(&pid, kTrue, nullptr, nullptr, gArgv, environ) == 0 && WaitOk(pid);
}

// The library's popen in read mode, drained as its callers drain it.
bool Popen()
{
    FILE *fp = QLIBCProcPopen(kTrue, "r", static_cast<char *>(nullptr));
    if (!fp) return false;
    char buf[512];
    while (fgets(buf, sizeof buf, fp)) {
    }
    return QLIBCProcPclose(fp) == 0;
}

bool PipeForkExecv()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execv(kTrue, gArgv);
        _exit(127);
    }
    close(fds[1]);
    char buf[512];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    return pid > 0 && WaitOk(pid);
}

const char kWord[] = "/volume1/upd@te/hda1.tgz";

bool ShellRunner()
{
    char cmd[1024];
    std::string word = UPDTShellQuote(kWord);
    return UPDTShellFormat(cmd, sizeof cmd, "/bin/true %s", word.c_str()) && UPDTShellRun(cmd) == 0;
}

bool System()
{
    int status = system("/bin/true /volume1/upd@te/hda1.tgz");
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ExeclAB(benchmark::State &state)
{
    hvxbench::Paired(
        state, [] { return QLIBCProcExecl(kTrue, 0xAB, static_cast<char *>(nullptr)) == 0; }, ForkExecv);
}

void BM_ExeclABOverSetsid(benchmark::State &state)
{
    hvxbench::Paired(
        state, [] { return QLIBCProcExecl(kTrue, 0xAB, static_cast<char *>(nullptr)) == 0; }, ForkSetsidExecv);
}

void BM_SetsidOverForkExecv(benchmark::State &state) { hvxbench::Paired(state, ForkSetsidExecv, ForkExecv); }

void BM_Exec(benchmark::State &state)
{
    hvxbench::Paired(
        state, [] { return QLIBCExec(kTrue, nullptr, nullptr, nullptr, nullptr) == 0; }, ForkExecv);
}

void BM_ForkExecvOverSpawn(benchmark::State &state) { hvxbench::Paired(state, ForkExecv, Spawn); }

void BM_Popen(benchmark::State &state) { hvxbench::Paired(state, Popen, PipeForkExecv); }

void BM_ShellRunner(benchmark::State &state) { hvxbench::Paired(state, ShellRunner, System); }

void BM_ExeclAtLimit(benchmark::State &state)
{
    auto flags = static_cast<QLIBCProcFlags>(state.range(0));
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // 0 stands for the hard limit, as high as an unprivileged run may go.
    auto limit = state.range(1) ? static_cast<rlim_t>(state.range(1)) : saved.rlim_max;
    struct rlimit wanted = {limit, std::max(limit, saved.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        state.SkipWithError(("cannot set the descriptor limit: " + std::string(strerror(errno))).c_str());
        return;
    }
    hvxbench::Paired(
        state, [flags] { return QLIBCProcExecl(kTrue, flags, static_cast<char *>(nullptr)) == 0; }, ForkExecv);
    setrlimit(RLIMIT_NOFILE, &saved);
}

#define HVX_PAIRED(fn) BENCHMARK(fn)->Apply(hvxbench::PairedRuns)->MinTime(1.0)->Unit(benchmark::kMicrosecond)

HVX_PAIRED(BM_ExeclAB);
HVX_PAIRED(BM_ExeclABOverSetsid);
HVX_PAIRED(BM_SetsidOverForkExecv);
HVX_PAIRED(BM_Exec);
HVX_PAIRED(BM_Popen);
HVX_PAIRED(BM_ShellRunner);
HVX_PAIRED(BM_ForkExecvOverSpawn);
HVX_PAIRED(BM_ExeclAtLimit)->ArgsProduct({{0xAB, 0xBF}, {1024, 0, 1048576}})->ArgNames({"flags", "nofile"});

}  // namespace
