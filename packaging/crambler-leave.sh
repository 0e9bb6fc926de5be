#!/bin/bash
# Gives a user their files back before Crambler's programs go away: without
# them a compressed file is an unreadable blob. Stops this user's helper and
# the views of the folders it watches, expands every file of every watched
# folder, and checks that none is left compressed.
#
#   crambler-leave PREFIX                 as the user whose folders they are
#   crambler-leave --every-user PREFIX    as root: for every user who has a
#                                         helper folder, as that user
#
# PREFIX is the installation whose programs do the work (bin/crambler and
# lib/crambler/helper/crambler-helper below it). The helper's settings and
# history are kept: a later install watches the same folders again.
#
# Exit status: 0 when every file of every watched folder is plain; 1 when
# some could not be brought back (listed on standard error, one per line,
# after "still compressed:"); 2 when the command line was wrong.
set -uo pipefail

if [ "${1:-}" = --every-user ] && [ $# -eq 2 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "crambler-leave: --every-user needs root" >&2; exit 2; }
  self=$(readlink -f "$0")
  status=0
  while IFS=: read -r name _ uid _ _ home _; do
    [ -n "$home" ] && [ -d "$home" ] || continue
    # The helper's folder where it keeps its history (the older name too).
    [ -d "$home/.local/share/Crambler" ] || [ -d "$home/.local/share/Cramble" ] || continue
    runtime=/run/user/$uid
    environment=(HOME="$home" USER="$name" LOGNAME="$name" PATH=/usr/bin:/bin)
    if [ -d "$runtime" ]; then
      environment+=(XDG_RUNTIME_DIR="$runtime")
      [ -S "$runtime/bus" ] && environment+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus")
    fi
    if [ "$uid" -eq 0 ]; then
      env -i "${environment[@]}" bash "$self" "$2" || status=1
    else
      runuser -u "$name" -- env -i "${environment[@]}" bash "$self" "$2" || status=1
    fi
  done < <(getent passwd)
  exit "$status"
fi

[ $# -eq 1 ] && [ -x "$1/bin/crambler" ] || { echo "usage: crambler-leave PREFIX (with PREFIX/bin/crambler)" >&2; exit 2; }
prefix=${1%/}
crambler=$prefix/bin/crambler
# As the kernel names the program a process runs: without symbolic links.
helper=$(readlink -f "$prefix/lib/crambler/helper/crambler-helper")
user=$(id -un)
say() { echo "crambler-leave ($user): $*"; }

# Every folder whose files may be compressed (watched, or removed and still
# being expanded), one a line, from the helper's history (read without it).
folders=()
if listing=$("$crambler" folders list --paths 2>&1); then
  while IFS= read -r folder; do
    [ -n "$folder" ] && folders+=("$folder")
  done <<<"$listing"
elif [ -e "${XDG_DATA_HOME:-${HOME:-/nonexistent}/.local/share}/Crambler/history.db" ]; then
  # A history that cannot be read may name folders still compressed.
  say "the watched folders cannot be listed: $listing" >&2
  exit 1
fi

# This user's helpers of this installation, by the program they run. They
# are asked to quit in order: by message, else by SIGTERM (the same quit).
helper_pids() {
  local entry exe
  for entry in /proc/[0-9]*; do
    [ -O "$entry" ] || continue
    exe=$(readlink "$entry/exe" 2>/dev/null) || continue
    [ "$exe" = "$helper" ] || [ "$exe" = "$helper (deleted)" ] && echo "${entry#/proc/}"
  done
}

pids=$(helper_pids)
if [ -n "$pids" ]; then
  say "stopping the helper (pid $(echo $pids)); it finishes the file in progress first"
  if command -v systemctl >/dev/null && systemctl --user is-active --quiet crambler-helper.service 2>/dev/null; then
    systemctl --user stop crambler-helper.service >/dev/null 2>&1
  fi
  "$crambler" quit >/dev/null 2>&1
  # SIGTERM is the same orderly quit, for a helper on a bus out of reach.
  for _ in $(seq 1 10); do
    pids=$(helper_pids)
    [ -z "$pids" ] && break
    sleep 1
  done
  [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
  for _ in $(seq 1 120); do
    pids=$(helper_pids)
    [ -z "$pids" ] && break
    sleep 1
  done
  if [ -n "$pids" ]; then
    say "the helper (pid $(echo $pids)) did not stop within two minutes; nothing was expanded" >&2
    exit 1
  fi
fi

# Without its view a folder shows its real files, which expand turns back
# into plain ones in place.
left=()
for folder in "${folders[@]}"; do
  if [ ! -d "$folder" ]; then
    say "$folder is gone; nothing to expand there"
    continue
  fi
  if command -v findmnt >/dev/null && findmnt -rn -t fuse.cramblefs -M "$folder" >/dev/null 2>&1; then
    say "taking the view off $folder"
    "$crambler" unmount "$folder" || true
  fi
  say "expanding $folder"
  "$crambler" expand -r -q "$folder" >/dev/null
  # What stays compressed (damaged files, files with several names, files
  # that failed): every state but plain and other (links, devices, sockets
  # have no contents to bring back), as "STATE: PATH" from the JSON lines.
  while IFS= read -r line; do
    left+=("$line")
  done < <("$crambler" info -r --json "$folder" 2>&1 |
           sed -nE 's/^,?\{"path":("([^"\\]|\\.)*"),"state":"([^"]*)".*$/\3: \1/p' |
           grep -v -E '^(plain|other): ')
done

if [ ${#left[@]} -gt 0 ]; then
  {
    say "${#left[@]} files could not be brought back to plain; Crambler's programs are needed to read them."
    echo "still compressed:"
    printf '  %s\n' "${left[@]}"
    echo "Expand or copy them out (crambler expand FILE, crambler cat FILE > COPY), then try again."
  } >&2
  exit 1
fi
[ ${#folders[@]} -eq 1 ] && noun=folder || noun=folders
say "${#folders[@]} watched $noun, every file plain"
exit 0
