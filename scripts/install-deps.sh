#!/usr/bin/env bash
# Installs everything the build, the tests and the programs need on Debian 12.
# Idempotent: returns in seconds when every package is already present.
#
#   bash scripts/install-deps.sh [--packaging]
#
# --packaging adds what scripts/package.sh needs to build and check the
# Debian package (dpkg-shlibdeps, lintian).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  zlib1g-dev libdeflate-dev libsqlite3-dev sqlite3
  libplist-dev
  qt6-base-dev qt6-base-dev-tools libqt6dbus6 libqt6widgets6
  libfuse3-dev fuse3
  dbus dbus-daemon dbus-bin
  libgtest-dev libgmock-dev
  systemd   # systemd-analyze, to check the installed units
  jq        # the main job reads the helper's status with it
  rsync attr  # the view's tests copy through it with rsync -aX; getfattr for users
  make tar diffutils  # the view's table of everyday programs builds, archives and compares through it
  passwd util-linux   # useradd and setpriv: the view's tests act as another user
)
if [ "${1:-}" = --packaging ]; then
  packages+=(dpkg-dev lintian)
fi

missing=()
for p in "${packages[@]}"; do
  [ -n "$p" ] || continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
