#!/usr/bin/env bash
# Renders the settings window and the status item's menu offscreen into
# docs/ (or the folder given), from a build in BUILD_DIR (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
out=${1:-docs}
cmake --build "$build_dir" --target crambler-settings >/dev/null
QT_QPA_PLATFORM=offscreen "$build_dir/crambler-settings" --render-pictures "$out"
