#!/usr/bin/env bash
# The main job: installs what is missing, builds, installs Crambler under a
# prefix, starts the helper, gives it a folder, follows it until its first
# pass is done, then prints what was saved and checks that every file still
# reads back byte for byte through the view the helper mounted over it.
#
#   bash scripts/run.sh [--user] [--timeout SECONDS] [FOLDER]
#
# FOLDER: the folder to give the helper; by default a fresh copy of sample
# files (the system's license texts, this project's sources and a generated
# log file), made under the run folder.
#
# By default everything stays inside the build folder (build-release/run):
# the install prefix, the helper's settings, history and log, and the sample.
# The helper then runs on a private bus started here (a dbus-daemon of the
# run's own, which starts the installed helper when first asked), so that it
# cannot meet a helper of yours. With --user it is the real thing: installed
# under ~/.local (/usr/local for root), with your own settings, on your
# session bus (a private one when there is none).
#
# The helper holds back while the processors or the disks are busy with
# other work. A private run switches on the helper's "ignoreSystemLoad"
# setting (`crambler config ignoreSystemLoad on`, shown by `crambler
# status`) so that it ends on a busy machine too; with --user your own
# setting is kept (--ignore-load switches it on for you as well). While it
# waits the script says what for: files settling, or a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

usage() { echo "usage: bash scripts/run.sh [--user] [--ignore-load] [--timeout SECONDS] [FOLDER]" >&2; exit 2; }
for_user=no
ignore_load=""
timeout=900
folder=""
while [ $# -gt 0 ]; do
  case "$1" in
    --user) for_user=yes; shift ;;
    --ignore-load) ignore_load=yes; shift ;;
    --timeout) [ $# -ge 2 ] || usage; timeout=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [ -z "$folder" ] || usage; folder=$1; shift ;;
  esac
done
[[ "$timeout" =~ ^[0-9]+$ ]] || usage
if [ -n "$folder" ]; then
  [ -d "$folder" ] || { echo "run: $folder is not a folder" >&2; exit 2; }
  folder=$(cd "$folder" && pwd -P)
fi

step() { printf '\n==> %s\n' "$*"; }

step "Installing what is missing"
bash scripts/install-deps.sh

step "Building (Release)"
export BUILD_DIR=${BUILD_DIR:-build-release}
bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCRAMBLE_TESTS=OFF -DCRAMBLE_BENCH=OFF
build_dir=$(cd "$BUILD_DIR" && pwd -P)
run_dir=$build_dir/run
mkdir -p "$run_dir"

if [ "$for_user" = yes ]; then
  if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix=$HOME/.local; fi
  step "Installing under $prefix"
  bash scripts/install.sh --prefix "$prefix"
else
  prefix=$run_dir/prefix
  step "Installing under $prefix (private to this build; --user installs under ~/.local)"
  bash scripts/install.sh --prefix "$prefix" --no-session
  # The helper's settings, history and log stay in the run folder too.
  export XDG_DATA_HOME=$run_dir/data XDG_CONFIG_HOME=$run_dir/config XDG_STATE_HOME=$run_dir/state
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
fi
export PATH=$prefix/bin:$PATH
crambler=$prefix/bin/crambler

session_bus_answers() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# A private bus: its own dbus-daemon, which starts the installed helper by
# D-Bus activation from the prefix's service file, as a session bus would.
start_private_bus() {
  local bus_dir=$run_dir/bus
  if [ -f "$bus_dir/address" ] && DBUS_SESSION_BUS_ADDRESS=$(cat "$bus_dir/address") session_bus_answers; then
    export DBUS_SESSION_BUS_ADDRESS=$(cat "$bus_dir/address")
    echo "Using the private bus of an earlier run (dbus-daemon pid $(cat "$bus_dir/pid" 2>/dev/null))"
    return
  fi
  mkdir -p "$bus_dir"
  cat > "$bus_dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$bus_dir</listen>
  <servicedir>$prefix/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  # Its output is the activated helper's output.
  dbus-daemon --config-file="$bus_dir/session.conf" --fork --print-address=3 --print-pid=4 \
    3>"$bus_dir/address" 4>"$bus_dir/pid" >>"$bus_dir/bus.log" 2>&1
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$bus_dir/address")
  echo "$DBUS_SESSION_BUS_ADDRESS" > "$bus_dir/address"
  echo "Started a private bus: dbus-daemon pid $(cat "$bus_dir/pid"), $DBUS_SESSION_BUS_ADDRESS"
}

step "Starting the helper"
if [ "$for_user" = yes ] && session_bus_answers; then
  echo "On your session bus"
else
  # A session bus starts the helpers it knows with its own environment, so a
  # private run gets a private bus: its helper uses this run's settings only.
  start_private_bus
fi
"$crambler" start
[ "$for_user" = no ] && ignore_load=yes
if [ "$ignore_load" = yes ]; then
  # A documented setting of the helper, not a test switch: it compresses as
  # if the machine were idle (crambler config ignoreSystemLoad off undoes it).
  "$crambler" config ignoreSystemLoad on || [ $? -eq 3 ]  # 3: saved, read when it next starts
  echo "The helper treats the machine as idle for this run: crambler config ignoreSystemLoad on"
else
  echo "The helper holds back while the machine is busy (its setting ignoreSystemLoad is $("$crambler" config ignoreSystemLoad))"
fi

# Everything needed to reach this helper later, for the commands printed at the end.
env_file=$run_dir/env.sh
{
  echo "# Source this file to reach the helper started by scripts/run.sh."
  printf 'export PATH=%q:"$PATH"\n' "$prefix/bin"
  printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "$DBUS_SESSION_BUS_ADDRESS"
  if [ "$for_user" = no ]; then
    printf 'export XDG_DATA_HOME=%q XDG_CONFIG_HOME=%q XDG_STATE_HOME=%q\n' \
      "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
  fi
} > "$env_file"

# The folder, and what its files must read back as.
reference=""
if [ -z "$folder" ]; then
  step "Making a sample folder"
  reference=$(mktemp -d "$run_dir/reference.XXXXXX")
  [ -d /usr/share/common-licenses ] && cp -rL /usr/share/common-licenses "$reference/licenses"
  cp -r "$source_dir/Classes" "$source_dir/apps" "$source_dir/README.md" "$reference/"
  # A larger text file, as logs are: 200,000 lines, about 14 MB.
  awk 'BEGIN { for (i = 1; i <= 200000; i++)
      printf "2026-01-%02d %02d:%02d:%02d INFO request %d from 10.0.%d.%d served /page/%d in %d ms\n",
        i % 28 + 1, i % 24, i % 60, (i * 7) % 60, i, i % 256, (i * 13) % 256, i % 977, (i * 31) % 500 }' \
    > "$reference/server.log"
  folder=$(mktemp -d "$run_dir/sample.XXXXXX")
  cp -a "$reference/." "$folder/"
  echo "Sample: $folder ($(find "$folder" -type f | wc -l) files, $(du -sh --apparent-size "$folder" | cut -f1))"
