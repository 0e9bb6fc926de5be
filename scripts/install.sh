#!/usr/bin/env bash
# Installs Crambler under a prefix: the programs in bin/, the helper in
# lib/crambler/helper/, resources and Info.plist in share/crambler, the manual
# page, the bash completion, the systemd user units, the D-Bus service file
# and the autostart entry. Builds a Release build first when there is none.
#
#   bash scripts/install.sh [--prefix DIR] [--no-session] [--no-build]
#
# The prefix is ~/.local for a user and /usr/local for root. For those two the
# autostart entry is also put where the session reads it (~/.config/autostart
# or /etc/xdg/autostart) and a running user manager is told to reload; any
# other prefix (or --no-session) stays self-contained under the prefix.
# BUILD_DIR chooses the build folder (default: build-release); --no-build
# installs what it holds as it is, without bringing it up to date first.
# Every installed file is recorded in share/crambler/install-manifest.txt
# under the prefix (kept across reinstalls), which scripts/uninstall.sh reads.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: bash scripts/install.sh [--prefix DIR] [--no-session] [--no-build]" >&2; exit 2; }

if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix=${HOME:?HOME is not set}/.local; fi
default_prefix=$prefix
session=yes
build=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --no-session) session=no; shift ;;
    --no-build) build=no; shift ;;
    -h|--help) usage ;;
    *) usage ;;
  esac
done
case "$prefix" in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac
prefix=${prefix%/}

build_dir=${BUILD_DIR:-build-release}
if [ "$build" = no ]; then
  [ -f "$build_dir/cmake_install.cmake" ] || { echo "install: $build_dir holds no build" >&2; exit 1; }
elif [ ! -f "$build_dir/CMakeCache.txt" ]; then
  BUILD_DIR=$build_dir bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCRAMBLE_TESTS=OFF -DCRAMBLE_BENCH=OFF
else
  # Brings an existing build up to date; a no-op when it is.
  cmake --build "$build_dir" -j "$(nproc)" >/dev/null
fi

# What this install put in place, from its own report: the build folder's
# install_manifest.txt belongs to whichever install from it ended last.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
cmake --install "$build_dir" --prefix "$prefix" > "$report" || { cat "$report"; exit 1; }
grep -v -- '-- Up-to-date:' "$report" || true
[ -x "$prefix/bin/crambler" ] || { echo "install: $prefix/bin/crambler is missing" >&2; exit 1; }
installed=$(sed -nE 's/^-- (Installing|Up-to-date): //p' "$report")

if [ "$session" = yes ]; then
  autostart=""
  if [ -n "${HOME:-}" ] && [ "$prefix" = "$HOME/.local" ]; then
    autostart=${XDG_CONFIG_HOME:-$HOME/.config}/autostart
  elif [ "$prefix" = /usr/local ] || [ "$prefix" = /usr ]; then
    autostart=/etc/xdg/autostart
  fi
  if [ -n "$autostart" ]; then
    mkdir -p "$autostart"
    install -m 644 "$prefix/etc/xdg/autostart/crambler-helper.desktop" "$autostart/crambler-helper.desktop"
    echo "-- Installing: $autostart/crambler-helper.desktop"
    installed+=$'\n'$autostart/crambler-helper.desktop
    # A running user manager reads new units only when told to.
    # (Nothing to do, and nothing fails, where none runs.)
    if [ "$(id -u)" -ne 0 ] && command -v systemctl >/dev/null; then
      systemctl --user daemon-reload >/dev/null 2>&1 || true
    fi
  fi
fi
# What every install put in place, for scripts/uninstall.sh: merged with what
# earlier installs into this prefix recorded.
manifest=$prefix/share/crambler/install-manifest.txt
[ -f "$manifest" ] && installed+=$'\n'$(cat "$manifest")
merged=$(printf '%s\n' "$installed" | sed '/^$/d' | sort -u)
printf '%s\n' "$merged" > "$manifest.new" && mv "$manifest.new" "$manifest"
echo "Installed Crambler under $prefix (bash scripts/uninstall.sh$( [ "$prefix" = "$default_prefix" ] || printf ' --prefix %q' "$prefix") removes it)"
