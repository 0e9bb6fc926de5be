#!/usr/bin/env bash
# What any FUSE file system costs on this machine, beside what the view
# costs: the same jobs directly on the disk, through cramblefs, and through
# the reference low-level passthrough file system that libfuse ships as an
# example (passthrough_ll.c, in libfuse3-dev; built here, with its
# attribute support on and its longest caching). The reference does no more
# than forward each request to the file beneath, so its ratio to the disk is
# the floor a view reached through FUSE starts from here:
#
#   first stat walk   `find -printf %s` of a tree of FILES plain files in
#                     folders of 100, through a fresh mount (pages and
#                     entries of the real tree cached beneath)
#   untar             `tar -xf` of a source tree of 3,000 files into an
#                     empty folder
#   plain reads       96 MiB of plain files cached beneath, read through a
#                     fresh mount
#
# Each side is mounted over its own copy of the folder, as cramblefs is;
# best of ROUNDS rounds; prints times and ratios, asserts nothing.
#
#   bench/fuse_floor.sh PATH/TO/cramblefs [FILES] [ROUNDS]
#
# Needs fusermount3, mountpoint, cc, pkg-config, python3 and libfuse3-dev,
# and an open-file limit above FILES + 4,000: the reference keeps a
# descriptor for every node the kernel holds.
set -euo pipefail
shopt -s inherit_errexit
program=$(realpath "${1:?usage: fuse_floor.sh PATH/TO/cramblefs [FILES] [ROUNDS]}")
files=${2:-10000}
rounds=${3:-3}
example=/usr/share/doc/libfuse3-dev/examples/passthrough_ll.c

skip() { echo "fuse_floor.sh: skipped: $*"; exit 0; }
[[ -e /dev/fuse ]] || skip "no FUSE here (/dev/fuse is missing)"
[[ -f $example ]] || skip "$example is missing (apt-get install libfuse3-dev)"
command -v cc >/dev/null || skip "no C compiler"
for tool in fusermount3 mountpoint pkg-config python3; do
  command -v $tool >/dev/null || skip "$tool is missing"
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
limit=$(ulimit -n)
((files + 4000 < limit)) || skip "the reference needs a descriptor a node: $files files and the untarred tree against an open-file limit of $limit"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/fuse-floor-XXXXXX")
mounted=()
cleanup() {
  for folder in "${mounted[@]}"; do fusermount3 -u -z "$folder" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

reference=$work/passthrough_ll
# shellcheck disable=SC2046
cc -O2 -w "$example" -o "$reference" $(pkg-config --cflags --libs fuse3) || skip "the reference does not build"

python3 - "$work" "$files" <<'PY'
import os, random, sys
work, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = b"the view reads a folder through the kernel and answers each request ".split()
def text(size):
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])
for side in ("direct", "view", "reference"):
    tree = os.path.join(work, side, "tree")
    for i in range(files):
        folder = os.path.join(tree, "d%03d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, "f%05d.txt" % i), "wb") as f:
            f.write(b"x" * (300 + i % 700))
    os.makedirs(os.path.join(work, side, "plain"))
    body = text(1 << 20)
    for i in range(12):
        with open(os.path.join(work, side, "plain", "p%02d" % i), "wb") as f:
            f.write(body * 8)
source = os.path.join(work, "packed", "src")
for i in range(3000):
    folder = os.path.join(source, "m%02d" % (i // 100), "s%d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "unit%04d.c" % i), "wb") as f:
        f.write(text(200 + rng.randrange(20000)))
PY
tar -cf "$work/src.tar" -C "$work/packed" src
rm -rf "$work/packed"
sync

mount_side() {
  local side=$1 folder=$work/$1
  [[ $side == direct ]] && return 0
  mounted+=("$folder")
  case $side in
    view) "$program" "$folder" ;;
    reference) "$reference" -o "source=$folder,cache=always,timeout=86400,xattr" "$folder" ;;
  esac
  for _ in $(seq 100); do
    mountpoint -q "$folder" && return 0
    sleep 0.05
  done
  echo "fuse_floor.sh: $side did not mount" >&2
  exit 1
}
unmount_side() { [[ $1 == direct ]] || fusermount3 -u "$work/$1"; }

# The seconds a command took; a command that fails ends the benchmark.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null || { echo "fuse_floor.sh: $* failed" >&2; exit 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.4f", b - a}'
}
walk() { find "$1" -printf '%s\n'; }
read_plain() { cat "$1"/p*; }  # to /dev/null: GNU cat reads it all
untar() { tar -xf "$work/src.tar" -C "$1"; }
best() { awk -v a="${1:-1e9}" -v b="$2" 'BEGIN {print (b < a ? b : a)}'; }

declare -A best_walk best_untar best_read
for round in $(seq "$rounds"); do
  for side in direct view reference; do
    folder=$work/$side
    cat "$work/$side"/plain/p* >/dev/null  # cached beneath
    walk "$folder/tree" >/dev/null       # and the real tree's entries
    mount_side "$side"
    took=$(seconds walk "$folder/tree")
    best_walk[$side]=$(best "${best_walk[$side]:-}" "$took")
    took=$(seconds read_plain "$folder/plain")
    best_read[$side]=$(best "${best_read[$side]:-}" "$took")
    rm -rf "$folder/untar"
    mkdir "$folder/untar"
    sync
    took=$(seconds untar "$folder/untar")
    best_untar[$side]=$(best "${best_untar[$side]:-}" "$took")
    unmount_side "$side"
    sync  # its writes are not left for the next side's clock
  done
  echo "round $round of $rounds done"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
line() {
  local name=$1 view=$2 reference=$3 direct=$4
  printf '%-20s direct %7.3f s   view %7.3f s (%5s x)   reference %7.3f s (%5s x)   view/reference %s\n' \
    "$name" "$direct" "$view" "$(ratio "$view" "$direct")" "$reference" "$(ratio "$reference" "$direct")" \
    "$(ratio "$view" "$reference")"
}
echo
echo "best of $rounds rounds; tree of $files files; times against the disk directly:"
line "first stat walk" "${best_walk[view]}" "${best_walk[reference]}" "${best_walk[direct]}"
line "untar 3,000 files" "${best_untar[view]}" "${best_untar[reference]}" "${best_untar[direct]}"
line "plain reads 96 MiB" "${best_read[view]}" "${best_read[reference]}" "${best_read[direct]}"