else
  step "Recording what the files of $folder hold now"
  declare -A expected_sums=()
  while IFS= read -r -d '' file; do
    expected_sums[${file#"$folder"/}]=$(sha256sum < "$file" | cut -c1-64)
  done < <(find "$folder" -type f -print0)
  echo "${#expected_sums[@]} files"
fi
size_before=$(du -sk "$folder" | cut -f1)

step "Adding $folder"
"$crambler" folders add "$folder"

# Follows the helper until its first pass over the folder is done: the sweep
# has reached 100 %, no analysis runs, nothing waits and nothing is being
# compressed, twice in a row.
step "Following the first pass (the helper compresses a file only once it has been left alone for 30 s, looks again every 5 s and holds back while the machine is busy; at most ${timeout} s)"

# Sets busy to the share of processor time spent on work since the last
# call (from /proc/stat), for saying why the helper holds back.
previous_cpu=""
busy=""
measure_processors() {
  local _ user nice system idle iowait rest now
  busy=""
  read -r _ user nice system idle iowait rest < /proc/stat || return 0
  now="$((user + nice + system)) $((user + nice + system + idle + iowait))"
  if [ -n "$previous_cpu" ]; then
    set -- $previous_cpu $now
    if [ "$4" -gt "$2" ]; then busy=$(( 100 * ($3 - $1) / ($4 - $2) )); fi
  fi
  previous_cpu=$now
}
start=$(date +%s)
last_line=""
quiet_polls=0
while :; do
  now=$(date +%s)
  if [ $((now - start)) -ge "$timeout" ]; then
    echo "run: the first pass did not end within $timeout s; the helper goes on in the background." >&2
    "$crambler" status >&2 || true
    echo "Its log: crambler log (the journal where the user manager runs it, else" \
      "${XDG_STATE_HOME:-$HOME/.local/state}/crambler/helper.log)" >&2
    "$crambler" log -n 20 >&2 || true
    exit 1
  fi
  if ! status=$("$crambler" status --json 2>&1); then
    echo "run: the helper does not answer: $status" >&2
    exit 1
  fi
  measure_processors
  line=$(jq -r --arg folder "$folder" --arg busy "$busy" '
    (.folders // [] | map(select(.path == $folder)) | first) as $f |
    "\(.state): folder \(if $f then "\($f.progress)% swept, \($f.savings) bytes saved" else "not listed yet" end), " +
    "\(.analysesRunning) analyses, \(.filesWaiting) files waiting" +
    (if .currentFile then ", compressing \(.currentFile | sub(".*/"; ""))"
     elif .heldBackByLoad then " - held back: the machine is busy" +
       (if $busy != "" then " (processors \($busy)% busy; it goes on below 70%)" else "" end)
     elif .state == "waiting" and .filesWaiting > 0 then " - waiting for files to settle (30 s after their last change)"
     elif .state == "waiting" then " - looking through the folder"
     else "" end)' <<<"$status")
  if [ "$line" != "$last_line" ]; then
    printf '[%4ss] %s\n' "$((now - start))" "$line"
    last_line=$line
  fi
  if jq -e --arg folder "$folder" '
      (.folders // [] | map(select(.path == $folder)) | first) as $f |
      $f != null and $f.progress >= 100 and .analysesRunning == 0 and .filesWaiting == 0 and .currentFile == null
      and .state != "compressing" and .state != "paused"' <<<"$status" >/dev/null; then
    quiet_polls=$((quiet_polls + 1))
    [ "$quiet_polls" -ge 2 ] && break
  else
    quiet_polls=0
  fi
  sleep 2
done
echo "First pass done in $(( $(date +%s) - start )) s"

step "What was saved"
# The totals by state, not the line of every file.
"$crambler" info -r --summary "$folder" || true
size_after=$(du -sk "$folder" | cut -f1)
echo "Space used by the folder: $size_before KiB before, $size_after KiB now"

step "Reading every file back through the view"
# The helper mounted a view (cramblefs) over the folder: every program now
# reads the compressed files there as the plain files they hold.
if ! findmnt -rn -t fuse.cramblefs -M "$folder" >/dev/null; then
  echo "run: no view is mounted over $folder" >&2
  exit 1
fi
findmnt -rn -o TARGET,FSTYPE,SOURCE -M "$folder"
checked=0
bad=0
while IFS= read -r -d '' file; do
  relative=${file#"$folder"/}
  if [ -n "$reference" ]; then
    if ! cmp -s "$file" "$reference/$relative"; then
      echo "DIFFERS: $relative" >&2
      bad=$((bad + 1))
    fi
  else
    # A file made after the snapshot has nothing to compare with.
    expected=${expected_sums[$relative]:-}
    actual=$(sha256sum < "$file" | cut -c1-64) || actual="unreadable"
    if [ -n "$expected" ] && [ "$expected" != "$actual" ]; then
      echo "DIFFERS (or changed meanwhile): $relative" >&2
      bad=$((bad + 1))
    fi
  fi
  checked=$((checked + 1))
done < <(find "$folder" -type f -print0)
if [ "$bad" -ne 0 ]; then
  echo "run: $bad of $checked files do not read back as they were" >&2
  exit 1
fi
echo "All $checked files read back byte for byte through the view (cmp, sha256sum: any program)."
largest=$(find "$folder" -type f -printf '%s %p\n' | sort -n | tail -n1 | cut -d' ' -f2-)
if [ -n "$largest" ]; then
  echo "Its largest file, as ls -l and du see it through the view (the size it holds, the space it takes):"
  ls -l "$largest"
  du -h "$largest"
fi

quoted=$(printf %q "$folder")
cat <<EOF

The helper goes on watching $folder: files you add or change there are
compressed once they have been left alone for 30 s.

  source $(printf %q "$env_file")
      reach this helper from another shell (the commands below need it)
  crambler status
      what it is doing (--json for scripts)
  crambler folders remove $quoted
      stop watching the folder: the helper brings its files back to plain,
      then takes its view off (--keep-compressed leaves them compressed)
  crambler unmount $quoted
      take the view away (the helper mounts it again while it watches the
      folder; then every other program sees the compressed images)
  crambler config ignoreSystemLoad off
      let it hold back again while the machine is busy
  crambler quit
      stop the helper
EOF
if [ -f "$run_dir/bus/pid" ] && [ "${DBUS_SESSION_BUS_ADDRESS:-}" = "$(cat "$run_dir/bus/address" 2>/dev/null)" ]; then
  echo "  kill $(cat "$run_dir/bus/pid")"
  echo "      then stop the private bus"
fi
