#!/usr/bin/env bash
# Builds the README's code against an installed package, so that the README cannot drift from the
# library: every ```cpp block after a line "<!-- snippet: FILE -->" is written to FILE, compiled
# with the flags of the package's pkg-config file (warnings as errors), and the two programs are
# run: the client against the service, in a private service registry.
#   scripts/check-snippets.sh PREFIX    (where the package is installed: PREFIX/lib/pkgconfig)
set -euo pipefail
prefix=${1:?usage: check-snippets.sh PREFIX}
root=$(cd "$(dirname "$0")/.." && pwd)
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

awk -v dir="$scratch" '
    /^<!-- snippet: [A-Za-z0-9_.-]+ -->$/ { file = dir "/" $3; next }
    file != "" && /^```cpp$/ { copying = 1; next }
    copying && /^```$/ { copying = 0; close(file); file = ""; next }
    copying { print > file }
' "$root/README.md"

snippets=$(cd "$scratch" && ls ./*.cpp 2>/dev/null | sed 's|^\./||' || true)
for expected in volume_service.cpp volume_client.cpp; do
    [[ " $(echo $snippets) " == *" $expected "* ]] || { echo "README has no snippet $expected"; exit 1; }
done
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs volume_common)
for snippet in $snippets; do
    # shellcheck disable=SC2086
    g++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/${snippet%.cpp}" "$scratch/$snippet" $flags \
        || { echo "README snippet $snippet does not build"; exit 1; }
    echo "built README snippet $snippet"
done

export BINDER_SOCKET_DIR=$scratch/registry
"$scratch/volume_service" &
service_pid=$!
# getService waits (bounded, about 5 s) for the name to be published.
output=$(timeout 30 "$scratch/volume_client")
[ "$output" = "1 volumes" ] || { echo "README client printed \"$output\", not \"1 volumes\""; exit 1; }
echo "README snippets: the client got \"$output\" from the service"
