#!/usr/bin/env bash
# The view's memory per node the kernel holds: cramblefs over a tree of
# FILES files (200,000 unless told) in folders of 100, `find -ls` through
# it, and the serving process's resident memory before and after the walk,
# against the nodes the walk made the kernel hold. The baseline is the same
# process before the walk; the goal is at most 100 bytes a node.
#
#   bench/view_nodes.sh PATH/TO/cramblefs [FILES]
set -euo pipefail
program=$(realpath "${1:?usage: view_nodes.sh PATH/TO/cramblefs [FILES]}")
files=${2:-200000}
per_folder=100
folders=$(( (files + per_folder - 1) / per_folder ))
work=$(mktemp -d)
tree="$work/tree"
cleanup() { fusermount3 -u "$tree" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$tree"
python3 - "$tree" "$files" "$per_folder" <<'PY'
import os, sys
tree, files, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(files):
    folder = os.path.join(tree, "folder%05d" % (i // per))
    if i % per == 0:
        os.mkdir(folder)
    open(os.path.join(folder, "file-with-a-name-%06d.txt" % i), "w").close()
PY
"$program" "$tree"
keeper=$(pgrep -nfx "$program $tree")
server=$(cat "/proc/$keeper/task/$keeper/children" | awk '{print $1}')
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
before=$(rss "$server")
find "$tree" -ls > /dev/null
after=$(rss "$server")
nodes=$(( files + folders ))
per_node=$(( (after - before) * 1024 / nodes ))
echo "nodes held after find -ls:   $nodes"
echo "serving process before walk: $before KiB (baseline)"
echo "serving process after walk:  $after KiB"
echo "per node:                    $per_node bytes   (goal <= 100; ratio to goal $(awk "BEGIN {printf \"%.2f\", $per_node / 100}"))"
echo "keeper process:              $(rss "$keeper") KiB"
