#!/usr/bin/env bash
# The suites over the kernel's binder driver, in an emulated guest:
#   scripts/test-kernel.sh [--arch amd64|armhf] [BUILD_DIR...]
#   scripts/test-kernel.sh --targets BUILD_DIR
#       amd64 (default): build trees of this machine, default build/release;
#       armhf: 32-bit ARM build trees (the arm preset), default build/arm.
#       The default tree is built when missing.
# Boots Debian's kernel with the binder driver once (scripts/kernel-guest.sh) and runs there,
# for each build tree (side by side, on a guest CPU each, when this machine has a CPU for each
# tree), against the driver (BINDER_DEVICE), the transport, library and tools
# suites and the service manager's protocol test, each on a binder device of its own with its
# own servicemanager; then, where the tree has it, the benchmark of one small call over the
# driver against the socket runtime in the same guest. A suite the tree's configuration leaves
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
# The suites that run with the guest to itself when trees run side by side: the kill storm's wave
# of client processes starves the other tree's suites past their bounds. The benchmark, which
# measures, runs alone too.
ALONE=(ServiceKillStormTest)
# A binder device for each suite of each build tree: a device's context manager is let go only
# lazily.
DEVICES_PER_TREE=16

device=0
failed=()
passed=()
skipped=()

# Starts a servicemanager on the next device; sets dev and sm.
start_manager() {
    dev=/dev/binder$device
    device=$((device + 1))
    local log=/tmp/servicemanager.$device.log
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

# run_tree TREE [all|shared|alone]: the suites and the benchmark; those that may share the guest
# with another tree; or those of ALONE and the benchmark.
run_tree() {
    local tree=$1 bin=$1/bin name part=${2:-all}
    name=$(basename "$tree")
    local sanitized=false
    grep -q '^VOLUME_SANITIZE:STRING=.' "$tree/CMakeCache.txt" 2>/dev/null && sanitized=true
    for entry in "${SUITES[@]}"; do
        local suite=${entry%%:*} filter=()
        [ "$suite" != "$entry" ] && filter=("--gtest_filter=${entry#*:}")
        local alone=false
        [[ " ${ALONE[*]} " == *" $suite "* ]] && alone=true
        [ "$part" = shared ] && $alone && continue
        [ "$part" = alone ] && ! $alone && continue
        if $sanitized && [[ " ${PLAIN_ONLY[*]} " == *" $suite "* ]]; then
            echo "=== $name $suite: left to the trees without sanitizers"
            continue
        fi
        if [ ! -x "$bin/$suite" ] && ! in_configuration "$tree" "$suite"; then
            echo "=== $name $suite: not in this configuration"
            skipped+=("$name/$suite")
            continue
        fi
        if [ ! -x "$bin/$suite" ]; then
            echo "=== $name $suite: not built"
            failed+=("$name/$suite(missing)")
            continue
        fi
        start_manager "$bin" || { failed+=("$name/$suite(servicemanager)"); continue; }
        echo "=== $name $suite (on $dev, at ${SECONDS} s)"
        local out=/tmp/$name-$suite.log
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
    done
    if [ "$part" != shared ] && [ -x "$bin/DriverVsSocketBench" ] && start_manager "$bin"; then
        echo "=== $name: one small call over the driver against sockets, in this guest"
        BINDER_DEVICE=$dev timeout 300 "$bin/DriverVsSocketBench" 2>&1 | tail -3
        kill "$sm"; wait "$sm" 2>/dev/null
    fi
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
    if [ $# -gt 1 ] && [ "$(nproc)" -ge $# ]; then
        # A CPU for each tree: the trees run side by side, each on binder devices of its own, and
        # each tree's report is printed whole when all are done; then the suites of ALONE, one
        # tree after another.
        results=$(mktemp -d)
        index=0
        for tree in "$@"; do
            (
                device=$((index * DEVICES_PER_TREE))
                run_tree "$tree" shared
                {
                    echo "device $device"
                    for item in "${passed[@]}"; do echo "passed $item"; done
                    for item in "${failed[@]}"; do echo "failed $item"; done
                    for item in "${skipped[@]}"; do echo "skipped $item"; done
                } >"$results/$index.list"
            ) >"$results/$index.out" 2>&1 &
            index=$((index + 1))
        done
        wait
        index=0
        for tree in "$@"; do
            cat "$results/$index.out"
            if [ -f "$results/$index.list" ]; then
                while read -r kind item; do
                    case $kind in
                        device) device=$item ;;
                        passed) passed+=("$item") ;;
                        failed) failed+=("$item") ;;
                        skipped) skipped+=("$item") ;;
                    esac
                done <"$results/$index.list"
                run_tree "$tree" alone
            else
                failed+=("$(basename "$tree")(no report)")
            fi
            index=$((index + 1))
        done
    else
        for tree in "$@"; do run_tree "$tree"; done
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
