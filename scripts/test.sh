#!/usr/bin/env bash
# The test command: builds and runs every suite in the normal (optimised) build, under AddressSanitizer +
# UndefinedBehaviorSanitizer, under ThreadSanitizer, in the clang thread-safety build and on 32-bit
# ARM (cross build, suites under qemu-arm, and the multi-process suites over the binder driver in
# an emulated ARM guest), then checks that a program builds and runs against the installed
# package, builds and checks the Debian packages and builds the API reference.
#   scripts/test.sh [PRESET...]     (default: release asan tsan clang-tsa arm)
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || { echo "TEST SUMMARY: FAILED (dependencies)"; exit 1; }

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
    presets=(release asan tsan clang-tsa arm)
fi

# ThreadSanitizer needs at most 28 bits of mmap randomisation; run without ASLR otherwise.
tsan_prefix=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    tsan_prefix=(setarch "$(uname -m)" -R)
fi

failed=()
started=$(date +%s)  # ctest lists older than this are from earlier runs
echo "=== formatting (clang-format)"
# One clang-format per file, as many at once as there are CPUs; each prints the name of a file it
# would change.
unformatted=$(git ls-files -z '*.cpp' '*.h' | xargs -0 -r -n 1 -P "$(nproc)" sh -c \
    'clang-format --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' sh | sort)
if [ -n "$unformatted" ]; then
    echo "not formatted with the repository's .clang-format:"
    echo "$unformatted" | sed 's/^/  /'
    failed+=("format")
fi

for preset in "${presets[@]}"; do
    [ "$preset" = fuzz ] && continue  # built and replayed below
    if [ "$preset" = arm ]; then
        echo "=== arm: cross build, suites under qemu-arm, armhf packages"
        if scripts/test-arm.sh; then
            scripts/check-abi.sh build/arm || failed+=("abi(armhf)")
            scripts/check-packages.sh build/arm || failed+=("packages(armhf)")
        else
            failed+=("arm")
        fi
        # The ARM tree's multi-process suites over the binder driver, in a 32-bit ARM guest
        # (scripts/test-kernel.sh --arch armhf), when the tree is built (building it again is a
        # quick no-op then), whether or not a suite failed under qemu-user; in the same boot the
        # same suites of the ARM build under UndefinedBehaviorSanitizer, which sees what ARM
        # forgives and x86-64 never meets (a 32-bit kernel's 4-byte-aligned 64-bit fields).
        if cmake --build --preset arm >/dev/null 2>&1; then
            echo "=== arm-ubsan: configure and build"
            arm_trees=(build/arm)
            # Only what the guest runs is built in it.
            if cmake --preset arm-ubsan >/dev/null &&
                    guest_targets=$(scripts/test-kernel.sh --targets build/arm-ubsan) &&
                    cmake --build --preset arm-ubsan --target $guest_targets \
                        >build/arm-ubsan.log 2>&1; then
                arm_trees+=(build/arm-ubsan)
            else
                tail -n 30 build/arm-ubsan.log 2>/dev/null
                failed+=("arm-ubsan(build)")
            fi
            echo "=== binder driver (armhf guest)"
            scripts/test-kernel.sh --arch armhf "${arm_trees[@]}" || failed+=("kernel(armhf)")
        fi
        continue
    fi
    echo "=== $preset: configure and build"
    if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset"; then
        failed+=("$preset(build)")
        continue
    fi
    echo "=== $preset: tests"
    prefix=()
    [ "$preset" = tsan ] && prefix=("${tsan_prefix[@]}")
    if ! "${prefix[@]}" ctest --preset "$preset"; then
        failed+=("$preset(tests)")
    fi
done

# Every fuzz target runs once over each input of its corpus (fuzz/corpus/<target>/), no fuzzing:
# on the default run, or when "fuzz" is named. An input that hangs fails its target after 120 s
# (the session fuzzers wait on binder threads of their own).
if [ $# -eq 0 ] || [[ " ${presets[*]} " == *" fuzz "* ]]; then
    echo "=== fuzz corpus replay"
    if cmake --preset fuzz >/dev/null && cmake --build --preset fuzz; then
        for target in build/fuzz/bin/*; do
            name=$(basename "$target")
            if [ ! -d "fuzz/corpus/$name" ]; then
                echo "no corpus for $name in fuzz/corpus/"
                failed+=("fuzz-replay($name)")
            elif ! "$target" -runs=0 -timeout=120 -artifact_prefix=build/fuzz/ "fuzz/corpus/$name" \
                    >"build/fuzz/$name-replay.log" 2>&1; then
                echo "replay of $name failed: see build/fuzz/$name-replay.log"
                failed+=("fuzz-replay($name)")
            fi
        done
    else
        failed+=("fuzz(build)")
    fi
fi

if [[ " ${presets[*]} " == *" release "* ]] && [[ " ${failed[*]} " != *"release(build)"* ]]; then
    echo "=== installed package"
    scripts/check-install.sh build/release || failed+=("install")
    echo "=== Debian packages (amd64)"
    scripts/check-packages.sh build/release || failed+=("packages(amd64)")
fi

# The public ABI of the release build against the committed baseline (abi/).
if [[ " ${presets[*]} " == *" release "* ]] && [[ " ${failed[*]} " != *"release(build)"* ]]; then
    echo "=== ABI (release)"
    scripts/check-abi.sh build/release || failed+=("abi")
fi

# The suites again over the kernel's binder driver, in an emulated guest (scripts/test-kernel.sh):
# the release build, and the ASan+UBSan build when it was made.
if [[ " ${presets[*]} " == *" release "* ]] && [[ " ${failed[*]} " != *"release(build)"* ]]; then
    echo "=== binder driver (guest)"
    trees=(build/release)
    [[ " ${presets[*]} " == *" asan "* ]] && [[ " ${failed[*]} " != *"asan(build)"* ]] &&
        trees+=(build/asan)
    scripts/test-kernel.sh "${trees[@]}" || failed+=("kernel")
fi

echo "=== API reference (Doxygen, warnings as errors)"
scripts/check-docs.sh || failed+=("docs")

if [ ${#failed[@]} -eq 0 ]; then
    echo "TEST SUMMARY: PASSED (${presets[*]}, install, abi, packages, docs, kernel)"
    exit 0
fi
# A run's log is often read from its end only: name each failed test again here, with the lines
# of its output that say what went wrong (test assertions, sanitizer reports, time-outs).
failed_step() {
    local step
    for step in "${failed[@]}"; do [ "$step" = "$1" ] && return 0; done
    return 1
}
for preset in "${presets[@]}"; do
    list=build/$preset/Testing/Temporary/LastTestsFailed.log
    [ -s "$list" ] && [ "$(stat -c %Y "$list")" -ge "$started" ] || continue
    failed_step "$preset(tests)" || failed_step "$preset" || continue
    echo "=== failed in build/$preset: $(cut -d: -f2- "$list" | tr '\n' ' ')"
    while IFS=: read -r _ name; do
        awk -v name="$name" '
            /^[0-9]+\/[0-9]+ Test: / { inside = (substr($0, index($0, "Test: ") + 6) == name); next }
            inside && /^Test (Passed|Failed)/ { inside = 0 }
            inside && /Failure|FAILED|ERROR: |SUMMARY: |Expected|Which is|Value of|Actual|Timeout|timed out/ {
                if (++shown <= 25) print "    " $0
            }' "build/$preset/Testing/Temporary/LastTest.log"
    done <"$list"
done
echo "TEST SUMMARY: FAILED: ${failed[*]}"
exit 1
