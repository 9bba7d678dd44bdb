#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
#   scripts/install-deps.sh [kernel]
set -euo pipefail
packages=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev
          googletest libbenchmark-dev libblkid-dev dosfstools e2fsprogs util-linux fdisk)
# Manual pages, API reference, package check (scripts/check-docs.sh, scripts/check-packages.sh).
packages+=(scdoc doxygen lintian)
# The ABI check (scripts/check-abi.sh): abidw and abidiff.
packages+=(abigail-tools)
# "kernel": also what the guest test needs (scripts/test-kernel.sh).
if [ "${1:-}" = kernel ]; then
    packages+=(qemu-system-x86 busybox-static cpio xz-utils)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
