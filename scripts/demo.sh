#!/usr/bin/env bash
# A guided run of the volume service and its client, on simulated volumes (no devices, no root):
# builds volumed and volumectl, starts the service and two watching clients, attaches and detaches
# a volume, kills one client and shows that the service notices while the other keeps receiving.
#   scripts/demo.sh            builds with the release preset into build/release, then runs
#   VOLUME_DEMO_BIN=DIR scripts/demo.sh    runs the programs already built in DIR instead
#   BINDER_DEVICE=/dev/binder scripts/demo.sh    runs over the kernel's binder driver: starts the
#                              service manager on that device first
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -t 1 ]; then bold=$'\033[1m'; dim=$'\033[2m'; plain=$'\033[0m'; else bold= dim= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '%s%s%s\n' "$dim" "$*" "$plain"; }
# Shows a command as a user would type it (program name without its directory), runs it, indents
# its output.
run() {
    local shown=("$(basename "$1")" "${@:2}")
    printf '%s$ %s%s\n' "$dim" "${shown[*]}" "$plain"
    "$@" 2>&1 | sed 's/^/  /'
}

# ---- build --------------------------------------------------------------------------------------
if [ -n "${VOLUME_DEMO_BIN:-}" ]; then
    bin=$(cd "$VOLUME_DEMO_BIN" && pwd)
else
    step "Building volumed and volumectl (release preset, build/release)"
    scripts/install-deps.sh
    buildlog=$(mktemp)
    if ! { cmake --preset release && cmake --build --preset release --target volumed volumectl servicemanager; } \
            >"$buildlog" 2>&1; then
        tail -n 30 "$buildlog"
        echo "demo: the build failed (full log: $buildlog)" >&2
        exit 1
    fi
    rm -f "$buildlog"
    bin=$root/build/release/bin
fi
note "programs: $bin/volumed and $bin/volumectl"

# ---- everything started here is stopped on exit -------------------------------------------------
work=$(mktemp -d)
export BINDER_SOCKET_DIR=$work/registry   # a private service registry: never clashes
mkdir -p "$BINDER_SOCKET_DIR"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits (at most 10 s) until FILE has a line containing TEXT.
wait_for() {
    local file=$1 text=$2
    for _ in $(seq 200); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "demo: gave up waiting for \"$text\" in $(basename "$file")" >&2
    exit 1
}

# Prints the lines FILE got since the last call, each behind LABEL.
declare -A shown
show_new() {
    local file=$1 label=$2 from=$(( ${shown[$1]:-0} + 1 ))
    local total
    total=$(wc -l <"$file")
    sed -n "${from},${total}p" "$file" | sed "s/^/  $label | /"
    shown[$file]=$total
}

volumes=$work/volumes
cat >"$volumes" <<'VOLUMES'
# name  fields (uuid label format device mount mbr); see tools/README.md
sda1 uuid=4A1F-09B2 label=MUSIC format=vfat mount=/media/music mbr=/dev/sda
sdb1 uuid=8c3e51d0-2f6b-4e0a-9d57-1b2c3d4e5f60 label=backup format=ext4 mbr=/dev/sdb
mmcblk0p1 uuid=1C2D-3E4F label="SD CARD" format=exfat mbr=/dev/mmcblk0
VOLUMES

# ---- over the binder driver, its context manager first -------------------------------------------
if [ -n "${BINDER_DEVICE:-}" ]; then
    step "0. Start the service manager on $BINDER_DEVICE (the binder driver keeps no names itself)"
    note "\$ servicemanager $BINDER_DEVICE &"
    "$bin/servicemanager" "$BINDER_DEVICE" >"$work/servicemanager.log" 2>&1 &
    manager_pid=$!
    pids+=("$manager_pid")
    wait_for "$work/servicemanager.log" "ready"
    show_new "$work/servicemanager.log" "servicemgr"
fi

