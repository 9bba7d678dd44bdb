#!/usr/bin/env bash
# Each tool's --help and its manual page (doc/man/*.scd) list the same options and exit statuses,
# and volumectl's the same commands.
#   tests/ManualsTest.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=${1:?usage: ManualsTest.sh SOURCE_DIR BUILD_DIR}
build_dir=${2:?usage: ManualsTest.sh SOURCE_DIR BUILD_DIR}
failures=0

# The lines of one section ("# OPTIONS") of a scdoc page.
section() {
    awk -v want="# $2" '/^# / { inside = ($0 == want); next } inside' "$1"
}
sorted_unique() { tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' '; }

# Options: -x and --word tokens of the help text; of the manual, those in bold at the start of an
# OPTIONS entry.
help_options() { grep -oE '(^|[ [])(-[a-z]|--[a-z][a-z-]*)' | tr -d ' [' | sorted_unique; }
manual_options() {
    section "$1" OPTIONS | grep -E '^\*-' | grep -oE '\*(-[a-z]|--[a-z][a-z-]*)\*' | tr -d '*' | sorted_unique
}
# Exit statuses: the numbers of the help's "exit status:" paragraph; the manual's EXIT STATUS entries.
help_statuses() {
    awk 'tolower($0) ~ /^exit status:/ { inside = 1 } inside && /^$/ { inside = 0 } inside' \
        | grep -oE '(^|[:;] )[0-9]+ ' | grep -oE '[0-9]+' | sorted_unique
}
manual_statuses() { section "$1" "EXIT STATUS" | grep -oE '^\*[0-9]+\*' | tr -d '*' | sorted_unique; }
# volumectl's commands: the help's "commands:" block; the manual's COMMANDS entries.
help_commands() {
    awk '/^commands:/ { inside = 1; next } inside && /^$/ { inside = 0 } inside' \
        | grep -oE '^  [a-z]+' | sorted_unique
}
manual_commands() {
    section "$1" COMMANDS | grep -E '^\*' | grep -oE '\*[a-z]+\*' | tr -d '*' | sorted_unique
}

compare() {
    local what=$1 from_help=$2 from_manual=$3
    if [ -z "$from_help" ] || [ "$from_help" != "$from_manual" ]; then
        echo "FAIL $what: --help has [${from_help}], the manual has [${from_manual}]"
        failures=$((failures + 1))
    else
        echo "ok   $what: ${from_help}"
    fi
}

checked=0
for page in "$source_dir"/doc/man/*.scd; do
    name=$(basename "$page" .scd)
    program=${name%.*}
    binary=$build_dir/bin/$program
    [ -x "$binary" ] || { echo "skip $program: not built"; continue; }
    help=$("$binary" --help) || { echo "FAIL $program --help exits non-zero"; failures=$((failures + 1)); continue; }
    compare "$program options" "$(help_options <<<"$help")" "$(manual_options "$page")"
    compare "$program exit statuses" "$(help_statuses <<<"$help")" "$(manual_statuses "$page")"
    if [ "$program" = volumectl ]; then
        compare "$program commands" "$(help_commands <<<"$help")" "$(manual_commands "$page")"
    fi
    checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "FAIL no tool was built"; exit 1; }
[ "$failures" -eq 0 ]
