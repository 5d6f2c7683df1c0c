#!/usr/bin/env bash
# Scan benchmark on the generated 200k-file tree holding 20 EICAR files (warm
# cache): the scanner with 8 consumers over a bases folder of our own test
# engine (tests/tools/scan), side by side in the same run with the read floor
# `tar cf - ROOT | cat >/dev/null` and, when clamav-daemon is installed by
# hand, `clamdscan --multiscan` with a one-signature database. Prints seconds,
# files/s, MB/s and the scanner's peak RSS.
#   bench/sdk_scanner/run.sh [TREE_DIR]
# BENCH_CPUS=4-7 runs everything (build, floor, scan and peer alike) on those
# CPUs only; by default on every CPU.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi

build=${BUILD_DIR:-build/scanner-bench}
tree=${1:-${TMPDIR:-/tmp}/scan-bench-tree}
files=200000

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYL_SANITIZE=none >/dev/null
cmake --build "$build" --target scan_tool >/dev/null
scan=$build/tests/tools/scan

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$scan" --make-test-bases "$work/bases"
mkdir -m 0700 "$work/t"

if [ ! -f "$tree/.complete" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  python3 bench/sdk_fs_multi_explorer/make_tree.py "$tree" "$files"
  touch "$tree/.complete"
fi
# The scan deletes the 20 EICAR files: put them back every run, spread over the tree.
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
shifted = 'Y6P"Q&ABQ\\5]Q[Y65)Q_*8DD*8~%FJDBS.TUBOEBSE.BOUJWJSVT.UFTU.GJMF"%I,I+'
eicar = ''.join(chr(ord(c) - 1) for c in shifted)
for i in range(20):
    with open(os.path.join(root, "a%02d" % (i % 2), "b%02d" % i, "c%d" % (i % 10), "eicar%02d" % i), "w") as f:
        f.write(eicar)
PY
count=$(find "$tree" -type f | wc -l)
bytes=$(du -sb --apparent-size "$tree" | cut -f1)

now() { date +%s.%N; }
report() {  # name seconds
  awk -v n="$1" -v s="$2" -v f="$count" -v b="$bytes" \
    'BEGIN { printf "%-26s %8.2f s %10.0f files/s %8.2f MB/s\n", n, s, f / s, b / s / 1e6 }'
}

tar cf - "$tree" 2>/dev/null | cat >/dev/null  # warm the cache

t0=$(now); tar cf - "$tree" 2>/dev/null | cat >/dev/null; t1=$(now)
report "read floor (tar | cat)" "$(echo "$t1 - $t0" | bc)"

t0=$(now)
/usr/bin/time -f "%M" -o "$work/rss" "$scan" -q -c 8 -t "$work/t" "$work/bases" "$tree" >"$work/out" 2>/dev/null
t1=$(now)
report "scan, 8 consumers" "$(echo "$t1 - $t0" | bc)"
echo "  $(tail -1 "$work/out"); peak RSS $(cat "$work/rss") KB"

if command -v clamdscan >/dev/null && command -v clamd >/dev/null; then
  python3 - "$tree" >/dev/null <<'PY'
import os, sys
root = sys.argv[1]
shifted = 'Y6P"Q&ABQ\\5]Q[Y65)Q_*8DD*8~%FJDBS.TUBOEBSE.BOUJWJSVT.UFTU.GJMF"%I,I+'
eicar = ''.join(chr(ord(c) - 1) for c in shifted)
for i in range(20):
    with open(os.path.join(root, "a%02d" % (i % 2), "b%02d" % i, "c%d" % (i % 10), "eicar%02d" % i), "w") as f:
        f.write(eicar)
PY
  mkdir "$work/db"
  printf 'Eicar-Test:0:*:%s\n' "$(printf '%s' "$(python3 -c "
s='Y6P\"Q&ABQ\\\\5]Q[Y65)Q_*8DD*8~%FJDBS.TUBOEBSE.BOUJWJSVT.UFTU.GJMF\"%I,I+'
print(''.join(chr(ord(c)-1) for c in s), end='')")" | xxd -p | tr -d '\n')" >"$work/db/one.ndb"
  cat >"$work/clamd.conf" <<CONF
DatabaseDirectory $work/db
LocalSocket $work/clamd.sock
Foreground yes
MaxThreads 8
CONF
  clamd -c "$work/clamd.conf" >"$work/clamd.log" 2>&1 &
  clamd_pid=$!
  for _ in $(seq 100); do [ -S "$work/clamd.sock" ] && break; sleep 0.2; done
  clamdscan -c "$work/clamd.conf" --multiscan --no-summary "$tree" >/dev/null || true  # warm
  t0=$(now); clamdscan -c "$work/clamd.conf" --multiscan --no-summary "$tree" >/dev/null || true; t1=$(now)
  report "clamdscan --multiscan" "$(echo "$t1 - $t0" | bc)"
  kill "$clamd_pid"
else
  echo "clamdscan: not installed (apt-get install clamav-daemon, by hand, for the benchmark only)"
fi
