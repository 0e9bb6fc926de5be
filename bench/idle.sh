#!/usr/bin/env bash
# What the helper costs at rest: starts a built crambler-helper on a private
# bus with its own data folders, hands it a folder, waits until its first pass
# is over, then measures its processor time and memory over a quiet minute.
#
#   bash bench/idle.sh [BUILD_DIR] [FOLDER] [SECONDS]
#
# BUILD_DIR defaults to build-release (scripts/run.sh builds it); FOLDER to a
# fresh copy of /usr/share/doc. Prints the share of one core used and the
# resident memory (now and at its peak); asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
source_folder=${2:-/usr/share/doc}
seconds=${3:-60}
for program in crambler crambler-helper; do
  [ -x "$build/$program" ] || { echo "no $build/$program: build first (bash scripts/run.sh)" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "needs jq" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/crambler-idle.XXXXXX")
helper_pid=
bus_pid=
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec 3>"$work/bus.address" 4>"$work/bus.pid"
dbus-daemon --session --fork --print-address=3 --print-pid=4 --address="unix:dir=$work"
exec 3>&- 4>&-
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
bus_pid=$(head -n1 "$work/bus.pid")

folder="$work/folder"
cp -a "$source_folder" "$folder"
echo "folder: $folder ($(find "$folder" -type f | wc -l) files, $(find "$folder" -type d | wc -l) folders)"

"$build/crambler-helper" >"$work/helper.log" 2>&1 &
helper_pid=$!
for _ in $(seq 100); do
  "$build/crambler" status --json >/dev/null 2>&1 && break
  sleep 0.1
done
"$build/crambler" folders add "$folder" >/dev/null

echo "waiting for the first pass to end (30 s settle, 5 s ticks)..."
deadline=$((SECONDS + 900))
while :; do
  status=$("$build/crambler" status --json 2>/dev/null || true)
  state=$(jq -r '.state // "?"' <<<"$status")
  progress=$(jq -r '.folders[0].progress // 0' <<<"$status")
  analyses=$(jq -r '.analysesRunning // 0' <<<"$status")
  [ "$state" = idle ] && [ "$progress" = 100 ] && [ "$analyses" = 0 ] && break
  [ $SECONDS -gt $deadline ] && { echo "the first pass did not end in 900 s" >&2; exit 1; }
  sleep 2
done
echo "first pass over after ${SECONDS} s; saved $(jq -r '.totalSavings' <<<"$status") bytes"

ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$helper_pid/stat"; }
sleep 5  # the last saves and notices
before=$(cpu_of)
sleep "$seconds"
after=$(cpu_of)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$helper_pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$helper_pid/status")
wakeups=$(awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$helper_pid/status")
awk -v t="$((after - before))" -v hz="$ticks" -v s="$seconds" -v rss="$rss" -v hwm="$hwm" 'BEGIN {
  printf "at rest for %d s: %.3f s of processor time = %.2f%% of one core   goal < 0.5%%\n", s, t / hz, 100 * t / hz / s
  printf "resident memory at rest: %.1f MiB   goal <= 30 MiB   (peak during the first pass: %.1f MiB)\n", rss / 1024, hwm / 1024
}'
echo "voluntary context switches of the main thread since start: $wakeups"
