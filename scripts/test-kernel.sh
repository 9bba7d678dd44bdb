#!/usr/bin/env bash
# The suites over the kernel's binder driver, in an emulated guest:
#   scripts/test-kernel.sh [BUILD_DIR...]     (default build/release; built when missing)
# Boots Debian's kernel with the binder driver once (scripts/kernel-guest.sh) and runs there,
# for each build tree, against the driver (BINDER_DEVICE), the transport, library and tools
# suites and the service manager's protocol test, each on a binder device of its own with its
# own servicemanager; then, where the tree has it, the benchmark of one small call over the
# driver against the socket runtime in the same guest. Ends with "KERNEL SUMMARY: PASSED ..." or
# "KERNEL SUMMARY: FAILED ...", and exits 0 only when every suite passed.
set -uo pipefail
cd "$(dirname "$0")/.."

# The suites that run in the guest: those that talk between processes (SUITE or SUITE:FILTER for
# the part of a suite that is not about the sockets themselves). The socket transport's own
# frame and raw-peer suites (TransportFrameCodecTest, TransportMalformedFrameTest, the rest of
# TransportHostilePeerTest) have no driver part, and the block-device suites need devices the
# guest does not have.
SUITES=(TransportTest TransportDeathTest TransportNestedTest TransportRegistryTest BinderTest
        VolumeManagerStubTest NotifierProcessTest RegistryTest DumpTest ToolsTest
        ServiceManagerProtocolTest "TransportHostilePeerTest:*Fork*")
DEVICES=32  # one per suite and build tree: a device's context manager is let go only lazily

device=0
failed=()
passed=()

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

run_tree() {
    local tree=$1 bin=$1/bin name
    name=$(basename "$tree")
    for entry in "${SUITES[@]}"; do
        local suite=${entry%%:*} filter=()
        [ "$suite" != "$entry" ] && filter=("--gtest_filter=${entry#*:}")
        if [ ! -x "$bin/$suite" ]; then
            echo "=== $name $suite: not built"
            failed+=("$name/$suite(missing)")
            continue
        fi
        start_manager "$bin" || { failed+=("$name/$suite(servicemanager)"); continue; }
        echo "=== $name $suite (on $dev)"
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
            grep -E '^\[  FAILED  \]|Failure|ERROR|WARNING: ThreadSanitizer' "$out" | head -30 |
                sed 's/^/    /'
            failed+=("$name/$suite(rc=$rc)")
        fi
    done
    if [ -x "$bin/DriverVsSocketBench" ] && start_manager "$bin"; then
        echo "=== $name: one small call over the driver against sockets, in this guest"
        BINDER_DEVICE=$dev timeout 300 "$bin/DriverVsSocketBench" 2>&1 | tail -3
        kill "$sm"; wait "$sm" 2>/dev/null
    fi
}

if [ "${1:-}" = --in-guest ]; then
    shift
    for tree in "$@"; do run_tree "$tree"; done
    echo "passed (tests): ${passed[*]}"
    if [ ${#failed[@]} -eq 0 ]; then
        echo "KERNEL SUMMARY: PASSED (${#passed[@]} suites over the binder driver)"
        exit 0
    fi
    echo "KERNEL SUMMARY: FAILED: ${failed[*]}"
    exit 1
fi

trees=("$@")
[ ${#trees[@]} -eq 0 ] && trees=(build/release)
scripts/install-deps.sh kernel || { echo "KERNEL SUMMARY: FAILED (dependencies)"; exit 1; }
if ! apt-cache depends linux-image-amd64 >/dev/null 2>&1; then
    apt-get update -qq || true
fi
if [ "${trees[*]}" = build/release ] && [ ! -x build/release/bin/servicemanager ]; then
    cmake --preset release >/dev/null && cmake --build --preset release ||
        { echo "KERNEL SUMMARY: FAILED (build)"; exit 1; }
fi
absolute=()
for tree in "${trees[@]}"; do absolute+=("$(readlink -f "$tree")"); done
KG_DEVICES=$DEVICES scripts/kernel-guest.sh "$0" --in-guest "${absolute[@]}"
rc=$?
[ $rc -eq 125 ] && echo "KERNEL SUMMARY: FAILED (the guest did not run)"
exit $rc
