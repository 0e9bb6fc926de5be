#!/usr/bin/env bash
# Crambler against a file system that compresses by itself: btrfs mounted
# with compress-force=zlib:5. Two loop images on the same disk, an ext4 one
# for Crambler and a btrfs one, get the same corpus; rounds alternate the
# two sides (and which one goes first) so that the load of a shared machine
# weighs on both alike. Prints, per job, the median ratio of the rounds,
# their range, the goal and whether the median meets it:
#
#   a  crambler compress -r -j2 + sync     against  cp -a into btrfs + sync
#   b  crambler expand -r -j2 + sync       against  cp -a of the plain tree on ext4 + sync
#   c  crambler expand -r of 2,000 small   against  zlib uncompress of the same 64 KiB
#      files (8-128 KiB of text)                    blocks in memory, one thread
#   d  reading every file through the      against  reading the tree on btrfs
#      view (cramblefs), warm and cold
#
# and the disk use of the compressed tree against btrfs, for the record.
# Runs as root (loop devices, mounts, dropping the page cache); needs
# btrfs-progs (apt-get install btrfs-progs), the kernel's btrfs, loop
# devices, fusermount3 and python3. What is missing is named and the
# benchmark is skipped (exit 0). It installs nothing, and removes on exit
# only the mounts, loop devices and files it made.
#
#   bash bench/peers.sh [--rounds N] [--corpus-mib N] [--corpus DIR]... [--dir DIR]
#
#   --rounds N      rounds of every job (default 3)
#   --corpus-mib N  at most N MiB of corpus (default 300)
#   --corpus DIR    take the corpus from DIR (may be repeated); default
#                   /usr/share/doc, /usr/include and /usr/lib/python3*
#   --dir DIR       where the two images go (default /var/tmp); both on
#                   the disk under DIR
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

rounds=3
corpus_mib=300
corpus_dirs=()
image_dir=/var/tmp
small_files=2000
view_timeout=300  # seconds one read of the tree through the view may take

usage() { sed -n '/^#   bash/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-2}"; }

while (($#)); do
  case $1 in
    --rounds) rounds=${2:?}; shift 2 ;;
    --corpus-mib) corpus_mib=${2:?}; shift 2 ;;
    --corpus) corpus_dirs+=("${2:?}"); shift 2 ;;
    --dir) image_dir=${2:?}; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "peers.sh: unknown option $1" >&2; usage ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ && $corpus_mib =~ ^[1-9][0-9]*$ ]] || { echo "peers.sh: --rounds and --corpus-mib take positive numbers" >&2; exit 2; }
