#!/usr/bin/env bash
# Walk benchmark on a generated 200k-file tree (warm cache): the explorer's
# count mode (1 producer as the scanner runs it, and 4 producers) side by side
# with `find ROOT -type f | wc -l` and fd, then the consume mode with 8
# consumers that open and read every file beneath its verified folder, with 1
# and with 4 producers (4 must not be slower than 1).
#   bench/sdk_fs_multi_explorer/run.sh [TREE_DIR]
# Needs fdfind (Debian package fd-find); uses hyperfine when installed.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build/walker-bench}
tree=${1:-${TMPDIR:-/tmp}/fswalk-bench-tree}
files=200000

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYL_SANITIZE=none -DVYL_BENCH=ON >/dev/null
cmake --build "$build" --target bench_fs_walk >/dev/null
walk=$build/bench/sdk_fs_multi_explorer/bench_fs_walk

if [ ! -f "$tree/.complete" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  python3 bench/sdk_fs_multi_explorer/make_tree.py "$tree" "$files"
  touch "$tree/.complete"
fi
command -v fdfind >/dev/null || { echo "fdfind missing: apt-get install fd-find" >&2; exit 1; }

# Warm the cache and check that everyone sees the same files (+1: .complete).
echo "explorer: $("$walk" "$tree")   find: $(find "$tree" -type f | wc -l)   fd: $(fdfind -u -t f . "$tree" | wc -l)"

commands=(
  "$walk $tree"
  "$walk --producers 4 $tree"
  "find $tree -type f | wc -l"
  "fdfind -u -t f . $tree | wc -l"
  "$walk --producers 1 --consumers 8 --open $tree"
  "$walk --producers 4 --consumers 8 --open $tree"
)
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 3 --runs 15 "${commands[@]}"
else
  for c in "${commands[@]}"; do
    start=$(date +%s%N)
    for _ in 1 2 3 4 5; do bash -c "$c" >/dev/null; done
    echo "$c: $(( ($(date +%s%N) - start) / 5000000 )) ms"
  done
fi