# ---- the service --------------------------------------------------------------------------------
step "1. Start the service on a simulation file of three volumes"
note "\$ volumed --simulate $volumes &      (its log lines are marked 'volumed')"
"$bin/volumed" --simulate "$volumes" >"$work/volumed.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
wait_for "$work/volumed.log" "volumed: serving"
show_new "$work/volumed.log" "volumed  "
note "(its first scan reports each volume as attached; no client is registered yet to hear it)"

step "2. Ask it a few things"
run "$bin/volumectl" version
run "$bin/volumectl" list
run "$bin/volumectl" get 2

# ---- two watching clients -----------------------------------------------------------------------
step "3. Start two clients that watch for events"
for name in A B; do
    "$bin/volumectl" watch >"$work/watch-$name.log" 2>&1 &
    pids+=($!)
    eval "watch_${name}_pid=$!"
    wait_for "$work/watch-$name.log" "Ctrl-C stops"
done
note "watcher A is pid $watch_A_pid, watcher B is pid $watch_B_pid; each prints the list, then events"
show_new "$work/watch-A.log" "watcher A"
show_new "$work/watch-B.log" "watcher B"
run "$bin/volumectl" dump notifier

step "4. Attach a volume: add a line to the simulation file"
echo 'sdc1 uuid=77AA-1234 label=PHOTOS format=vfat mount=/media/photos mbr=/dev/sdc' >>"$volumes"
wait_for "$work/watch-A.log" "attach sdc1"
wait_for "$work/watch-B.log" "attach sdc1"
show_new "$work/volumed.log" "volumed  "
show_new "$work/watch-A.log" "watcher A"
show_new "$work/watch-B.log" "watcher B"

step "5. Detach it again: remove the line"
sed -i '/^sdc1 /d' "$volumes"
wait_for "$work/watch-A.log" "detach sdc1"
wait_for "$work/watch-B.log" "detach sdc1"
show_new "$work/volumed.log" "volumed  "
show_new "$work/watch-A.log" "watcher A"
show_new "$work/watch-B.log" "watcher B"

step "6. Mount a volume: give sdb1 a mount path (a generic event: code 1 = mounted, value = index)"
sed -i 's|^sdb1 .*|& mount=/media/backup|' "$volumes"
wait_for "$work/watch-A.log" "event  code=1"
wait_for "$work/watch-B.log" "event  code=1"
show_new "$work/volumed.log" "volumed  "
show_new "$work/watch-A.log" "watcher A"
show_new "$work/watch-B.log" "watcher B"
run "$bin/volumectl" get 1

# ---- a client dies ------------------------------------------------------------------------------
step "7. Kill watcher A with SIGKILL: it cannot unregister, the service notices its death"
kill -KILL "$watch_A_pid"
wait "$watch_A_pid" 2>/dev/null || true
wait_for "$work/volumed.log" "Application PID[$watch_A_pid] die"
show_new "$work/volumed.log" "volumed  "

step "8. Watcher B still gets events: attach a volume again"
echo 'sdd1 uuid=0B0B-5678 label=CAMERA format=vfat mbr=/dev/sdd' >>"$volumes"
wait_for "$work/watch-B.log" "attach sdd1"
show_new "$work/volumed.log" "volumed  "
show_new "$work/watch-B.log" "watcher B"
note "(watcher A printed nothing more: it is gone)"

step "9. The service's client registry now holds watcher B only (pid $watch_B_pid)"
run "$bin/volumectl" dump notifier
run "$bin/volumectl" dump watch

# ---- stop ---------------------------------------------------------------------------------------
step "10. Stop: SIGINT to watcher B (it unregisters), SIGTERM to the service"
kill -INT "$watch_B_pid"
wait "$watch_B_pid" || true
show_new "$work/watch-B.log" "watcher B"
kill -TERM "$service_pid"
wait "$service_pid" || true
show_new "$work/volumed.log" "volumed  "
pids=()
if [ -n "${manager_pid:-}" ]; then kill "$manager_pid"; wait "$manager_pid" 2>/dev/null || true; fi
printf '\n%sDone.%s The service and client are described in tools/README.md.\n' "$bold" "$plain"
