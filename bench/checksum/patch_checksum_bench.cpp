// The verifier runs the checksum tool once per file and reads four bytes of
// it for the sample, so verifying a directory should cost what the tool
// costs. This program builds a directory of 200 files, 1 GiB in all, with its
// checksum file, in the build tree; times PatchChecksumVerifyDir over it and
// the tool alone over the same files; prints both and their ratio; and
// removes the directory.
//
// It runs in a private mount namespace of its own, with a fresh /tmp and the
// simulated NAS's cksum bound over /usr/bin/cksum, so it needs root.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patch_checksum.h"
#include "qlibc_proc.h"

namespace {

constexpr int kFiles = 200;
constexpr int64_t kTotal = int64_t{1} << 30;

std::string gDir;
std::vector<std::string> gPaths;

bool WriteFile(const std::string &path, int64_t size, uint64_t &state)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<uint64_t> buf(1 << 17);  // 1 MiB
    bool ok = true;
    for (int64_t left = size; ok && left > 0;) {
        for (auto &word : buf) {  // xorshift: incompressible, cheap
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size() * 8)));
        ok = write(fd, buf.data(), n) == static_cast<ssize_t>(n);
        left -= static_cast<int64_t>(n);
    }
    return close(fd) == 0 && ok;
}

// The checksum file as a patch carries it: the tool's line for each file,
// size plus a random sample offset, the sample sum; the totals at the end.
bool BuildFixture()
{
    uint64_t state = 0x9E3779B97F4A7C15ull;
    int64_t base = kTotal / kFiles, used = 0;
    for (int i = 0; i < kFiles; ++i) {
        int64_t size = i == kFiles - 1 ? kTotal - used : base + (i % 5 - 2) * 65536;
        char name[32];
        snprintf(name, sizeof name, "part%03d.bin", i);
        gPaths.push_back(gDir + "/" + name);
        if (!WriteFile(gPaths.back(), size, state)) return false;
        used += size;
    }
    if (chdir(gDir.c_str()) != 0) return false;
    FILE *sums = fopen("checksum.kova", "w");
    if (!sums) return false;
    int64_t totalSize = 0, totalWord = 0, totalSum = 0;
    for (const auto &path : gPaths) {
        std::string name = path.substr(gDir.size() + 1);
        FILE *tool = QLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", name.c_str(), static_cast<char *>(nullptr));
        char line[512] = "";
        if (!tool || !fgets(line, sizeof line, tool)) return false;
        if (QLIBCProcPclose(tool) != 0) return false;
        line[strcspn(line, "\n")] = '\0';
        int64_t offset = -1, sum = 0, size = 0;
        if (PatchChecksumSampleGet(name.c_str(), &offset, &sum, &size) != 0) return false;
        fprintf(sums, "%s %ld %ld\n", line, static_cast<long>(size + offset), static_cast<long>(sum));
        totalSize += size;
        totalWord += size + offset;
        totalSum += sum;
    }
    fprintf(sums, "# Kovacksum %ld %ld %ld\n", static_cast<long>(totalSize), static_cast<long>(totalWord),
            static_cast<long>(totalSum));
    return fclose(sums) == 0 && chdir("/") == 0;
}

void BM_VerifyDir(benchmark::State &state)
{
    for (auto _ : state) {
        int32_t rc = PatchChecksumVerifyDir(gDir.c_str(), 1);
        if (rc != 0) {
            state.SkipWithError(("verification failed: " + std::to_string(rc)).c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// One run of the tool per file, as the verifier starts it, output discarded.
void BM_ToolAlone(benchmark::State &state)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        for (const auto &path : gPaths) {
            char *argv[] = {const_cast<char *>("/usr/bin/cksum"), const_cast<char *>("-o"), const_cast<char *>("3"),
                            const_cast<char *>(path.c_str()), nullptr};
            pid_t pid;
            int status = -1;
            if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0 ||
                waitpid(pid, &status, 0) != pid || status != 0) {
                state.SkipWithError("cksum failed");
                break;
            }
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(BM_ToolAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_VerifyDir)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ToolAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_VerifyDir)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Keeps each benchmark's mean real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            if (run.error_occurred) continue;
            auto &entry = times_[run.run_name.function_name];
            entry.first += run.GetAdjustedRealTime();
            entry.second += 1;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Mean(const std::string &name) const
    {
        auto it = times_.find(name);
        return it == times_.end() || it->second.second == 0 ? 0 : it->second.first / it->second.second;
    }

private:
    std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
        mount(HVX_CKSUM_TOOL, "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0) {
        perror("private namespace (run as root)");
        return 1;
    }
    std::string tmpl = std::string(HVX_BENCH_DIR) + "/fixture.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    gDir = tmpl;
    int rc = 1;
    if (BuildFixture()) {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        double tool = reporter.Mean("BM_ToolAlone"), verify = reporter.Mean("BM_VerifyDir");
        if (tool > 0 && verify > 0) {
            printf("verify %.1f ms, tool alone %.1f ms, ratio %.3f\n", verify, tool, verify / tool);
            rc = 0;
        }
    } else {
        fprintf(stderr, "could not build the fixture in %s\n", gDir.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
    benchmark::Shutdown();
    return rc;
}
