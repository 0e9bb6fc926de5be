#!/usr/bin/env bash
# The main job: installs what is missing, builds, and compresses a sample
# folder with `crambler compress`, printing what it saved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export BUILD_DIR=${BUILD_DIR:-build-release}
bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCRAMBLE_TESTS=OFF -DCRAMBLE_BENCH=OFF
folder=${1:-}
if [ -z "$folder" ]; then
  folder=$(mktemp -d "${TMPDIR:-/tmp}/crambler-sample.XXXXXX")
  # A sample worth compressing: this project's sources and the system's
  # license texts (larger text files, as documents and logs are).
  cp -r Classes README.md "$folder"/
  [ -d /usr/share/common-licenses ] && cp -r /usr/share/common-licenses "$folder"/licenses
  echo "Sample folder: $folder"
fi
"$BUILD_DIR/crambler" compress -r "$folder"
