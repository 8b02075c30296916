#!/bin/sh
# Builds the benchmarks with the release preset, runs them one after another
# and keeps each program's output in OUT (default build/release/bench/results).
# Run as root from the top of the checkout. Any further arguments go to every
# program (--benchmark_filter=... and so on).
set -u
BUILD=build/release/bench
BENCHES="proc/proc_spawn_bench checksum/patch_checksum_bench digest/digest_bench e2e/recover_check_bench
         e2e/payload_stage_bench e2e/upgrade_run_bench"
# A tree that "make demo" configured holds only the demo's programs.
cmake --preset release > /dev/null || exit 1
cmake --build --preset release --target $(for b in $BENCHES; do basename "$b"; done) || exit 1
OUT=${OUT:-$BUILD/results}
mkdir -p "$OUT"
status=0
for b in $BENCHES; do
    name=$(basename "$b")
    echo "== $name"
    if ! "$BUILD/$b" --benchmark_report_aggregates_only=true "$@" > "$OUT/$name.txt" 2>&1; then
        echo "   failed, see $OUT/$name.txt"
        status=1
    fi
    grep -E '_(median|max|min) ' "$OUT/$name.txt" | sed 's/^/   /'
done
exit $status
