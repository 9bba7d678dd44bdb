#!/usr/bin/env bash
# The ABI check: compares the public ABI of BUILD_DIR's libvolume_common.so.2 with the committed
# baseline for its architecture (abi/libvolume_common.<arch>.abi, arch x86_64 or armhf) and fails on
# any change that could break a program built against the baseline: a removed or changed symbol, a
# changed class size or field, a changed vtable. Added functions pass. It also fails when the
# library exports anything outside namespace volume.
#   scripts/check-abi.sh BUILD_DIR            check (part of the test command for build/release)
#   scripts/check-abi.sh --update BUILD_DIR   rewrite the baseline from BUILD_DIR, for an intended
#                                             change; commit the new baseline with that change
# The ABI is read with libabigail's abidw from the library's debug information, restricted to the
# types of the public headers (include/volume); the build must carry debug information (release
# and arm do). Ends with one line "ABI CHECK: PASSED ..." or "ABI CHECK: FAILED ...".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "ABI CHECK: FAILED ($*)"
    exit 1
}

update=no
if [ "${1:-}" = --update ]; then
    update=yes
    shift
fi
[ $# -eq 1 ] || fail "usage: scripts/check-abi.sh [--update] BUILD_DIR"
library="$1/lib/libvolume_common.so.2"
[ -f "$library" ] || fail "no $library"
for tool in abidw abidiff readelf c++filt; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

case "$(readelf -h "$library" | sed -n 's/^ *Machine: *//p')" in
    *X86-64*) arch=x86_64 ;;
    ARM) arch=armhf ;;
    *) fail "no baseline for the architecture of $library" ;;
esac
baseline="$root/abi/libvolume_common.$arch.abi"

# Only namespace volume leaves the library (cmake/volume_common.map).
foreign=$(readelf --dyn-syms -W "$library" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && NF >= 8 {print $8}' \
    | sed 's/@.*//' | c++filt | grep -v -E \
    '^((typeinfo|typeinfo name|vtable|VTT) for |(non-)?virtual thunk to |construction vtable for .*-in-)?volume::' \
    | grep -v -E '^(_init|_fini)$')
if [ -n "$foreign" ]; then
    echo "exported outside namespace volume:"
    while read -r name; do echo "  $name"; done <<<"$foreign"
    fail "exports outside namespace volume"
fi

# The ABI as abidw writes it, without what differs from one checkout or build to the next:
# locations, the compilation directory, the paths of the library and of its sources, and the order
# of the declarations within each source's part (abidw orders them by the paths of the headers,
# so a checkout whose path sorts before /usr would give another order than one after it). The
# order means nothing to abidiff; sorting it keeps the baseline the same bytes from any checkout.
dump_abi() {
    abidw --headers-dir "$root/include/volume" --drop-private-types --drop-undefined-syms \
        --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --type-id-style hash \
        --out-file "$2.raw" "$1" || return 1
    sed -E "s|(<abi-instr [^>]*path=')[^']*/src/|\1src/|" "$2.raw" | sort_declarations >"$2" \
        && rm -f "$2.raw"
}

# Sorts the top-level declarations of each <abi-instr> (the lines indented by four spaces, each
# with the lines nested in it); everything else keeps its place. Each unit becomes one line
# "group<TAB>text" (its lines joined with \001), sorted by group and then by text.
sort_declarations() {
    awk 'BEGIN { group = 0; inside = 0; block = "" }
        function emit(g, text) { printf "%d\t%s\n", g, text }
        /^  <abi-instr .*[^\/]>$/ { group += 2; emit(group, $0); inside = 1; group++; next }
        /^  <\/abi-instr>/ { group++; emit(group, $0); inside = 0; next }
        !inside { group += 2; emit(group, $0); next }
        block != "" {
            block = block "\001" $0
            if ($0 ~ /^    <\//) { emit(group, block); block = "" }
            next
        }
        /^    <.*\/>$/ || /^    <\// { emit(group, $0); next }
        /^    </ { block = $0; next }
        { emit(group, $0) }' |
        LC_ALL=C sort -s -t "$(printf '\t')" -k1,1n -k2 | cut -f2- | tr '\001' '\n'
}

if [ $update = yes ]; then
    mkdir -p "$root/abi"
    dump_abi "$library" "$baseline" || fail "abidw could not read $library"
    echo "ABI CHECK: PASSED (baseline ${baseline#"$root"/} rewritten from $library)"
    exit 0
fi

[ -f "$baseline" ] || fail "no baseline ${baseline#"$root"/}; write it with --update"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dump_abi "$library" "$scratch/current.abi" || fail "abidw could not read $library"
# abidiff's status is a bit set: 1 error, 2 usage error, 4 a change that may break programs, 8 a
# change that does. Added symbols are left out of the comparison (--no-added-syms): adding is
# compatible.
abidiff --no-added-syms "$baseline" "$scratch/current.abi" >"$scratch/report"
status=$?
if [ $status -ne 0 ]; then
    cat "$scratch/report"
    [ $((status & 3)) -ne 0 ] && fail "abidiff could not compare (status $status)"
    fail "abidiff status $status: the ABI differs from ${baseline#"$root"/}; for an intended change: \
scripts/check-abi.sh --update $1 (an incompatible one needs a new major version, see README)"
fi
echo "ABI CHECK: PASSED ($arch, ${baseline#"$root"/})"
