// The verifier runs the checksum tool once per file and reads four bytes of
// it for the sample, so verifying a directory should cost what the tool
// costs. This program builds a directory of 200 files, 1 GiB in all, with its
// checksum file, and times PatchChecksumVerifyDir over it side by side with
// the tool alone (started with posix_spawn, output discarded) over the same
// files: five repetitions of six runs each, one ratio per repetition.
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
#include <string>
#include <vector>

#include "bench_pair.h"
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

// One run of the tool per file, as the verifier starts it, output discarded.
bool ToolAlone(posix_spawn_file_actions_t *actions)
{
    for (const auto &path : gPaths) {
        char *argv[] = {const_cast<char *>("/usr/bin/cksum"), const_cast<char *>("-o"), const_cast<char *>("3"),
                        const_cast<char *>(path.c_str()), nullptr};
        pid_t pid;
        int status = -1;
        if (posix_spawn(&pid, argv[0], actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            status != 0)
            return false;
    }
    return true;
}

void BM_VerifyDir(benchmark::State &state)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    hvxbench::Paired(
        state, [] { return PatchChecksumVerifyDir(gDir.c_str(), 1) == 0; },
        [&actions] { return ToolAlone(&actions); });
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(BM_VerifyDir)->Apply(hvxbench::PairedRuns)->Iterations(6)->Unit(benchmark::kMillisecond);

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
    // The fixture lives in the namespace's own tmpfs and goes with it, also
    // when the program is killed.
    std::string tmpl = "/tmp/fixture.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    gDir = tmpl;
    int rc = 1;
    if (BuildFixture()) {
        // Once untimed, so both sides find the files in the page cache.
        rc = PatchChecksumVerifyDir(gDir.c_str(), 1) == 0 ? 0 : 1;
        if (rc == 0) benchmark::RunSpecifiedBenchmarks();
    } else {
        fprintf(stderr, "could not build the fixture in %s\n", gDir.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
    benchmark::Shutdown();
    return rc;
}
