#!/usr/bin/env bash
# The test command: builds and runs every suite in the normal (optimised) build, under AddressSanitizer +
# UndefinedBehaviorSanitizer, under ThreadSanitizer and in the clang thread-safety build, then
# checks that a program builds and runs against the installed package.
#   scripts/test.sh [PRESET...]     (default: release asan tsan clang-tsa)
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || { echo "TEST SUMMARY: FAILED (dependencies)"; exit 1; }

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
    presets=(release asan tsan clang-tsa)
fi

# ThreadSanitizer needs at most 28 bits of mmap randomisation; run without ASLR otherwise.
tsan_prefix=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    tsan_prefix=(setarch "$(uname -m)" -R)
fi

failed=()
echo "=== formatting (clang-format)"
unformatted=$(git ls-files '*.cpp' '*.h' | while read -r f; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
done)
if [ -n "$unformatted" ]; then
    echo "not formatted with the repository's .clang-format:"
    echo "$unformatted" | sed 's/^/  /'
    failed+=("format")
fi

for preset in "${presets[@]}"; do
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

if [[ " ${presets[*]} " == *" release "* ]] && [[ " ${failed[*]} " != *"release(build)"* ]]; then
    echo "=== installed package"
    scripts/check-install.sh build/release || failed+=("install")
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

if [ ${#failed[@]} -eq 0 ]; then
    echo "TEST SUMMARY: PASSED (${presets[*]}, install, kernel)"
    exit 0
fi
echo "TEST SUMMARY: FAILED: ${failed[*]}"
exit 1
