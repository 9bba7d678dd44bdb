#!/usr/bin/env bash
# The suites over the kernel's binder driver, in an emulated guest:
#   scripts/test-kernel.sh [--arch amd64|armhf] [BUILD_DIR...]
#   scripts/test-kernel.sh --targets BUILD_DIR
#       amd64 (default): build trees of this machine, default build/release;
#       armhf: 32-bit ARM build trees (the arm preset), default build/arm.
#       The default tree is built when missing.
# Boots Debian's kernel with the binder driver once (scripts/kernel-guest.sh) and runs there,
# for each build tree, against the driver (BINDER_DEVICE), the transport, library and tools
# suites and the service manager's protocol test, each on a binder device of its own with its
# own servicemanager (with several trees, the suites of all of them share the guest's CPUs, one
# for each tree as far as this machine has them, through one queue, longest first); then, where
# the tree has it, the benchmark of one small call over the driver against the socket runtime in
# the same guest. A suite the tree's configuration leaves
# out (not among its ctest tests, as the ARM build leaves out the reference service's suites) is
# reported and skipped; a suite it has but did not build fails. Ends with "KERNEL SUMMARY: PASSED ..." or
# "KERNEL SUMMARY: FAILED ...", and exits 0 only when every suite passed. --targets prints the
# build targets of a configured tree that a guest run needs (its suites here, which bring the
# helper programs and tools they start, the servicemanager and the benchmark), for a tree built
# for the guest alone.
set -uo pipefail
cd "$(dirname "$0")/.."

# The suites that run in the guest: those that talk between processes (SUITE or SUITE:FILTER for
# the part of a suite that is not about the sockets themselves). The socket transport's own
# frame and raw-peer suites (TransportFrameCodecTest, TransportMalformedFrameTest, the rest of
# TransportHostilePeerTest) have no driver part, and the block-device suites need devices the
# guest does not have.
SUITES=(TransportTest TransportDeathTest TransportNestedTest TransportRegistryTest BinderTest
        VolumeManagerStubTest NotifierProcessTest RegistryTest DumpTest ToolsTest
        ServiceHostilePeerTest ServiceKillStormTest ServiceManagerProtocolTest KernelDriverTest
        "TransportHostilePeerTest:*Fork*")
