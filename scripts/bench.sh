#!/usr/bin/env bash
# Runs the process benchmarks (release build) and prints one table: every goal with the measured
# ratio to the raw baseline that ran in the same binary, interleaved with it.
#   scripts/bench.sh                 unpinned, on every core of the machine
#   scripts/bench.sh --cores 0,1     pinned with taskset to the given cores (children inherit it);
#                                    with two or more, each measured pair is split the same way
#                                    for binder and raw: caller on the first, answerer on the second
#                                    (BENCH_SPLIT_CORES=1, see bench/support/BenchSupport.h)
# Each program also prints its own absolute figures; the full output is kept in
# build/release/bench.log. Takes a few minutes.
set -uo pipefail
cd "$(dirname "$0")/.."

pin=()
label="unpinned, $(nproc) cores"
if [ "${1:-}" = "--cores" ] && [ -n "${2:-}" ]; then
    pin=(env BENCH_SPLIT_CORES=1 taskset -c "$2")
    label="pinned to cores $2"
fi

cmake --preset release >/dev/null || exit 1
cmake --build --preset release --target ManagerCallBench ThroughputBench FanOutProcessBench \
    StartupBench >/dev/null || { echo "bench: build failed"; exit 1; }

log=build/release/bench.log
: >"$log"
failed=()
for bench in ManagerCallBench ThroughputBench FanOutProcessBench StartupBench; do
    echo "running $bench ($label)" >&2
    if ! "${pin[@]}" "build/release/bin/$bench" --benchmark_counters_tabular=true >>"$log" 2>&1; then
        failed+=("$bench")
    fi
done

echo
echo "Benchmarks, $label, $(date -u +%Y-%m-%dT%H:%MZ), commit $(git rev-parse --short HEAD)"
echo
echo "| measure | goal | measured (ratio to raw) | met |"
echo "|---|---|---|---|"
grep '^ROW|' "$log" | awk -F'|' '{ printf "| %s | %s | %s | %s |\n", $2, $3, $4, $5 }'
echo
grep -E '^(getVolume|calls/s|fan-out|new process)' "$log"
if [ ${#failed[@]} -gt 0 ]; then
    echo "bench: FAILED: ${failed[*]} (see $log)"
    exit 1
fi
