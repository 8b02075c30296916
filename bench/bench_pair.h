// Side-by-side timing for a shared, busy machine: absolute times drift with
// the load of other work, so each benchmark times the program's way and the
// plain way alternately within one run (A B B A ...) and reports their ratio.
// The reported time is the subject's; the counters hold the baseline's time
// per iteration ("base"), the subject's excess over it ("extra_s"), subject
// over baseline in elapsed time ("ratio") and
// in processor time of the process and its reaped children ("cpu_ratio",
// which the load of other work disturbs less). With
// Repetitions(n) every repetition gives one ratio; the "max" aggregate is the
// worst of them.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hvxbench {

inline double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double Seconds(const struct timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// Processor time of this process and of its children that were waited for.
inline double CpuNow()
{
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return Seconds(self.ru_utime) + Seconds(self.ru_stime) + Seconds(children.ru_utime) +
           Seconds(children.ru_stime);
}

// Subject and baseline are callables returning true on success; a failure
// ends the benchmark, so no figure is made of a failed run. Programs run in a
// simulated machine are not this process's children: pass cpu false there.
// setup, when given, runs untimed before each side (a state to start from).
inline void NoSetup() {}

template <class Subject, class Baseline, class Setup = void (*)()>
void Paired(benchmark::State &state, Subject &&subject, Baseline &&baseline, bool cpu = true,
            Setup &&setup = NoSetup)
{
    double tSubject = 0, tBaseline = 0, cSubject = 0, cBaseline = 0;
    int64_t n = 0;
    for (auto _ : state) {
        double a = 0, b = 0;
        bool ok = true;
        for (int half = 0; half < 2 && ok; ++half) {
            bool subjectNow = (half == 0) == ((n & 1) == 0);
            setup();
            double c0 = CpuNow(), t0 = Now();
            ok = subjectNow ? subject() : baseline();
            double t = Now() - t0, c = CpuNow() - c0;
            (subjectNow ? a : b) = t;
            (subjectNow ? cSubject : cBaseline) += c;
        }
        if (!ok) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(a);
        tSubject += a;
        tBaseline += b;
        ++n;
    }
    if (n == 0) return;
    state.counters["base"] = benchmark::Counter(tBaseline, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = tSubject / tBaseline;
    // What the subject adds, in seconds per iteration.
    state.counters["extra_s"] = (tSubject - tBaseline) / static_cast<double>(n);
    if (cpu && cBaseline > 0) state.counters["cpu_ratio"] = cSubject / cBaseline;
}

inline double Max(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
inline double Min(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// For BENCHMARK(...)->Apply(hvxbench::PairedRuns): manual time, five
// repetitions, and the worst and best repetition beside mean and median.
constexpr int kRepetitions = 5;
inline void PairedRuns(benchmark::internal::Benchmark *b)
{
    b->UseManualTime()->Repetitions(kRepetitions)->ComputeStatistics("max", Max)->ComputeStatistics("min", Min);
}

}  // namespace hvxbench