# The kill storm with fewer clients than on the host: on an emulated CPU each
# client process costs more than twenty times as much (about 185 ms against 7 ms). It runs in the
# trees built without sanitizers only: a wave of a hundred sanitized processes at once does not
# fit the guest's memory.
export VOLUME_KILL_STORM_CLIENTS=${VOLUME_KILL_STORM_CLIENTS:-200}
PLAIN_ONLY=(ServiceKillStormTest)
# The suites that run with the guest to itself when suites run side by side: the kill storm's
# wave of client processes starves the other suites past their bounds. The benchmark, which
# measures, runs alone too.
ALONE=(ServiceKillStormTest)
# A binder device for each suite of each build tree and one for its benchmark, fixed by their
# places in SUITES: a device's context manager is let go only lazily, so no device serves a second
# servicemanager.
DEVICES_PER_TREE=$((${#SUITES[@]} + 1))
# The suites that take longest, longest first (from the "at N s" stamps of guest runs: the tools
# and transport suites cost several times the others, and a sanitized tree about twice a plain
# one). The queue hands these out first, the sanitized trees' before the plain trees', so that the
# short suites fill in at the end and the guest's CPUs end close together.
LONG=(ToolsTest TransportTest DumpTest ServiceHostilePeerTest TransportDeathTest RegistryTest)

failed=()
passed=()
skipped=()

# start_manager BIN DEVICE: starts BIN's servicemanager on /dev/binderDEVICE; sets dev and sm.
start_manager() {
    dev=/dev/binder$2
    local log=/tmp/servicemanager.$2.log
    "$1/servicemanager" "$dev" > "$log" 2>&1 &
    sm=$!
    for _ in $(seq 250); do grep -q ready "$log" && return 0; sleep 0.02; done
    echo "servicemanager did not start on $dev:"; cat "$log"
    return 1
}

# True when suite $2 is among the ctest tests of build tree $1's configuration.
in_configuration() {
    grep -qsF "/$2[" "$1/tests/CTestTestfile.cmake"
}

# True when build tree $1 was built with sanitizers.
sanitized() {
    grep -q '^VOLUME_SANITIZE:STRING=.' "$1/CMakeCache.txt" 2>/dev/null
}

# True when SUITES entry $1 runs with the guest to itself.
alone() {
    [[ " ${ALONE[*]} " == *" ${1%%:*} "* ]]
}

# run_suite TREE INDEX: the entry of SUITES at INDEX for build tree TREE, on the tree's device for
# that entry. Prints its report and adds its verdict to passed, failed or skipped.
run_suite() {
    local tree=$1 bin=$1/bin name entry=${SUITES[$2]} filter=()
    local suite=${entry%%:*}
    name=$(basename "$tree")
    [ "$suite" != "$entry" ] && filter=("--gtest_filter=${entry#*:}")
    if sanitized "$tree" && [[ " ${PLAIN_ONLY[*]} " == *" $suite "* ]]; then
        echo "=== $name $suite: left to the trees without sanitizers"
        return
    fi
    if [ ! -x "$bin/$suite" ] && ! in_configuration "$tree" "$suite"; then
        echo "=== $name $suite: not in this configuration"
        skipped+=("$name/$suite")
        return
    fi
    if [ ! -x "$bin/$suite" ]; then
        echo "=== $name $suite: not built"
        failed+=("$name/$suite(missing)")
        return
    fi
    start_manager "$bin" $((tree_device + $2)) || { failed+=("$name/$suite(servicemanager)"); return; }
    echo "=== $name $suite (on $dev, at ${SECONDS} s)"
    local out=/tmp/$tree_device-$name-$suite.log
    # Sanitizer findings fail the suite, as under ctest.
    BINDER_DEVICE=$dev UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ASAN_OPTIONS=detect_leaks=1 timeout 600 "$bin/$suite" "${filter[@]}" > "$out" 2>&1
    local rc=$?
    kill "$sm"; wait "$sm" 2>/dev/null
    grep -E '^\[  (PASSED|FAILED|  SKIPPED) *\]|^\[==========\] [0-9]+ tests' "$out" |
        grep -v ', listed below' | sed 's/^/    /'
    if [ $rc -eq 0 ]; then
        passed+=("$name/$suite:$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$out" | tail -1)")
    else
        # The suite's own report of what failed, without the lines of the tests that passed.
        grep -v -E '^\[ RUN      \]|^\[       OK \]' "$out" | head -80 | sed 's/^/    /'
        failed+=("$name/$suite(rc=$rc)")
    fi
}

# run_bench TREE: where the tree has it, the benchmark, on the tree's last device.
run_bench() {
    local bin=$1/bin
    if [ -x "$bin/DriverVsSocketBench" ] && start_manager "$bin" $((tree_device + ${#SUITES[@]})); then
        echo "=== $(basename "$1"): one small call over the driver against sockets, in this guest"
        BINDER_DEVICE=$dev timeout 300 "$bin/DriverVsSocketBench" 2>&1 | tail -3
        kill "$sm"; wait "$sm" 2>/dev/null
    fi
}

# queue_order TREE...: the jobs that may share the guest, as TREE_INDEX.SUITE_INDEX, in the order
# the workers take them: the suites of LONG in its order, each for the sanitized trees before
# the plain ones, then the other suites the same way.
queue_order() {
    local trees=("$@") order=() kinds=() rank want t s
    for t in "${!trees[@]}"; do
        kinds[t]=plain
        if sanitized "${trees[$t]}"; then kinds[t]=sanitized; fi
    done
    for rank in "${LONG[@]}" ""; do
        for want in sanitized plain; do
            for t in "${!trees[@]}"; do
                [ "${kinds[$t]}" = $want ] || continue
                for s in "${!SUITES[@]}"; do
                    local suite=${SUITES[$s]%%:*}
                    alone "${SUITES[$s]}" && continue
                    if [ -n "$rank" ]; then
                        [ "$suite" = "$rank" ] || continue
                    else
                        [[ " ${LONG[*]} " == *" $suite "* ]] && continue
                    fi
                    order+=("$t.$s")
                done
            done
        done
    done
    echo "${order[@]}"
}

# worker RESULTS JOB... (trees in the array trees): takes the first job of the list no other worker
# has claimed, until none is left; claiming is the mkdir of RESULTS/JOB.claim, which exactly one
# worker wins (the guests have no flock in common: the ARM guest's userland is busybox). Each job
# leaves its report in RESULTS/JOB.out and, once it ended, its verdict in RESULTS/JOB.list.
worker() {
    local results=$1 job
    shift
    for job in "$@"; do
        mkdir "$results/$job.claim" 2>/dev/null || continue
        (
            passed=() failed=() skipped=()
            tree_device=$((${job%.*} * DEVICES_PER_TREE))
            run_suite "${trees[${job%.*}]}" "${job#*.}"
            {
                for item in "${passed[@]}"; do echo "passed $item"; done
                for item in "${failed[@]}"; do echo "failed $item"; done
                for item in "${skipped[@]}"; do echo "skipped $item"; done
            } >"$results/$job.tmp" && mv "$results/$job.tmp" "$results/$job.list"
        ) >"$results/$job.out" 2>&1
    done
}

if [ "${1:-}" = --targets ]; then
    tree=${2:?usage: $0 --targets BUILD_DIR}
    targets=(servicemanager)
    for entry in "${SUITES[@]}"; do
        in_configuration "$tree" "${entry%%:*}" && targets+=("${entry%%:*}")
    done
    grep -qs '^VOLUME_BUILD_BENCH:BOOL=ON' "$tree/CMakeCache.txt" && targets+=(DriverVsSocketBench)
    echo "${targets[*]}"
    exit 0
fi

if [ "${1:-}" = --in-guest ]; then
    arch=$2
    shift 2
    trees=("$@")
    workers=$(nproc)
    [ "$workers" -gt ${#trees[@]} ] && workers=${#trees[@]}
    if [ "$workers" -gt 1 ]; then
        # The suites of all trees share the guest's CPUs: a worker for each CPU (as many as there
        # are trees) takes the next job from one queue. The report is printed when all are done,
        # tree by tree in the order of SUITES; after each tree's shared suites come its suites of
        # ALONE and its benchmark, with the guest to themselves.
        results=$(mktemp -d)
        read -ra queue <<<"$(queue_order "${trees[@]}")"
        for _ in $(seq "$workers"); do worker "$results" "${queue[@]}" & done
        wait
        for t in "${!trees[@]}"; do
            tree_device=$((t * DEVICES_PER_TREE))
            for s in "${!SUITES[@]}"; do
                if alone "${SUITES[$s]}"; then continue; fi
                cat "$results/$t.$s.out" 2>/dev/null
                if [ ! -f "$results/$t.$s.list" ]; then
                    failed+=("$(basename "${trees[$t]}")/${SUITES[$s]%%:*}(no report)")
                    continue
                fi
                while read -r kind item; do
                    case $kind in
                        passed) passed+=("$item") ;;
                        failed) failed+=("$item") ;;
                        skipped) skipped+=("$item") ;;
                    esac
                done <"$results/$t.$s.list"
            done
            for s in "${!SUITES[@]}"; do
                if alone "${SUITES[$s]}"; then run_suite "${trees[$t]}" "$s"; fi
            done
            run_bench "${trees[$t]}"
        done
    else
        for t in "${!trees[@]}"; do
            tree_device=$((t * DEVICES_PER_TREE))
            for s in "${!SUITES[@]}"; do run_suite "${trees[$t]}" "$s"; done
            run_bench "${trees[$t]}"
        done
    fi
    echo "passed (tests): ${passed[*]}"
    [ ${#skipped[@]} -gt 0 ] && echo "not in the configuration: ${skipped[*]}"
    [ ${#passed[@]} -eq 0 ] && failed+=("(no suite ran)")
    if [ ${#failed[@]} -eq 0 ]; then
        echo "KERNEL SUMMARY: PASSED (${#passed[@]} suites over the binder driver, $arch)"
        exit 0
    fi
    echo "KERNEL SUMMARY: FAILED ($arch): ${failed[*]}"
    exit 1
fi

arch=amd64
if [ "${1:-}" = --arch ]; then
    arch=${2:-}
    shift 2 || true
fi
case $arch in
    amd64) preset=release ;;
    armhf) preset=arm ;;
    *) echo "usage: $0 [--arch amd64|armhf] [BUILD_DIR...]"; exit 2 ;;
esac
trees=("$@")
[ ${#trees[@]} -eq 0 ] && trees=("build/$preset")
scripts/install-deps.sh kernel || { echo "KERNEL SUMMARY: FAILED (dependencies)"; exit 1; }
if [ "$arch" = amd64 ] && ! apt-cache depends linux-image-amd64 >/dev/null 2>&1; then
    apt-get update -qq || true
fi
if [ "${trees[*]}" = "build/$preset" ] && [ ! -x "build/$preset/bin/servicemanager" ]; then
    cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" ||
        { echo "KERNEL SUMMARY: FAILED (build)"; exit 1; }
fi
absolute=()
for tree in "${trees[@]}"; do absolute+=("$(readlink -f "$tree")"); done
# A guest CPU for each tree, as far as this machine has CPUs for them (each is a host thread).
cpus=$(nproc)
[ "$cpus" -gt ${#trees[@]} ] && cpus=${#trees[@]}
KG_CPUS=$cpus KG_DEVICES=$((DEVICES_PER_TREE * ${#trees[@]})) \
    scripts/kernel-guest.sh --arch "$arch" "$0" --in-guest "$arch" "${absolute[@]}"
rc=$?
[ $rc -eq 125 ] && echo "KERNEL SUMMARY: FAILED (the guest did not run)"
exit $rc
