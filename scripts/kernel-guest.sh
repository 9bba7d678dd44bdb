#!/usr/bin/env bash
# kernel-guest.sh [--arch amd64|armhf] SCRIPT [ARGS...]
# Boots Debian's kernel with a busybox initramfs under software emulation, loads the binder driver
# (module binder_linux) with binder devices /dev/binder0 .. /dev/binderN (N from KG_DEVICES),
# mounts this machine's root file system read-only (9p) and runs
#   bash SCRIPT ARGS...
# there as root, with this machine's paths. Prints its output and exits with its status (125 when
# the guest never reported one: boot failure or timeout). /tmp and /run are fresh in the guest,
# except for this project's directory, which is seen at its path wherever it lives.
#
# amd64 (default): package linux-image-amd64 under qemu-system-x86_64. The guest chroots into this
#   machine's root, with fresh /tmp, /run, /dev, /proc and /sys: it runs this machine's programs.
# armhf: package linux-image-armmp under qemu-system-arm -M virt -cpu cortex-a15. The guest keeps
#   its own root: busybox-static and bash-static (armhf) provide /bin, /sbin, /usr/bin and
#   /usr/sbin, /lib is the cross toolchain's target tree /usr/arm-linux-gnueabihf/lib (its dynamic
#   loader and libraries, as the ARM build links against), /usr/arm-linux-gnueabihf is this
#   machine's, and every other top-level directory of this machine (/work, /home, ...) appears at
#   its own path. So an ARM build tree runs in place; this machine's own programs are not there.
#   The armhf packages come from this machine's apt sources without adding the architecture
#   (private apt lists in the cache).
#
# Needs qemu-system-x86 or qemu-system-arm, busybox-static and cpio (scripts/install-deps.sh
# kernel installs them). The packages are downloaded once (apt-get download) into the cache.
# Environment: KG_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/volume-kernel-guest),
#   KG_TIMEOUT seconds (default 1200), KG_MEMORY MiB (default 1024 per CPU), KG_DEVICES (count,
#   16), KG_CPUS (the guest's CPUs, default 1; each is a host thread of its own, multi-threaded
#   emulation).
set -euo pipefail
ARCH=amd64
if [ "${1:-}" = --arch ]; then
    ARCH=${2:-}; shift 2 || true
fi
case $ARCH in
    amd64) FLAVOUR=amd64 ;;
    armhf) FLAVOUR=armmp ;;
    *) echo "kernel-guest: unknown architecture '$ARCH' (amd64, armhf)" >&2; exit 2 ;;