if ((${#corpus_dirs[@]} == 0)); then
  for dir in /usr/share/doc /usr/include /usr/lib/python3*; do
    [[ -d $dir ]] && corpus_dirs+=("$dir")
  done
fi

skip() { echo "peers.sh: skipped: $*"; exit 0; }

# ---- What the benchmark needs ----------------------------------------------

check_needs() {
  ((EUID == 0)) || skip "needs root for loop devices, mounts and dropping the page cache"
  command -v mkfs.btrfs >/dev/null || skip "mkfs.btrfs is missing (apt-get install btrfs-progs)"
  command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is missing (apt-get install e2fsprogs)"
  command -v losetup >/dev/null || skip "losetup is missing (apt-get install mount)"
  command -v fusermount3 >/dev/null || skip "fusermount3 is missing (apt-get install fuse3)"
  command -v python3 >/dev/null || skip "python3 is missing"
  grep -qw btrfs /proc/filesystems || modprobe -q btrfs 2>/dev/null || true
  grep -qw btrfs /proc/filesystems || skip "the kernel has no btrfs (module btrfs)"
  [[ -e /dev/loop-control ]] || skip "no loop devices here (/dev/loop-control is missing)"
  [[ -e /dev/fuse ]] || skip "no FUSE here (/dev/fuse is missing)"
  [[ -d $image_dir ]] || { echo "peers.sh: $image_dir is not a folder" >&2; exit 2; }
}

# ---- Mounts and loop devices, undone on exit -------------------------------

work=""
made_loops=()
made_mounts=()
view_mounted=""
view_keeper=""
view_failure=""  # why reading through the view was given up

cleanup() {
  set +e
  [[ -n $view_mounted ]] && unmount_view
  for ((i = ${#made_mounts[@]} - 1; i >= 0; i--)); do
    umount "${made_mounts[i]}" 2>/dev/null || umount -l "${made_mounts[i]}"
  done
  for loop in "${made_loops[@]}"; do
    losetup -d "$loop"
  done
  [[ -n $work ]] && rm -rf "$work"
}

# An image file of SIZE MiB formatted by MKFS, mounted on WHERE with OPTIONS.
make_volume() {
  local name=$1 mib=$2 where=$3 options=$4 mkfs=$5 loop
  truncate -s "${mib}M" "$work/$name.img"
  loop=$(losetup -f --show "$work/$name.img") || skip "no free loop device (losetup -f failed)"
  made_loops+=("$loop")
  $mkfs "$loop" >/dev/null
  mkdir -p "$where"
  mount -o "$options" "$loop" "$where"
  made_mounts+=("$where")
}

mount_view() {
  "$cramblefs" "$1"
  for _ in $(seq 100); do
    if findmnt -n --mountpoint "$1" >/dev/null; then
      view_mounted=$1
      view_keeper=$(pgrep -nfx "$cramblefs $1")
      return
    fi
    sleep 0.1
  done
  echo "peers.sh: cramblefs did not mount $1" >&2
  exit 1
}

# A view that does not answer cannot unmount itself: its processes (the
# ones this benchmark started) are ended by id, then the mount goes.
unmount_view() {
  if ! fusermount3 -u "$view_mounted" 2>/dev/null; then
    if [[ -n $view_keeper ]]; then
      kill -9 $(pgrep -P "$view_keeper") "$view_keeper" 2>/dev/null
      sleep 1
    fi
    fusermount3 -u "$view_mounted" 2>/dev/null || umount -l "$view_mounted" 2>/dev/null || true
  fi
  # Unmounted, the view's processes end; one that hangs is ended by id.
  if [[ -n $view_keeper ]]; then
    for _ in $(seq 50); do
      kill -0 "$view_keeper" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 $(pgrep -P "$view_keeper") "$view_keeper" 2>/dev/null || true
  fi
  view_mounted=""
  view_keeper=""
}

# ---- Building --------------------------------------------------------------

# Release, as bench/run.sh builds it.
build() {
  local build_dir=${BUILD_DIR:-build-bench} generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$repo" -B "$repo/$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCRAMBLE_SANITIZE=OFF \
    -DCRAMBLE_BENCH=ON -DCRAMBLE_TESTS=OFF >/dev/null
  cmake --build "$repo/$build_dir" --target crambler cramblefs -j "${JOBS:-2}" >/dev/null
  crambler=$repo/$build_dir/crambler
  cramblefs=$repo/$build_dir/cramblefs
  [[ -x $crambler ]] || crambler=$(find "$repo/$build_dir" -name crambler -type f -perm -u+x | head -1)
  [[ -x $cramblefs ]] || cramblefs=$(find "$repo/$build_dir" -name cramblefs -type f -perm -u+x | head -1)
}

# ---- Timing ----------------------------------------------------------------

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }

# Seconds the command takes, into the variable named first.
timed() {
  local into=$1 start
  shift
  start=$EPOCHREALTIME
  "$@"
  printf -v "$into" '%s' "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')"
}

# Figures by name: "a.crambler" -> "12.1 11.8 12.4"
declare -A seconds=()
record() { seconds[$1]+="$2 "; }

# ---- The corpus ------------------------------------------------------------

# Regular files of the corpus folders, in name order, up to the limit;
# copied with their folders into DEST.
copy_corpus() {
  local dest=$1
  mkdir -p "$dest"
  python3 - "$((corpus_mib << 20))" "${corpus_dirs[@]}" > "$work/corpus.list" <<'PY'
import os, sys
limit, total = int(sys.argv[1]), 0
for top in sys.argv[2:]:
    for folder, subfolders, names in os.walk(top):
        subfolders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if total >= limit or not os.path.isfile(path) or os.path.islink(path):
                continue
            total += os.path.getsize(path)
            sys.stdout.write(path + "\0")
PY
  tar -cf - --null --files-from "$work/corpus.list" 2>/dev/null | tar -xpf - -C "$dest"
}

# SMALL_FILES files of 8-128 KiB cut from the corpus's text (files that
# zlib halves, no archives), in folders of 100; and the same files' 64 KiB
# blocks compressed by zlib at level 5, as the engine's images hold them.
make_small_files() {
  local plain=$1 dest=$2 blocks=$3
  python3 - "$plain" "$dest" "$blocks" "$small_files" <<'PY'
import os, pickle, random, sys, zlib
plain, dest, blocks_file, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
pool = bytearray()
for folder, subfolders, names in os.walk(plain):
    subfolders.sort()
    for name in sorted(names):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read(256 << 10)
        if len(data) >= 4096 and len(zlib.compress(data, 1)) < len(data) // 2:
            pool += data
    if len(pool) >= 32 << 20:
        break
if len(pool) < 1 << 20:
    sys.exit("the corpus holds too little text for the small files")
rng = random.Random(42)
blocks = []
for i in range(count):
    size = rng.randint(8 << 10, 128 << 10)
    at = rng.randrange(0, len(pool) - size)
    data = bytes(pool[at:at + size])
    folder = os.path.join(dest, "d%02d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%04d.txt" % i), "wb") as f:
        f.write(data)
    blocks += [zlib.compress(data[b:b + 65536], 5) for b in range(0, size, 65536)]
with open(blocks_file, "wb") as f:
    pickle.dump(blocks, f)
PY
}

# Seconds to uncompress every block once, on one thread.
raw_uncompress() {
  python3 - "$1" <<'PY'
import pickle, sys, time, zlib
with open(sys.argv[1], "rb") as f:
    blocks = pickle.load(f)
start = time.perf_counter()
for block in blocks:
    zlib.decompress(block, 15, 65536)
print("%.4f" % (time.perf_counter() - start))
PY
}

# ---- The jobs --------------------------------------------------------------

crambler_run() { TMPDIR=$ext4/tmp "$crambler" "$@" >/dev/null; }
# Through a pipe: GNU tar does not read the files when it writes to /dev/null.
read_tree() { tar -cf - -C "$1" . | cat >/dev/null; }
# The same through the view; a read that hangs or fails is given up, and
# the view with it.
read_view() {
  [[ -z $view_failure ]] || return 0
  local status=0
  timeout -s KILL "$view_timeout" tar -cf - -C "$ext4/tree" . 2>"$work/view-read.err" | cat >/dev/null || status=$?
  if ((status == 137)); then
    view_failure="a read of the tree through the view did not finish in $view_timeout s (the view hangs)"
  elif ((status)); then
    view_failure="a read of the tree through the view failed: $(head -1 "$work/view-read.err")"
  fi
}

# Runs the crambler side and the peer side of a job, the order alternating
# with the round. A side is a function that prepares, untimed, and one with
# _timed after its name that is timed (or that sets own_seconds itself).
pair() {
  local job=$1 ours=$2 theirs=$3 round=$4
  if ((round % 2)); then
    run_side "$job.crambler" "$ours"; run_side "$job.peer" "$theirs"
  else
    run_side "$job.peer" "$theirs"; run_side "$job.crambler" "$ours"
  fi
}

run_side() {
  local time
  own_seconds=""
  "$2"
  timed time "$2_timed"
  record "$1" "${own_seconds:-$time}"
}

# Every side has a preparation (untimed) and its timed part.
compress_ext4() { drop_caches; }
compress_ext4_timed() { crambler_run compress --no-exclusions -r -j2 "$ext4/tree"; sync; }
copy_btrfs() { rm -rf "$btrfs/tree"; drop_caches; }
copy_btrfs_timed() { cp -a "$ext4/plain" "$btrfs/tree"; sync; }

expand_ext4() { drop_caches; }
expand_ext4_timed() { crambler_run expand -r -j2 "$ext4/tree"; sync; }
copy_ext4() { rm -rf "$ext4/copy"; drop_caches; }
copy_ext4_timed() { cp -a "$ext4/plain" "$ext4/copy"; sync; }

expand_small() { crambler_run compress --no-exclusions -r -j2 "$ext4/small"; sync; }
expand_small_timed() { crambler_run expand -r -j1 "$ext4/small"; }
expand_small_all() { crambler_run compress --no-exclusions -r -j2 "$ext4/small"; sync; }
expand_small_all_timed() { crambler_run expand -r "$ext4/small"; }
raw_zlib() { sync; }
# Timed inside its process: no start-up, no loading of the blocks.
raw_zlib_timed() { own_seconds=$(raw_uncompress "$work/blocks.pickle"); }

read_view_warm() { read_view; }
read_view_warm_timed() { read_view; }
read_btrfs_warm() { read_tree "$btrfs/tree"; }
read_btrfs_warm_timed() { read_tree "$btrfs/tree"; }
read_view_cold() { drop_caches; }
read_view_cold_timed() { read_view; }
read_btrfs_cold() { drop_caches; }
read_btrfs_cold_timed() { read_tree "$btrfs/tree"; }

# Disk use after the copy: the compressed tree's blocks on ext4 against the
# data and metadata btrfs holds (one copy of each).
record_disk_use() {
  local ours theirs
  ours=$(du -s --block-size=1 "$ext4/tree" | cut -f1)
  theirs=$(btrfs filesystem df -b "$btrfs" | awk -F'used=' '/^(Data|Metadata)/ { sum += $2 } END { print sum }')
  record du.crambler "$ours"
  record du.peer "$theirs"
}

one_round() {
  local round=$1
  echo "round $round of $rounds: a (compress) ..."
  pair a compress_ext4 copy_btrfs "$round"
  record_disk_use
  echo "round $round of $rounds: d (reading through the view) ..."
  if [[ -z $view_failure ]]; then
    mount_view "$ext4/tree"
    pair d_warm read_view_warm read_btrfs_warm "$round"
    pair d_cold read_view_cold read_btrfs_cold "$round"
    unmount_view
    [[ -z $view_failure ]] || echo "peers.sh: job d given up: $view_failure" >&2
  fi
  echo "round $round of $rounds: b (expand) ..."
  pair b expand_ext4 copy_ext4 "$round"
  rm -rf "$ext4/copy"
  echo "round $round of $rounds: c (small files) ..."
  pair c expand_small raw_zlib "$round"
  pair c2 expand_small_all raw_zlib "$round"
  print_round
}

# This round's seconds, crambler's against the peer's, as they come.
print_round() {
  local job line="  seconds (crambler/peer):"
  for job in a d_warm d_cold b c c2; do
    [[ $job == d_* && -n $view_failure ]] && continue
    line+=" $job $(last "$job.crambler")/$(last "$job.peer")"
  done
  echo "$line  load $(cut -d' ' -f1 /proc/loadavg)"
}
last() { local all=(${seconds[$1]:--}); echo "${all[-1]}"; }

# ---- Figures ---------------------------------------------------------------

# Median, lowest and highest of the per-round ratios OURS/THEIRS (or
# THEIRS/OURS for a throughput), then the goal's verdict.
report() {
  local label=$1 job=$2 way=$3 goal=$4
  if [[ $job == d_* && -n $view_failure ]]; then
    printf '  %-58s not measured: %s\n' "$label" "$view_failure"
    return
  fi
  python3 - "$label" "$way" "$goal" "${seconds[$job.crambler]}" "${seconds[$job.peer]}" <<'PY'
import statistics, sys
label, way, goal, ours, theirs = sys.argv[1:6]
ours, theirs = [float(x) for x in ours.split()], [float(x) for x in theirs.split()]
ratios = [o / t if way == "time" else t / o for o, t in zip(ours, theirs)]
median = statistics.median(ratios)
if goal == "-":
    verdict = "(no goal)"
else:
    bound = float(goal[2:])
    verdict = "met" if (median <= bound if goal.startswith("<=") else median >= bound) else "NOT met"
print("  %-58s %6.2f  %5.2f-%-5.2f  %-8s %s" % (label, median, min(ratios), max(ratios), goal, verdict))
shown = lambda xs: " ".join("%.2f" % x if x < 1e5 else "%.1f MiB" % (x / 2**20) for x in xs)
print("  %-58s %s against %s" % ("", shown(ours), shown(theirs)))
PY
}

print_figures() {
  echo
  echo "Crambler against btrfs compress-force=zlib:5, $rounds rounds (median, range min-max, goal)"
  echo "corpus: $(du -sh --apparent-size "$ext4/plain" | cut -f1) in $(find "$ext4/plain" -type f | wc -l) files" \
    "from ${corpus_dirs[*]}; small files: $small_files, $(du -sh --apparent-size "$ext4/small" | cut -f1)"
  echo "load before: $load_before"
  echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) processors)"
  printf '  %-58s %6s  %-11s  %-8s %s\n' "job (ratio)" median range goal verdict
  report "a compress -r -j2 + sync / cp -a into btrfs + sync (time)" a time "<=1.0"
  report "b expand -r -j2 + sync / cp -a on ext4 + sync (time)" b time "<=2"
  report "c expand -r -j1, small files / raw zlib uncompress (speed)" c speed ">=0.8"
  report "c expand -r (default jobs), same / raw zlib (speed)" c2 speed "-"
  report "d read through the view, warm / btrfs, warm (speed)" d_warm speed ">=1.0"
  report "d read through the view, cold / btrfs, cold (speed)" d_cold speed "-"
  report "du of the compressed tree / btrfs data + metadata (bytes)" du time "-"
  echo "  (the second line of each job: crambler's figures against the peer's, per round, in seconds or bytes)"
}

# ---- Main ------------------------------------------------------------------

check_needs
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "building Release (crambler, cramblefs) ..."
build
work=$(mktemp -d "$image_dir/crambler-peers.XXXXXX")
trap cleanup EXIT
trap 'exit 130' INT TERM
ext4=$work/ext4
btrfs=$work/btrfs
make_volume ext4 $((corpus_mib * 4 + 1024)) "$ext4" defaults "mkfs.ext4 -q -F"
make_volume btrfs $((corpus_mib * 2 + 1024)) "$btrfs" compress-force=zlib:5 "mkfs.btrfs -q -f"
mkdir -p "$ext4/tmp"
echo "copying the corpus ..."
copy_corpus "$ext4/plain"
cp -a "$ext4/plain" "$ext4/tree"
make_small_files "$ext4/plain" "$ext4/small" "$work/blocks.pickle"
for ((round = 1; round <= rounds; round++)); do
  one_round "$round"
done
if diff -r -q "$ext4/plain" "$ext4/tree" >/dev/null; then
  echo "after the last expansion the tree equals the corpus"
else
  echo "peers.sh: after the last expansion the tree differs from the corpus" >&2
  exit 1
fi
print_figures
