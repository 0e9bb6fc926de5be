#!/usr/bin/env bash
# Removes what scripts/install.sh put under a prefix, after giving the files
# back: stops the helper and the views, expands every file of every watched
# folder, and only when none is left compressed removes the programs, the
# units, the D-Bus service file and the autostart entry. What it cannot bring
# back it lists, and then it removes nothing: without the programs those
# files could not be read.
#
#   bash scripts/uninstall.sh [--prefix DIR]
#
# The prefix is ~/.local for a user and /usr/local for root, as for install.sh.
# For /usr/local (or /usr) as root, the folders of every user who has a
# helper folder are expanded, each as its user; otherwise those of the user
# running it, as its environment finds the helper's folder. The helper's
# settings and history stay in the users' folders (a later install watches
# the same folders again); remove ~/.local/share/Crambler and
# ~/.config/com.brisvalenton.CramblerHelper.plist to forget them too.
#
# Exit status: 0 removed; 1 refused (files still compressed, listed) or
# failed; 2 wrong command line or nothing installed there.
set -euo pipefail

usage() { echo "usage: bash scripts/uninstall.sh [--prefix DIR]" >&2; exit 2; }

if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix=${HOME:?HOME is not set}/.local; fi
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    *) usage ;;
  esac
done
case "$prefix" in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac
prefix=${prefix%/}

manifest=$prefix/share/crambler/install-manifest.txt
if [ ! -f "$manifest" ]; then
  echo "uninstall: nothing installed by scripts/install.sh under $prefix (no $manifest)" >&2
  exit 2
fi

leave=$prefix/lib/crambler/crambler-leave
if [ -x "$prefix/bin/crambler" ]; then
  [ -f "$leave" ] || leave=$(cd "$(dirname "$0")/.." && pwd)/packaging/crambler-leave.sh
  # A system-wide prefix serves every user; any other is one user's.
  if [ "$(id -u)" -eq 0 ] && { [ "$prefix" = /usr/local ] || [ "$prefix" = /usr ]; }; then
    bash "$leave" --every-user "$prefix" || {
      echo "uninstall: nothing was removed; Crambler stays installed under $prefix" >&2
      exit 1
    }
  else
    bash "$leave" "$prefix" || {
      echo "uninstall: nothing was removed; Crambler stays installed under $prefix" >&2
      exit 1
    }
  fi
fi

# The files, then the folders they leave empty (never the prefix itself nor
# anything above it).
removed=0
folders=()
while IFS= read -r file; do
  [ -n "$file" ] || continue
  if [ -d "$file" ] && [ ! -L "$file" ]; then
    # A folder the install made (share/crambler): removed below once empty.
    folders+=("$file")
    continue
  fi
  if [ -e "$file" ] || [ -L "$file" ]; then
    rm -f -- "$file"
    removed=$((removed + 1))
  fi
  folders+=("$(dirname -- "$file")")
done < "$manifest"
rm -f -- "$manifest"
folders+=("$prefix/share/crambler")
while IFS= read -r folder; do
  while [ "$folder" != "$prefix" ] && [ "$folder" != / ] && [[ "$folder" == "$prefix"/* ]] &&
        rmdir -- "$folder" 2>/dev/null; do
    folder=$(dirname -- "$folder")
  done
done < <(printf '%s\n' "${folders[@]}" | sort -u -r)
if [ "$(id -u)" -ne 0 ] && command -v systemctl >/dev/null; then
  systemctl --user daemon-reload >/dev/null 2>&1 || true
fi
echo "Removed Crambler from $prefix ($removed files)"
