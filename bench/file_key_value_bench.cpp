// Key=value files of 10,000 lines: reading a key and rewriting the file.
// Scratch files go below $HVX_BENCH_TMPDIR, else the working directory.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qlibc_file.h"

namespace {

class ScratchFile {
public:
    explicit ScratchFile(int64_t lines)
    {
        const char *base = getenv("HVX_BENCH_TMPDIR");
        std::string tmpl = std::string(base && *base ? base : ".") + "/kv-bench.XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir_ = tmpl;
        path_ = dir_ + "/conf";
        std::ofstream out(path_);
        for (int64_t i = 0; i < lines; ++i) out << "key" << i << "=\"value number " << i << "\"\n";
    }
    ~ScratchFile() { std::filesystem::remove_all(dir_); }
    const char *path() const { return path_.c_str(); }

private:
    std::string dir_, path_;
};

constexpr int64_t kLines = 10000;

long maxRssKb()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Arg: the line the key stands on (the reader stops at the first match).
void BM_FileGetKeyValue(benchmark::State &state)
{
    ScratchFile file(kLines);
    std::string key = "key" + std::to_string(state.range(0));
    char buf[64];
    for (auto _ : state) {
        if (QLIBCFileGetKeyValue(file.path(), key.c_str(), buf, sizeof buf, 0) <= 0) state.SkipWithError("get failed");
    }
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
    state.counters["lines_read"] = static_cast<double>(state.range(0) + 1);
}

// Every rewrite copies all lines and syncs the temporary file.
void BM_FileSetKeyValue(benchmark::State &state)
{
    ScratchFile file(state.range(0));
    std::string key = "key" + std::to_string(state.range(0) / 2);
    long rssBefore = maxRssKb();
    int64_t n = 0;
    for (auto _ : state) {
        std::string value = "changed " + std::to_string(n++);
        if (QLIBCFileSetKeyValue(file.path(), key.c_str(), value.c_str(), nullptr) != 1) state.SkipWithError("set failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(file.path()) / 1024);
    state.counters["max_rss_growth_kb"] = static_cast<double>(maxRssKb() - rssBefore);
}

}  // namespace

BENCHMARK(BM_FileGetKeyValue)->Arg(0)->Arg(kLines / 2)->Arg(kLines - 1);
BENCHMARK(BM_FileSetKeyValue)->Arg(kLines)->Unit(benchmark::kMillisecond);
// A file of a million lines (about 30 MB): memory must not grow with it.
BENCHMARK(BM_FileSetKeyValue)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
