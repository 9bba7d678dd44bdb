#!/usr/bin/env bash
# kernel-guest.sh SCRIPT [ARGS...]
# Boots Debian's kernel (package linux-image-amd64, which ships the binder driver as the module
# binder_linux) under qemu-system-x86_64 with software emulation and a busybox initramfs, loads
# the driver with binder devices /dev/binder0 .. /dev/binderN (N from KG_DEVICES), mounts this
# machine's root file system read-only at the same paths (9p), with fresh /tmp, /run, /dev, /proc
# and /sys, and runs
#   bash SCRIPT ARGS...
# there as root. Prints its output and exits with its status (125 when the guest never reported
# one: boot failure or timeout).
#
# Needs qemu-system-x86, busybox-static and cpio (scripts/install-deps.sh kernel installs them).
# The kernel package is downloaded once (apt-get download) into the cache.
# Environment: KG_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/volume-kernel-guest),
#   KG_TIMEOUT seconds (default 1200), KG_MEMORY MiB (default 1024), KG_DEVICES (count, 16).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 SCRIPT [ARGS...]" >&2; exit 2; }
SCRIPT=$(readlink -f "$1"); shift
CACHE=${KG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/volume-kernel-guest}
mkdir -p "$CACHE"
KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ && !n++ {print $2}')
[ -n "$KPKG" ] || { echo "kernel-guest: cannot resolve the kernel package (apt-get update?)" >&2; exit 125; }
KDIR=$CACHE/$KPKG
exec 9>"$CACHE/.lock"
flock 9   # two first runs at once would race on the cache
if [ ! -e "$KDIR/.ok" ]; then
    rm -rf "$KDIR"; mkdir -p "$KDIR"
    (cd "$CACHE" && rm -f "${KPKG}"_*.deb && apt-get download -q "$KPKG" >/dev/null)
    dpkg-deb --fsys-tarfile "$CACHE/${KPKG}"_*.deb | tar -x -C "$KDIR" --wildcards \
        './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/android/*' \
        './lib/modules/*/kernel/drivers/virtio/*' './lib/modules/*/kernel/net/9p/*' \
        './lib/modules/*/kernel/fs/9p/*' './lib/modules/*/kernel/fs/netfs/*' \
        './lib/modules/*/kernel/fs/fscache/*'
    rm -f "$CACHE/${KPKG}"_*.deb
    # The uncompressed ELF image boots through PVH, which spares the emulated CPU the xz step.
    K=$(echo "$KDIR"/boot/vmlinuz-*)
    off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$K" | head -1 | cut -d: -f1)
    tail -c +$((off + 1)) "$K" | xz -dc 2>/dev/null > "$KDIR/vmlinux" || true
    [ "$(head -c4 "$KDIR/vmlinux")" = $'\x7fELF' ] && touch "$KDIR/.ok"
fi
[ -e "$KDIR/.ok" ] || { echo "kernel-guest: no usable kernel image in $KDIR" >&2; exit 125; }
KVER=${KPKG#linux-image-}
# Named after this script too, so that a changed init never meets an old archive.
INITRD=$CACHE/initrd-$KVER-$(sha1sum "$0" | cut -c1-12).cpio
if [ ! -e "$INITRD" ]; then
    R=$(mktemp -d); mkdir -p "$R"/{bin,dev,proc,sys,host,lib/modules}
    cp "$(command -v busybox)" "$R/bin/busybox"
    mknod "$R/dev/console" c 5 1
    M=$KDIR/lib/modules/$KVER/kernel
    for m in drivers/android/binder_linux drivers/virtio/virtio_ring drivers/virtio/virtio \
             drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci_legacy_dev \
             drivers/virtio/virtio_pci net/9p/9pnet net/9p/9pnet_virtio fs/netfs/netfs \
             fs/fscache/fscache fs/9p/9p; do cp "$M/$m.ko" "$R/lib/modules/"; done
    cat > "$R/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for a in $(cat /proc/cmdline); do case $a in kgdev=*) dev=${a#kgdev=};; esac; done
insmod /lib/modules/binder_linux.ko devices=$dev || echo "insmod binder_linux failed"
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
         9pnet 9pnet_virtio netfs fscache 9p; do insmod /lib/modules/$m.ko; done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=loose,ro host0 /host
mount -t proc proc /host/proc; mount -t sysfs sys /host/sys; mount -t devtmpfs dev /host/dev
mount -t tmpfs tmp /host/tmp; mount -t tmpfs run /host/run
mkdir -p /host/dev/pts /host/dev/shm; mount -t devpts pts /host/dev/pts; mount -t tmpfs shm /host/dev/shm
echo "@@KG_BEGIN@@"
chroot /host /bin/bash -c 'cd / && exec bash "$@"' guest $(cat /run.args); rc=$?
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
timeout "${KG_TIMEOUT:-1200}" qemu-system-x86_64 -accel tcg -cpu max -smp 1 -m "${KG_MEMORY:-1024}" \
    -nodefaults -no-user-config -display none -no-reboot -serial stdio \
    -kernel "$KDIR/vmlinux" -initrd "$W/initrd" \
    -append "console=ttyS0 loglevel=1 panic=-1 mitigations=off kgdev=$devices" \
    -virtfs "local,path=/,mount_tag=host0,security_model=none,readonly=on,multidevs=remap" \
    </dev/null 2>"$W/qemu.err" | tr -d '\r' | tee "$W/out" | sed -u -n '/^@@KG_BEGIN@@$/,/^@@KG_EXIT=/{/^@@KG_/d;p}' || true
if ! grep -q '^@@KG_EXIT=' "$W/out"; then
    echo "kernel-guest: no exit status from the guest (boot failure or timeout). Console:" >&2
    tail -40 "$W/out" >&2; cat "$W/qemu.err" >&2
    exit 125
fi
exit "$(sed -n 's/^@@KG_EXIT=\([0-9]*\)@@$/\1/p' "$W/out" | tail -1)"
