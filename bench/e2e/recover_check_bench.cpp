// "updater -a" end to end in a simulated NAS: the recovery copy of a patch,
// 200 files of 1 GiB in all with their checksum file, verified by the real
// program, side by side with the checksum tool alone run once per file over
// the same files in the same machine (cksum_each, started by posix_spawn or
// by fork and execv). Both start through the machine's runner, so its own
// cost falls on both sides. Run as root.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_pair.h"
#include "hvxsim/machine.h"
#include "hvxsim/patch.h"

namespace {

constexpr int kFiles = 200;
constexpr int64_t kTotal = int64_t{1} << 30;
const std::string kRoot = "/volume1/r";
const std::string kDir = kRoot + "/.kova/patch";

std::unique_ptr<hvxsim::Machine> gMachine;
std::string gProgram;
std::vector<std::string> gFiles;

void Build()
{
    gMachine = std::make_unique<hvxsim::Machine>();
    hvxsim::Machine &m = *gMachine;
    m.installSystem(hvxsim::SystemSpec{});
    m.addVolume("/volume1", kTotal + (256 << 20));
    gProgram = m.installPatch(hvxsim::Patch{});
    m.installProgram(HVX_CKSUM_EACH, "/sbin/cksum_each");
    std::string sums;
    int64_t base = kTotal / kFiles, used = 0;
    for (int i = 0; i < kFiles; ++i) {
        int64_t size = i == kFiles - 1 ? kTotal - used : base + (i % 5 - 2) * 65536;
        char name[32];
        snprintf(name, sizeof name, "part%03d.bin", i);
        std::string content = hvxsim::sampleBytes(static_cast<size_t>(size), static_cast<uint32_t>(i + 1));
        m.root().write(kDir + "/" + name, content);
        sums += hvxsim::checksumLine(name, content) + "\n";
        gFiles.push_back(kDir + "/" + name);
        used += size;
    }
    m.root().write(kDir + "/checksum.kova", sums);
}

hvxsim::Command Cmd(std::string program, std::vector<std::string> args)
{
    hvxsim::Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.timeLimit = std::chrono::minutes(5);
    // The stand-ins of the test machinery are no part of the NAS; without
    // them neither side loads them into every child.
    c.fakeClock = false;
    c.biosStandIn = false;
    return c;
}

bool RecoverCheck()
{
    hvxsim::RunResult r = gMachine->run(Cmd(gProgram, {"-a", kRoot}));
    if (r.exited() && r.exitCode() == 0) return true;
    fprintf(stderr, "updater -a: status %d\n%s%s", r.status, r.out.c_str(), r.err.c_str());
    for (const auto &text : gMachine->logMessages()) fprintf(stderr, "  %s\n", text.c_str());
    return false;
}

// With -f the loop starts the tool with fork and execv, as the library's
// popen has to; without, with posix_spawn.
bool ToolAlone(bool byFork)
{
    std::vector<std::string> args;
    if (byFork) args.push_back("-f");
    args.insert(args.end(), gFiles.begin(), gFiles.end());
    hvxsim::RunResult r = gMachine->run(Cmd("/sbin/cksum_each", args));
    if (r.exited() && r.exitCode() == 0) return true;
    fprintf(stderr, "cksum_each: status %d\n%s%s", r.status, r.out.c_str(), r.err.c_str());
    return false;
}

void BM_RecoverCheck(benchmark::State &state)
{
    hvxbench::Paired(state, RecoverCheck, [] { return ToolAlone(false); }, false);
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_RecoverCheckOverForkLoop(benchmark::State &state)
{
    hvxbench::Paired(state, RecoverCheck, [] { return ToolAlone(true); }, false);
    state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(BM_RecoverCheck)->Apply(hvxbench::PairedRuns)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverCheckOverForkLoop)->Apply(hvxbench::PairedRuns)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    try {
        Build();
    } catch (const std::exception &e) {
        fprintf(stderr, "could not build the machine: %s\n", e.what());
        return 1;
    }
    // Once untimed: both sides then find the files in memory.
    int rc = RecoverCheck() && ToolAlone(false) && ToolAlone(true) ? 0 : 1;
    if (rc == 0)
        benchmark::RunSpecifiedBenchmarks();
    else
        fprintf(stderr, "a first untimed run failed\n");
    gMachine.reset();
    benchmark::Shutdown();
    return rc;
}
