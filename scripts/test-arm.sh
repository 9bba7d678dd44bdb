#!/usr/bin/env bash
# The 32-bit ARM check: cross-builds the `arm` preset (arm-linux-gnueabihf, glibc) and runs every
# suite under qemu-user; part of the test command. As root on a Debian machine it installs the
# cross packages when missing. For the length of the run it registers qemu-arm with binfmt_misc
# (mounting binfmt_misc if needed) and takes both away again at exit; an entry that was there
# before is left as it was.
#   scripts/test-arm.sh [CTEST-ARGUMENTS...]    (for example -R Parcel)
# Ends with one line "ARM SUMMARY: PASSED ..." or "ARM SUMMARY: FAILED ...".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

sysroot=/usr/arm-linux-gnueabihf
binfmt=/proc/sys/fs/binfmt_misc
build=build/arm

fail() {
    echo "ARM SUMMARY: FAILED ($*)"
    exit 1
}

install_packages() {
    local needed=()
    command -v arm-linux-gnueabihf-g++ >/dev/null || needed+=(g++-arm-linux-gnueabihf)
    command -v qemu-arm >/dev/null || needed+=(qemu-user)
    [ -f /usr/lib/binfmt.d/qemu-arm.conf ] || needed+=(qemu-user-binfmt)
    [ ${#needed[@]} -eq 0 ] && return 0
    echo "=== installing ${needed[*]}"
    [ "$(id -u)" -eq 0 ] || fail "installing ${needed[*]} needs root"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}" \
        || fail "installing ${needed[*]}"
}

# Multi-process tests spawn ARM helper programs and thread-safe death tests re-execute the test
# program; the kernel runs those through qemu only with a binfmt_misc entry. Debian's package
# ships the entry but no init system loads it on these machines.
mounted_here=no
registered_here=no
unregister_binfmt() {
    if [ "$registered_here" = yes ] && [ -e "$binfmt/qemu-arm" ]; then
        echo -1 >"$binfmt/qemu-arm" || echo "test-arm.sh: could not remove $binfmt/qemu-arm" >&2
    fi
    if [ "$mounted_here" = yes ]; then
        umount "$binfmt" || echo "test-arm.sh: could not unmount $binfmt" >&2
    fi
}
register_binfmt() {
    trap unregister_binfmt EXIT
    if [ ! -e "$binfmt/register" ]; then
        [ "$(id -u)" -eq 0 ] || fail "mounting $binfmt needs root"
        mount -t binfmt_misc binfmt_misc "$binfmt" || fail "mounting $binfmt"
        mounted_here=yes
    fi
    if [ ! -e "$binfmt/qemu-arm" ]; then
        cat /usr/lib/binfmt.d/qemu-arm.conf >"$binfmt/register" || fail "registering qemu-arm"
        registered_here=yes
    fi
    grep -qx enabled "$binfmt/status" && grep -qx enabled "$binfmt/qemu-arm" \
        || fail "binfmt_misc entry qemu-arm is not enabled"
}

install_packages
register_binfmt

echo "=== arm: configure and build"
configure_log=$(cmake --preset arm 2>&1) || { echo "$configure_log"; fail "configure"; }
# The build leaves volumed out on purpose; configuring must say nothing alarming about it.
if grep -q "CMake Warning" <<<"$configure_log"; then
    echo "$configure_log"
    fail "configure warns"
fi
cmake --build --preset arm || fail "build"
readelf_class=$(arm-linux-gnueabihf-readelf -h "$build/lib/libvolume_common.so.2" \
    | sed -n 's/^ *Class: *//p')
readelf_machine=$(arm-linux-gnueabihf-readelf -h "$build/lib/libvolume_common.so.2" \
    | sed -n 's/^ *Machine: *//p')
echo "libvolume_common.so.2: $readelf_class, $readelf_machine"
[ "$readelf_class" = ELF32 ] || fail "the library is not a 32-bit object"

# An ARM program started directly, as a test starts a helper: this goes through binfmt_misc.
QEMU_LD_PREFIX=$sysroot "$build/bin/ParcelTest" --gtest_list_tests >/dev/null \
    || fail "an ARM program does not start by exec (binfmt_misc)"

echo "=== arm: tests under qemu"
# qemu writes a core file of the emulated program for every death test that aborts unless core
# files are off.
ulimit -c 0
log=$build/ctest-arm.log
ctest --preset arm "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

counts=$(sed -n 's/.* tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log")
read -r failed total <<<"${counts:-? ?}"
if [ "$status" -eq 0 ] && [ "$failed" = 0 ]; then
    echo "ARM SUMMARY: PASSED ($total tests under qemu-arm)"
    exit 0
fi
echo "ARM SUMMARY: FAILED: $failed of $total tests under qemu-arm (log: $log)"
exit 1
