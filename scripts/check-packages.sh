#!/usr/bin/env bash
# Builds the Debian packages of a build tree with CPack (cmake/Packaging.cmake), checks them with
# lintian, unpacks them into a scratch root with dpkg -x (nothing is installed on this machine),
# checks which package holds what, and builds and runs programs against the unpacked files: the
# install-check program through CMake and pkg-config, and the tools. For an armhf tree the
# programs are cross-built and run through qemu-arm explicitly.
#   scripts/check-packages.sh BUILD_DIR
# Ends with "packages: PASSED (...)" or a line saying what failed.
set -euo pipefail
build=${1:?usage: check-packages.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
scratch=$(mktemp -d)
service_pid=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "packages: FAILED ($*)"
    exit 1
}

command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh installs it)"

# CPack packages what the tree holds: bring it up to date first (a no-op after the test command's
# build), so that headers and libraries never come from two different sources.
cmake --build "$build" >/dev/null || fail "building $build"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null 2>"$scratch/cpack.log") || { cat "$scratch/cpack.log"; fail "cpack"; }
mapfile -t debs < <(ls "$build"/packages/*.deb)
arch=$(dpkg-deb -f "${debs[0]}" Architecture)
echo "packages ($arch):"
for deb in "${debs[@]}"; do
    printf '  %-44s %7d bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done

# Errors fail the check; warnings are shown.
lintian --suppress-tags-from-file /dev/null "${debs[@]}" 2>&1 | grep -v 'root privileges' \
    | sed 's/^/  lintian: /' || true
lintian --fail-on error "${debs[@]}" >/dev/null 2>&1 || fail "lintian reports errors"

unpacked=$scratch/root
for deb in "${debs[@]}"; do dpkg -x "$deb" "$unpacked"; done
usr=$unpacked/usr

# Which package holds what; no file in two packages.
holds() {
    local package=$1 path=$2
    dpkg-deb -c "$build/packages/${package}_"*"_$arch.deb" | awk '{print $6}' | grep -qx "./usr/$path" \
        || fail "$package does not hold /usr/$path"
}
holds libvolume-common2 lib/libvolume_common.so.2.0.0
holds libvolume-common2 lib/volume_common/platform/libbinder.so
holds libvolume-common2 share/doc/libvolume-common2/copyright
holds libvolume-common-dev include/volume/IVolumeManager.h
holds libvolume-common-dev include/volume_common/platform/binder/Parcel.h
holds libvolume-common-dev lib/libvolume_common.so
holds libvolume-common-dev lib/cmake/VolumeCommon/VolumeCommonConfig.cmake
holds libvolume-common-dev lib/pkgconfig/volume_common.pc
holds volume-tools bin/volumectl
holds volume-tools share/man/man1/volumectl.1.gz
holds volume-tools share/man/man1/binder-dump.1.gz
if [ "$arch" = amd64 ]; then
    holds volume-tools bin/volumed
    holds volume-tools share/man/man8/volumed.8.gz
    holds volume-tools lib/systemd/system/volumed.service
    holds volume-tools lib/tmpfiles.d/volumed.conf
fi
duplicates=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}'; done | sort | uniq -d)
[ -z "$duplicates" ] || fail "files in more than one package: $duplicates"
for deb in "${debs[@]}"; do
    dpkg-deb -f "$deb" License 2>/dev/null | grep -q . && continue
    dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './usr/share/doc/*/copyright' \
        | grep -qx 'License: Apache-2.0' || fail "$(basename "$deb") does not name its license"
done
grep -qx 'License: Apache-2.0' "$usr/lib/pkgconfig/volume_common.pc" || fail "pkg-config file names no license"

# Programs against the unpacked packages.
if [ "$arch" = armhf ]; then
    sysroot=/usr/arm-linux-gnueabihf
    run() { QEMU_LD_PREFIX=$sysroot qemu-arm "$@"; }
    cxx=arm-linux-gnueabihf-g++
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake")
    pc_env=(PKG_CONFIG_LIBDIR="$usr/lib/pkgconfig")
else
    run() { "$@"; }
    cxx=g++
    toolchain=()
    pc_env=(PKG_CONFIG_PATH="$usr/lib/pkgconfig")
fi
# The package directory is named directly: a cross build finds packages only under the target's
# root otherwise.
cmake -S "$root/tests/install" -B "$scratch/cmake-build" -G Ninja "${toolchain[@]}" \
    -DVolumeCommon_DIR="$usr/lib/cmake/VolumeCommon" >/dev/null || fail "configuring the consumer against the packages"
cmake --build "$scratch/cmake-build" >/dev/null || fail "building the consumer (CMake)"
run "$scratch/cmake-build/install_consumer" || fail "running the consumer (CMake)"
# shellcheck disable=SC2046
$cxx -std=c++17 -o "$scratch/pc_consumer" "$root/tests/install/consumer.cpp" \
    $(env "${pc_env[@]}" pkg-config --cflags --libs volume_common) || fail "building the consumer (pkg-config)"
run "$scratch/pc_consumer" || fail "running the consumer (pkg-config)"

run "$usr/bin/volumectl" --help >/dev/null || fail "volumectl from the package does not start"
export BINDER_SOCKET_DIR=$scratch/registry
if [ -x "$usr/bin/volumed" ]; then
    # The service as its unit runs it: the unit's environment, with the system-wide registry that
    # the tmpfiles.d entry makes (root's, mode 0755) moved into the scratch directory.
    unit=$usr/lib/systemd/system/volumed.service
    tmpfiles=$usr/lib/tmpfiles.d/volumed.conf
    grep -qx 'd /run/binder 0755 root root -' "$tmpfiles" || fail "tmpfiles.d entry is not /run/binder 0755 root"
    grep -qx 'Environment=BINDER_SOCKET_DIR=/run/binder' "$unit" || fail "the unit does not publish in /run/binder"
    if command -v systemd-analyze >/dev/null; then
        sed "s|^ExecStart=/usr/bin/volumed|ExecStart=$usr/bin/volumed|" "$unit" >"$scratch/volumed.service"
        systemd-analyze verify --man=no "$scratch/volumed.service" || fail "systemd-analyze verify of the unit"
    fi
    chmod 0755 "$scratch"
    system_registry=$scratch/run-binder
    install -d -m 0755 "$system_registry"
    mapfile -t unit_env < <(sed -n "s|^Environment=||p" "$unit" | sed "s|/run/binder|$system_registry|")
    printf 'sda1 label=PACKAGED format=vfat\n' >"$scratch/volumes"
    chmod 0644 "$scratch/volumes"
    # volumed's output comes through a FIFO: its start line is waited for (up to 20 s) by reading.
    mkfifo "$scratch/volumed.out"
    env "${unit_env[@]}" "$usr/bin/volumed" --simulate "$scratch/volumes" >"$scratch/volumed.out" 2>&1 &
    service_pid=$!
    exec 3<"$scratch/volumed.out"
    started=no
    while IFS= read -r -t 20 line <&3; do
        [[ "$line" == "volumed: serving"* ]] && { started=yes; break; }
    done
    [ "$started" = yes ] || fail "volumed from the package did not start"
    [ "$(BINDER_SOCKET_DIR=$system_registry "$usr/bin/volumectl" count)" = 1 ] \
        || fail "volumectl from the package cannot read volumed's volumes"
    if [ "$(id -u)" -eq 0 ]; then
        # An unprivileged user reaches root's service through the system-wide registry.
        count=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
            env BINDER_SOCKET_DIR="$system_registry" "$usr/bin/volumectl" count) \
            || fail "an unprivileged volumectl cannot reach root's service in the system registry"
        [ "$count" = 1 ] || fail "an unprivileged volumectl counted $count volumes, not 1"
        echo "an unprivileged client (uid 65534) reached root's volumed through the system registry"
    fi
    zcat "$usr/share/man/man8/volumed.8.gz" | grep -q '^\.TH "volumed" "8"' \
        || fail "volumed.8.gz is not a manual page"
    "$root/scripts/check-snippets.sh" "$usr" || fail "README snippets against the packages"
else
    status=0
    run "$usr/bin/volumectl" count >/dev/null 2>&1 || status=$?
    [ "$status" = 3 ] || fail "volumectl from the package: exit $status without a service, not 3"
fi
echo "packages: PASSED ($arch: ${#debs[@]} packages, lintian without errors, consumer and tools run)"
