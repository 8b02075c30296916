#!/bin/sh
# Runs every benchmark of the release build, one after another, and keeps
# each program's output in OUT (default build/release/bench/results). Run as
# root from the top of the checkout after
#   cmake --preset release && cmake --build --preset release
# Any further arguments go to every program (--benchmark_filter=... and so on).
set -u
BUILD=build/release/bench
OUT=${OUT:-$BUILD/results}
mkdir -p "$OUT"
status=0
for b in proc/proc_spawn_bench checksum/patch_checksum_bench e2e/recover_check_bench \
         e2e/payload_stage_bench e2e/upgrade_run_bench; do
    name=$(basename "$b")
    echo "== $name"
    if ! "$BUILD/$b" --benchmark_report_aggregates_only=true "$@" > "$OUT/$name.txt" 2>&1; then
        echo "   failed, see $OUT/$name.txt"
        status=1
    fi
    grep -E '_(median|max|min) ' "$OUT/$name.txt" | sed 's/^/   /'
done
exit $status
