#!/usr/bin/env bash
# What compressing a tree in place costs until it is on disk, against writing
# the same tree into a folder and syncing it, in the same run: on a folder
# of a file system that compresses by itself (a btrfs mounted with
# compress-force=zlib:5) that is the goal to meet; on the work folder's own
# disk it is a plain copy.
#
#   bash bench/compress_sync.sh [BUILD_DIR] [SOURCE] [RUNS] [COMPARE_FOLDER]
#
# BUILD_DIR defaults to build-release; SOURCE to /usr/share/doc; RUNS to 3;
# COMPARE_FOLDER to none (the copy on the work folder's disk only). The work
# folder is made under $BENCH_WORK (default /var/tmp), which must be on a
# real disk with user extended attributes. Each run takes a fresh copy,
# syncs, then times `crambler compress -r -j2` followed by sync. Prints
# every run and the ratio of the medians; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
source_folder=${2:-/usr/share/doc}
runs=${3:-3}
compare=${4:-}
[ -x "$build/crambler" ] || { echo "no $build/crambler: build first" >&2; exit 1; }

work=$(mktemp -d "${BENCH_WORK:-/var/tmp}/crambler-sync.XXXXXX")
cleanup() { rm -rf "$work"; [ -n "$compare" ] && rm -rf "$compare/crambler-sync-copy" || true; }
trap cleanup EXIT
export XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$XDG_DATA_HOME" "$TMPDIR"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
timed() { local start; start=$(now); "$@" >/dev/null; sync; echo "$(now) - $start" | bc; }

compress_times=() copy_times=() compare_times=()
for run in $(seq 1 "$runs"); do
  rm -rf "$work/tree" "$work/copy"; cp -a "$source_folder" "$work/tree"; sync
  compress_times+=("$(timed "$build/crambler" compress -r -j2 -q "$work/tree")")
  copy_times+=("$(timed cp -a "$source_folder" "$work/copy")")
  line="run $run: compress+sync ${compress_times[-1]} s, copy+sync on the same disk ${copy_times[-1]} s"
  if [ -n "$compare" ]; then
    rm -rf "$compare/crambler-sync-copy"; sync
    compare_times+=("$(timed cp -a "$source_folder" "$compare/crambler-sync-copy")")
    line+=", copy+sync into $compare ${compare_times[-1]} s"
  fi
  echo "$line"
done
compress=$(printf '%s\n' "${compress_times[@]}" | median)
copy=$(printf '%s\n' "${copy_times[@]}" | median)
echo "median: compress+sync $compress s; copy+sync $copy s; ratio $(echo "scale=2; $compress / $copy" | bc)"
if [ -n "$compare" ]; then
  other=$(printf '%s\n' "${compare_times[@]}" | median)
  echo "median: copy+sync into $compare $other s; compress+sync / that $(echo "scale=2; $compress / $other" | bc)"
fi
