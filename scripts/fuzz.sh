#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build folder, and runs each one
# for a bounded time, one after the other.
#
#   scripts/fuzz.sh [TARGET...]      every *Fuzzer target when none is named
#
#   FUZZ_SECONDS     seconds per target (default 60)
#   FUZZ_BUILD_DIR   build folder (default build-fuzz); the growing corpus
#                    is kept in it under corpus/<target>, crashes under
#                    findings/
#
# Exits non-zero when a target found a crash, a leak or a slow input.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}

bash scripts/install-deps.sh
# libFuzzer comes with clang's runtime libraries.
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! command -v clang++ >/dev/null || ! echo "$probe" | clang++ -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
  echo "Installing clang and libFuzzer"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCRAMBLE_FUZZ=ON -DCRAMBLE_TESTS=OFF -DCRAMBLE_BENCH=OFF
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*Fuzzer.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
mkdir -p "$build_dir/findings"
failed=()
for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  seeds="$build_dir/seeds/$target"
  rm -rf "$seeds"
  mkdir -p "$corpus" "$seeds"
  CRAMBLE_FUZZ_WRITE_SEEDS="$(realpath "$seeds")" "$build_dir/fuzz/$target"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$build_dir/findings/$target-")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  echo "== $target: $seconds s"
  if ! "$build_dir/fuzz/$target" "${options[@]}" "$corpus" "$seeds"; then
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Findings (see $build_dir/findings): ${failed[*]}"
  exit 1
fi
echo "No findings."
