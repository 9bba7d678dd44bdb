#!/usr/bin/env bash
# Builds the API reference of include/volume/ with Doxygen (doc/Doxyfile) into build/doc/html,
# with warnings as errors: an undocumented public class or member, or a documented parameter that
# does not exist, fails it. Ends with "API reference: PASSED" or "API reference: FAILED".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
command -v doxygen >/dev/null || { echo "API reference: FAILED (doxygen missing; scripts/install-deps.sh)"; exit 1; }
rm -rf build/doc
mkdir -p build
if doxygen doc/Doxyfile; then
    echo "API reference: PASSED (build/doc/html/index.html)"
    exit 0
fi
echo "API reference: FAILED (doxygen warnings above)"
exit 1
