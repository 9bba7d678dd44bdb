#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, then builds and runs a small program against the
# installed package twice: once found through CMake's find_package, once through pkg-config; then
# builds and runs the README's code against it (scripts/check-snippets.sh).
#   scripts/check-install.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check-install.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed into a scratch prefix:"
(cd "$prefix" && find . -name '*.so*' -o -name '*.pc' -o -name 'VolumeCommonConfig.cmake' | sort | sed 's/^/  /')

for page in man1/volumectl.1.gz man1/binder-dump.1.gz man8/volumed.8.gz; do
    [ -f "$prefix/share/man/$page" ] || { echo "manual page share/man/$page is not installed"; exit 1; }
done
grep -qx 'License: Apache-2.0' "$prefix/lib/pkgconfig/volume_common.pc" \
    || { echo "the pkg-config file names no license"; exit 1; }

soname=$(readelf -d "$prefix"/lib/libvolume_common.so.2.* | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libvolume_common.so.2" ] || { echo "unexpected SONAME: $soname"; exit 1; }
echo "SONAME: $soname"

cmake -S "$root/tests/install" -B "$scratch/cmake-build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
"$scratch/cmake-build/install_consumer"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
g++ -std=c++17 -o "$scratch/pc_consumer" "$root/tests/install/consumer.cpp" \
    $(pkg-config --cflags --libs volume_common)
"$scratch/pc_consumer"
"$root/scripts/check-snippets.sh" "$prefix"
echo "install check: PASSED"