esac
[ $# -ge 1 ] || { echo "usage: $0 [--arch amd64|armhf] SCRIPT [ARGS...]" >&2; exit 2; }
SCRIPT=$(readlink -f "$1"); shift
# The project's own directory is seen in the guest at its path, wherever it lives.
PROJECT=$(cd "$(dirname "$0")/.." && pwd -P)
CACHE=${KG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/volume-kernel-guest}
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9   # two first runs at once would race on the cache

# apt for the guest's architecture: this machine's own for amd64; for armhf the same sources with
# lists and package cache of its own, so that this machine's configuration stays as it is.
APT=()
if [ "$ARCH" = armhf ]; then
    A=$CACHE/apt-armhf
    mkdir -p "$A/lists/partial" "$A/cache/archives/partial"
    APT=(-o APT::Architecture=armhf -o APT::Architectures::=armhf
         -o Dir::State::Lists="$A/lists" -o Dir::Cache="$A/cache")
fi
resolve_kernel() {
    apt-cache "${APT[@]}" depends "linux-image-$FLAVOUR" 2>/dev/null |
        awk '/Depends: linux-image-/ && !n++ {print $2}' || true
}
KPKG=$(resolve_kernel)
if [ -z "$KPKG" ] && [ "$ARCH" = armhf ]; then
    apt-get "${APT[@]}" update -qq >/dev/null 2>&1 || true
    KPKG=$(resolve_kernel)
fi
[ -n "$KPKG" ] || { echo "kernel-guest: cannot resolve the kernel package (apt-get update?)" >&2; exit 125; }
KDIR=$CACHE/$KPKG
KVER=${KPKG#linux-image-}
# Downloads packages into the cache folder; for armhf once more after refreshing the private
# lists, which may name versions the archive has dropped since.
download() {
    (cd "$CACHE" && apt-get "${APT[@]}" download -q "$@" >/dev/null 2>&1) && return 0
    [ "$ARCH" = armhf ] || return 1
    apt-get "${APT[@]}" update -qq >/dev/null 2>&1 &&
        (cd "$CACHE" && apt-get "${APT[@]}" download -q "$@" >/dev/null 2>&1)
}
if [ ! -e "$KDIR/.ok" ]; then
    rm -rf "$KDIR"; mkdir -p "$KDIR"
    rm -f "$CACHE"/*.deb
    packages=("$KPKG")
    [ "$ARCH" = armhf ] && packages+=(busybox-static bash-static)
    download "${packages[@]}" || { echo "kernel-guest: cannot download ${packages[*]}" >&2; exit 125; }
    dpkg-deb --fsys-tarfile "$CACHE/${KPKG}"_*.deb | tar -x -C "$KDIR" --wildcards \
        './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/android/*' \
        './lib/modules/*/kernel/drivers/virtio/*' './lib/modules/*/kernel/net/9p/*' \
        './lib/modules/*/kernel/fs/9p/*' './lib/modules/*/kernel/fs/netfs/*' \
        './lib/modules/*/kernel/fs/fscache/*'
    K=$(echo "$KDIR"/boot/vmlinuz-*)
    if [ "$ARCH" = amd64 ]; then
        # The uncompressed ELF image boots through PVH, which spares the emulated CPU the xz step.
        off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$K" | head -1 | cut -d: -f1)
        tail -c +$((off + 1)) "$K" | xz -dc 2>/dev/null > "$KDIR/vmlinux" || true
        [ "$(head -c4 "$KDIR/vmlinux")" = $'\x7fELF' ] && touch "$KDIR/.ok"
    else
        # The compressed image (zImage) as it is: qemu's ARM loader boots only that kind.
        cp "$K" "$KDIR/vmlinuz"
        mkdir -p "$KDIR/userland"
        dpkg-deb --fsys-tarfile "$CACHE"/busybox-static_*.deb | tar -x -C "$KDIR/userland" ./bin/busybox
        dpkg-deb --fsys-tarfile "$CACHE"/bash-static_*.deb | tar -x -C "$KDIR/userland" ./bin/bash-static
        [ "$(head -c4 "$KDIR/vmlinuz")" != $'\x7fELF' ] && [ -x "$KDIR/userland/bin/busybox" ] &&
            [ -x "$KDIR/userland/bin/bash-static" ] && touch "$KDIR/.ok"
    fi
    rm -f "$CACHE"/*.deb
fi
[ -e "$KDIR/.ok" ] || { echo "kernel-guest: no usable kernel image in $KDIR" >&2; exit 125; }

# The modules 9p needs, in load order: the virtio transport (PCI on the PC, MMIO on ARM's virt
# machine, whose virtio core is built in) and the file system.
if [ "$ARCH" = amd64 ]; then
    virtio=(drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev
            drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci)
else
    virtio=(drivers/virtio/virtio_mmio)
fi
modules=(drivers/android/binder_linux "${virtio[@]}" net/9p/9pnet net/9p/9pnet_virtio
         fs/netfs/netfs fs/fscache/fscache fs/9p/9p)

# Named after this script too, so that a changed init never meets an old archive.
INITRD=$CACHE/initrd-$KVER-$(sha1sum "$0" | cut -c1-12).cpio
if [ ! -e "$INITRD" ]; then
    rm -f "$CACHE/initrd-$KVER-"*.cpio  # made by an earlier version of this script
    R=$(mktemp -d); mkdir -p "$R"/{bin,dev,proc,sys,host,lib/modules}
    if [ "$ARCH" = amd64 ]; then
        cp "$(command -v busybox)" "$R/bin/busybox"
    else
        cp "$KDIR/userland/bin/busybox" "$R/bin/busybox"
        cp "$KDIR/userland/bin/bash-static" "$R/bin/bash"
        mkdir -p "$R"/{sbin,usr/bin,usr/sbin,etc,tmp,run}
        printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$R/etc/passwd"
        printf 'root:x:0:\nnogroup:x:65534:\n' > "$R/etc/group"
    fi
    mknod "$R/dev/console" c 5 1
    M=$KDIR/lib/modules/$KVER/kernel
    for m in "${modules[@]}"; do cp "$M/$m.ko" "$R/lib/modules/"; done
    # Word lists for the init script, which reads them from files of the archive.
    for m in "${modules[@]}"; do basename "$m"; done | tail -n +2 > "$R/lib/modules/order"
    echo "$ARCH" > "$R/arch"
    cat > "$R/init" <<'INIT'
#!/bin/busybox sh
if [ "$(cat /arch)" = amd64 ]; then /bin/busybox --install -s /bin; else /bin/busybox --install -s; fi
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for a in $(cat /proc/cmdline); do
    case $a in kgdev=*) dev=${a#kgdev=};; kgkeep=*) keep=${a#kgkeep=};; esac
done
insmod /lib/modules/binder_linux.ko devices=$dev || echo "insmod binder_linux failed"
for m in $(cat /lib/modules/order); do insmod /lib/modules/$m.ko; done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=loose,ro host0 /host
# This machine's root once more, for a project that lives under /tmp or /run, which the fresh ones
# below would hide.
mkdir -p /kept; mount --bind /host /kept
if [ "$(cat /arch)" = amd64 ]; then
    root=/host
else
    # The guest's own root: busybox and bash are its programs, the target's tree its libraries,
    # and this machine's other top-level directories appear at their own paths.
    rm -rf /lib; ln -s /host/usr/arm-linux-gnueabihf/lib /lib
    ln -s /host/usr/arm-linux-gnueabihf /usr/arm-linux-gnueabihf
    for d in /host/*; do [ -e "/${d#/host/}" ] || [ -L "/${d#/host/}" ] || ln -s "$d" "/${d#/host/}"; done
    root=/
fi
mount -t tmpfs tmp $root/tmp; mount -t tmpfs run $root/run
if [ $root != / ]; then
    mount -t proc proc $root/proc; mount -t sysfs sys $root/sys; mount -t devtmpfs dev $root/dev
fi
mkdir -p $root/dev/pts $root/dev/shm; mount -t devpts pts $root/dev/pts; mount -t tmpfs shm $root/dev/shm
case $keep in
    /tmp/*|/run/*) mkdir -p $root$keep; mount --bind /kept$keep $root$keep ;;
esac
# Every user may open the binder devices, as on a device; the driver's debugfs view of each
# process's references is there for the tests that read it.
chmod 0666 $root/dev/binder*; mount -t debugfs debug $root/sys/kernel/debug
echo "@@KG_BEGIN@@"
chroot $root /bin/bash -c 'cd / && exec bash "$@"' guest $(cat /run.args); rc=$?
echo "@@KG_EXIT=$rc@@"
poweroff -f
INIT
    chmod +x "$R/init"
    (cd "$R" && find . | cpio -o -H newc --quiet) > "$INITRD.tmp" && mv "$INITRD.tmp" "$INITRD"
    rm -rf "$R"
fi
flock -u 9

W=$(mktemp -d); trap 'rm -rf "$W"' EXIT
mkdir -p "$W/r"
# Arguments travel as one line of words (no spaces inside an argument).
echo "$SCRIPT $*" > "$W/r/run.args"
(cd "$W/r" && find . | cpio -o -H newc --quiet) | cat "$INITRD" - > "$W/initrd"
devices=$(seq -s, -f 'binder%g' 0 $((${KG_DEVICES:-16} - 1)))
if [ "$ARCH" = amd64 ]; then
    qemu=(qemu-system-x86_64 -cpu max -kernel "$KDIR/vmlinux"
          -virtfs "local,path=/,mount_tag=host0,security_model=none,readonly=on,multidevs=remap")
    console=ttyS0
else
    qemu=(qemu-system-arm -M virt -cpu cortex-a15 -kernel "$KDIR/vmlinuz"
          -fsdev "local,id=host0,path=/,security_model=none,readonly=on,multidevs=remap"
          -device virtio-9p-device,fsdev=host0,mount_tag=host0)
    console=ttyAMA0
fi
cpus=${KG_CPUS:-1}
timeout "${KG_TIMEOUT:-1200}" "${qemu[@]}" -accel tcg,thread=multi -smp "$cpus" \
    -m "${KG_MEMORY:-$((1024 * cpus))}" \
    -nodefaults -no-user-config -display none -no-reboot -serial stdio -initrd "$W/initrd" \
    -append "console=$console loglevel=1 panic=-1 mitigations=off kgdev=$devices kgkeep=$PROJECT" \
    </dev/null 2>"$W/qemu.err" | tr -d '\r' | tee "$W/out" | sed -u -n '/^@@KG_BEGIN@@$/,/^@@KG_EXIT=/{/^@@KG_/d;p}' || true
if ! grep -q '^@@KG_EXIT=' "$W/out"; then
    echo "kernel-guest: no exit status from the guest (boot failure or timeout). Console:" >&2
    tail -40 "$W/out" >&2; cat "$W/qemu.err" >&2
    exit 125
fi
exit "$(sed -n 's/^@@KG_EXIT=\([0-9]*\)@@$/\1/p' "$W/out" | tail -1)"
