#!/usr/bin/env bash
# The suites over the kernel's binder driver, in an emulated guest:
#   scripts/test-kernel.sh [BUILD_DIR]     (default build/release; built when missing)
# Boots Debian's kernel with the binder driver (scripts/kernel-guest.sh) and runs there, against
# the driver (BINDER_DEVICE), the transport, library and tools suites and the service manager's
# protocol test, each on a binder device of its own with its own servicemanager; then the
# transport benchmark over the driver and over sockets in the same guest. Ends with
# "KERNEL SUMMARY: PASSED ..." or "KERNEL SUMMARY: FAILED ...", and exits 0 only when every
# suite passed.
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

in_guest() {
    local bin=$1/bin
    local failed=() passed=() device=0
    for entry in "${SUITES[@]}"; do
        local suite=${entry%%:*} filter=()
        [ "$suite" != "$entry" ] && filter=("--gtest_filter=${entry#*:}")
        [ -x "$bin/$suite" ] || { echo "=== $suite: not built"; failed+=("$suite(missing)"); continue; }
        local dev=/dev/binder$device
        device=$((device + 1))
        "$bin/servicemanager" "$dev" > /tmp/servicemanager.$device.log 2>&1 &
        local sm=$!
        for _ in $(seq 200); do grep -q ready /tmp/servicemanager.$device.log && break; sleep 0.02; done
        echo "=== $suite (on $dev)"
        local out=/tmp/$suite.log
        BINDER_DEVICE=$dev timeout 600 "$bin/$suite" "${filter[@]}" > "$out" 2>&1
        local rc=$?
        kill "$sm"; wait "$sm" 2>/dev/null
        grep -E '^\[  (PASSED|FAILED|  SKIPPED) *\]|^\[==========\] [0-9]+ tests' "$out" | grep -v ', listed below' | sed 's/^/    /'
        if [ $rc -eq 0 ]; then
            passed+=("$suite:$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$out" | tail -1)")
        else
            grep -E '^\[  FAILED  \]|Failure|rror' "$out" | head -30 | sed 's/^/    /'
            failed+=("$suite(rc=$rc)")
        fi
    done
    if [ -x "$bin/DriverVsSocketBench" ]; then
        echo "=== one small call over the driver against sockets, in this guest"
        local dev=/dev/binder$device
        "$bin/servicemanager" "$dev" > /dev/null 2>&1 &
        local sm=$!
        BINDER_DEVICE=$dev timeout 300 "$bin/DriverVsSocketBench" 2>&1 | tail -3
        kill "$sm"; wait "$sm" 2>/dev/null
    fi
    echo "passed suites (tests): ${passed[*]}"
    if [ ${#failed[@]} -eq 0 ]; then
        echo "KERNEL SUMMARY: PASSED (${#passed[@]} suites over the binder driver)"
        return 0
    fi
    echo "KERNEL SUMMARY: FAILED: ${failed[*]}"
    return 1
}

if [ "${1:-}" = --in-guest ]; then
    in_guest "$2"
    exit $?
fi

build=${1:-build/release}
scripts/install-deps.sh kernel || { echo "KERNEL SUMMARY: FAILED (dependencies)"; exit 1; }
if ! apt-cache depends linux-image-amd64 >/dev/null 2>&1; then
    apt-get update -qq || true
fi
if [ ! -x "$build/bin/servicemanager" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release ||
        { echo "KERNEL SUMMARY: FAILED (build)"; exit 1; }
fi
scripts/kernel-guest.sh "$0" --in-guest "$(readlink -f "$build")"
rc=$?
[ $rc -eq 125 ] && echo "KERNEL SUMMARY: FAILED (the guest did not run)"
exit $rc
