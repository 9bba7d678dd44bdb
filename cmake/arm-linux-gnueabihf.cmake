# Cross build for the target's architecture: 32-bit ARM, glibc. Tests run under qemu-user.
# Debian packages: g++-arm-linux-gnueabihf, qemu-user, qemu-user-binfmt (scripts/test-arm.sh
# installs them and registers qemu with binfmt_misc for the length of its run).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries, headers and packages come from the target's tree only; programs run on the build
# machine.
set(VOLUME_ARM_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${VOLUME_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files only: the build machine's name its own x86_64
# libraries, which the cross linker cannot use. The arm preset leaves volumed out
# (VOLUME_BUILD_VOLUMED=OFF): it needs the target's libblkid, which this machine lacks.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# GCC notes, for every std::vector iterator passed by value, that its argument passing changed in
# GCC 7.1. Everything here is built by the one compiler, so the note does not apply.
string(APPEND CMAKE_C_FLAGS_INIT " -Wno-psabi")
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")

# ctest and gtest_discover_tests run the test programs through qemu. Programs those start (helper
# processes, re-executed death tests) are handed to qemu by the kernel's binfmt_misc entry and
# inherit QEMU_LD_PREFIX, which points qemu at the target's dynamic loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env;QEMU_LD_PREFIX=${VOLUME_ARM_SYSROOT};/usr/bin/qemu-arm)
