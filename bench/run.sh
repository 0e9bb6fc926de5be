#!/usr/bin/env bash
# Builds Release (with the benchmarks) and runs one: the engine benchmark,
# or the one named by BENCH (e.g. BENCH=bench_pipeline). Arguments go to it,
# e.g. --corpus-mib 64 --big-mib 256.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCRAMBLE_SANITIZE=OFF \
  -DCRAMBLE_BENCH=ON -DCRAMBLE_TESTS=OFF >/dev/null
bench=${BENCH:-bench_engine}
cmake --build "$build_dir" --target "$bench" crambler cramblefs -j "${JOBS:-2}"
"$build_dir/bench/$bench" "$@"
