// String list: appending, sorted insertion and finding at 10^3 to 10^5 items.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qlibc_list.h"

namespace {

// Builds n names "volume-item-" plus the index zero-padded to seven digits (i = 42 gives
// "volume-item-0000042"), so byte order matches index order for every size used here. The fixed
// seed 42 makes each run shuffle into the same order.
std::vector<std::string> names(int64_t n, bool shuffled)
{
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    char buf[32];
    for (int64_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "volume-item-%07lld", static_cast<long long>(i));
        out.emplace_back(buf);
    }
    if (shuffled) std::shuffle(out.begin(), out.end(), std::mt19937(42));
    return out;
}

// Sets sortKind before any item goes in. Append takes the list's address, so l is read back only
// after the loop. The caller frees the result with QLIBCListFree.
QLIBCList *filled(const std::vector<std::string> &all, int32_t sortKind)
{
    QLIBCList *l = QLIBCListAlloc(512);
    l->sortKind = sortKind;
    for (const auto &s : all) QLIBCListAppend(&l, s.c_str());
    return l;
}

void BM_ListAppend(benchmark::State &state)
{
    // The names are built outside the timed loop, so only list work is measured.
    auto all = names(state.range(0), false);
    for (auto _ : state) {
        QLIBCList *l = QLIBCListAlloc(512);
        for (const auto &s : all) QLIBCListAppend(&l, s.c_str());
        // Reading nItem through DoNotOptimize keeps the compiler from dropping the fill as unused.
        benchmark::DoNotOptimize(l->nItem);
        QLIBCListFree(l);
    }
    // Counts each appended name, so the reported rate is per item: 1000 items over 5 iterations
    // count 5000.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListInsertSorted(benchmark::State &state)
{
    // The shuffled input makes sorted insertion land at scattered positions instead of always at
    // one end.
    auto all = names(state.range(0), true);
    for (auto _ : state) {
        QLIBCList *l = QLIBCListAlloc(512);
        // The byte sort is in force before the first insert.
        l->sortKind = QLIBC_LIST_SORT_BYTES;
        for (const auto &s : all) QLIBCListInsert(&l, 0, s.c_str());
        benchmark::DoNotOptimize(l->nItem);
        QLIBCListFree(l);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One lookup per iteration, of items spread over the whole list.
void findIn(benchmark::State &state, int32_t sortKind)
{
    // The list is filled once, outside timing, in index order.
    auto all = names(state.range(0), false);
    QLIBCList *l = filled(all, sortKind);
    auto probes = all;
    // A separate seed (7) gives the lookups an order unrelated to the stored one, spreading probes
    // over the whole list.
    std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(QLIBCListFind(l, probes[next].c_str()));
        // Wraps around, e.g. with 1000 names the 1001st iteration looks up probes[0] again.
        if (++next == probes.size()) next = 0;
    }
    // One lookup per iteration, so items equal iterations.
    state.SetItemsProcessed(state.iterations());
    QLIBCListFree(l);
}

void BM_ListFindUnsorted(benchmark::State &state) { findIn(state, QLIBC_LIST_SORT_NONE); }
void BM_ListFindSorted(benchmark::State &state) { findIn(state, QLIBC_LIST_SORT_BYTES); }

}  // namespace

BENCHMARK(BM_ListAppend)->Arg(1000)->Arg(10000)->Arg(100000);
// Only the sorted-insert rows report in milliseconds.
BENCHMARK(BM_ListInsertSorted)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFindUnsorted)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_ListFindSorted)->Arg(1000)->Arg(10000)->Arg(100000);
