// The verifier runs the checksum tool once per file and reads four bytes of
// it for the sample, so verifying a directory should cost what the tool
// costs. This program builds a directory of 200 files, 1 GiB in all, with its
// checksum file, and times PatchChecksumVerifyDir over it side by side with
// the tool alone (started with posix_spawn, output discarded) over the same
// files: five repetitions of six runs each, one ratio per repetition. Then
// the same with 10, 100 and 1000 files of 64 MiB in all, for the cost per
// file.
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

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_pair.h"
#include "patch_checksum.h"
#include "qlibc_proc.h"

namespace {

// One fixture per shape: a directory of files and their paths.
struct Fixture {
    std::string dir;
    std::vector<std::string> paths;
    bool ok = false;
};
std::map<std::pair<int, int64_t>, Fixture> gFixtures;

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
bool BuildFixture(Fixture &f, int files, int64_t total)
{
    std::string tmpl = "/tmp/fixture.XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    f.dir = tmpl;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    int64_t base = total / files, used = 0, step = std::min<int64_t>(65536, base / 8);
    for (int i = 0; i < files; ++i) {
        int64_t size = i == files - 1 ? total - used : base + (i % 5 - 2) * step;
        char name[32];
        snprintf(name, sizeof name, "part%04d.bin", i);
        f.paths.push_back(f.dir + "/" + name);
        if (!WriteFile(f.paths.back(), size, state)) return false;
        used += size;
    }
    if (chdir(f.dir.c_str()) != 0) return false;
    FILE *sums = fopen("checksum.kova", "w");
    if (!sums) return false;
    int64_t totalSize = 0, totalWord = 0, totalSum = 0;
    for (const auto &path : f.paths) {
        std::string name = path.substr(f.dir.size() + 1);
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
    if (fclose(sums) != 0 || chdir("/") != 0) return false;
    // Once untimed, so both sides find the files in the page cache.
    return PatchChecksumVerifyDir(f.dir.c_str(), 1) == 0;
}

Fixture *FixtureFor(int files, int64_t total)
{
    auto key = std::make_pair(files, total);
    auto it = gFixtures.find(key);
    if (it != gFixtures.end()) return it->second.ok ? &it->second : nullptr;
    // One at a time in memory: the namespace's tmpfs holds the files.
    for (auto &[k, old] : gFixtures) {
        std::error_code ec;
        std::filesystem::remove_all(old.dir, ec);
        old.ok = false;
    }
    Fixture &f = gFixtures[key];
    f.ok = BuildFixture(f, files, total);
    return f.ok ? &f : nullptr;
}

// One run of the tool per file, as the verifier starts it, output discarded.
bool ToolAlone(const Fixture &f, posix_spawn_file_actions_t *actions)
{
    for (const auto &path : f.paths) {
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

// Arguments: the number of files and the total size in MiB.
void BM_VerifyDir(benchmark::State &state)
{
    int files = static_cast<int>(state.range(0));
    int64_t total = state.range(1) << 20;
    Fixture *f = FixtureFor(files, total);
    if (!f) {
        state.SkipWithError("could not build the fixture");
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    hvxbench::Paired(
        state, [f] { return PatchChecksumVerifyDir(f->dir.c_str(), 1) == 0; },
        [f, &actions] { return ToolAlone(*f, &actions); });
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(state.iterations() * total);
    state.counters["extra_per_file_us"] = state.counters["extra_s"] * 1e6 / files;
}

// The figure of record, then the same at 10, 100 and 1000 files of 64 MiB in
// all: the program's excess per file should stay flat.
BENCHMARK(BM_VerifyDir)->Apply(hvxbench::PairedRuns)->Iterations(6)->Args({200, 1024})->ArgNames({"files", "MiB"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyDir)->Apply(hvxbench::PairedRuns)->Iterations(6)->Args({10, 64})->Args({100, 64})->Args({1000, 64})->ArgNames({"files", "MiB"})->Unit(benchmark::kMillisecond);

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
    // The fixtures live in the namespace's own tmpfs and go with it, also
    // when the program is killed.
    benchmark::RunSpecifiedBenchmarks();
    gFixtures.clear();
    benchmark::Shutdown();
    return 0;
}
