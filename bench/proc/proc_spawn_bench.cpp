// Starting "/bin/true" through QLIBCProcExecl and waiting for it, at several
// limits of open descriptors: the start-up must not walk up to the limit.
// Arguments: the flags (0xBB as QLIBCExec passes them; 0xBF also closes every
// other descriptor) and the soft limit. A limit above the hard one is raised
// too, which needs the privilege to do so; without it that run is skipped.

#include <benchmark/benchmark.h>

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "qlibc_proc.h"

namespace {

void BM_Execl(benchmark::State &state)
{
    auto flags = static_cast<QLIBCProcFlags>(state.range(0));
    auto limit = static_cast<rlim_t>(state.range(1));
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit wanted = {limit, std::max(limit, saved.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        state.SkipWithError(("cannot set the descriptor limit: " + std::string(strerror(errno))).c_str());
        return;
    }
    for (auto _ : state) {
        if (QLIBCProcExecl("/bin/true", flags, static_cast<char *>(nullptr)) != 0) {
            state.SkipWithError("/bin/true failed");
            break;
        }
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

BENCHMARK(BM_Execl)
    ->ArgsProduct({{0xBB, 0xBF}, {1024, 16384, 1048576}})
    ->ArgNames({"flags", "nofile"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
