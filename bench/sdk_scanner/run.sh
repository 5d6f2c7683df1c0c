#!/usr/bin/env bash
# Scan benchmark (warm cache) on two generated trees, each holding 20 EICAR
# files: "small" (200,000 files of 1 byte) and "large" (2,000 files of 1 MiB
# random data). On each tree, in the same run and RUNS times interleaved:
#   - the parallel read floor (bench_read_floor: one thread lists the files,
#     N threads open, read fully and close them);
#   - the scanner with N consumers over a bases folder of our own test engine
#     (tests/tools/scan), which must delete exactly the 20 EICAR files;
#   - the same scan over the test engine built without its search
#     (test_engine_nosearch: reads every byte through the host's stream and
#     reports clean), i.e. the host's own cost, and that once more with crash
#     protection off (a data folder holding the safe-scan marker), i.e. the
#     cost of its bookkeeping (thread names, CPU clock) within the host's;
#   - with BENCH_BEFORE=<another scan binary> (e.g. a copy of
#     build/bench/tests/tools/scan from before a change), both scans with it;
#   - `clamdscan --multiscan` (clamd with MaxThreads N and a one-signature
#     database) when clamav-daemon is installed (by hand, for the benchmark
#     only).
# Prints the medians of the work's own seconds (as the floor and the scan
# time it: without starting the process and loading the bases; clamdscan's
# wall time), files/s and MB/s from them, each speed as a ratio of the
# floor's, and the whole process's wall and CPU seconds (user+sys; the
# daemon's for clamdscan).
# Then the scan's peak RSS on the small tree and on an 800,000-file tree.
# With BENCH_PERF=1 (needs perf: Debian package linux-perf), `perf record` of
# the scan and of the no-search scan on both trees, reported by object (engine
# module, host program, libraries, kernel) and by symbol.
#   bench/sdk_scanner/run.sh [TREE_FOLDER]
# BUILD_DIR (build/bench), BENCH_CONSUMERS (N, 6), BENCH_RUNS (RUNS, 3),
# BENCH_HUGE=0 skips the 800,000-file tree. BENCH_CPUS=4-7 runs everything on
# those CPUs only.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi

build=${BUILD_DIR:-build/bench}
trees=${1:-${TMPDIR:-/tmp}/scan-bench}
n=${BENCH_CONSUMERS:-6}
runs=${BENCH_RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYL_SANITIZE=none -DVYL_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target scan_tool bench_read_floor bench_nosearch_engine >/dev/null
scan=$build/tests/tools/scan
floor=$build/bench/sdk_scanner/bench_read_floor

work=$(mktemp -d)
clamd_pid=
cleanup() {
  [ -n "$clamd_pid" ] && kill "$clamd_pid" 2>/dev/null && wait "$clamd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$scan" --make-test-bases "$work/bases"
"$scan" --make-test-bases "$work/bases-nosearch"
install -m 0700 "$build/bench/sdk_scanner/test_engine_nosearch.so" "$work/bases-nosearch/zembase.mox"
mkdir -m 0700 "$work/t" "$work/safe"
touch "$work/safe/.safescan.off"  # a data folder that turns crash protection off

make_tree() {  # folder files size
  if [ ! -f "$1/.complete" ]; then
    rm -rf "$1"
    mkdir -p "$1"
    python3 bench/sdk_fs_multi_explorer/make_tree.py "$1" "$2" "$3"
    touch "$1/.complete"
  fi
}
# The scan deletes the 20 EICAR files: put them back before every scan,
# spread over the tree.
put_eicars() {
  python3 bench/sdk_scanner/put_eicars.py "$1"
}

# clamd for the whole run, one signature (the EICAR string) and N threads.
clamd_ok=
if command -v clamdscan >/dev/null && command -v clamd >/dev/null; then
  mkdir "$work/db"
  printf 'Eicar-Test:0:*:%s\n' "$(python3 -c "
s='Y6P\"Q&ABQ\\\\5]Q[Y65)Q_*8DD*8~%FJDBS.TUBOEBSE.BOUJWJSVT.UFTU.GJMF\"%I,I+'
print(''.join(chr(ord(c)-1) for c in s).encode().hex(), end='')")" >"$work/db/one.ndb"
  cat >"$work/clamd.conf" <<CONF
DatabaseDirectory $work/db
LocalSocket $work/clamd.sock
Foreground yes
MaxThreads $n
CONF
  clamd -c "$work/clamd.conf" >"$work/clamd.log" 2>&1 &
  clamd_pid=$!
  for _ in $(seq 100); do [ -S "$work/clamd.sock" ] && break; sleep 0.2; done
  [ -S "$work/clamd.sock" ] && clamd_ok=1
fi
ticks=$(getconf CLK_TCK)
daemon_cpu() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$clamd_pid/stat"; }

# One timed command: appends "seconds wall cpu" to $work/<tree>.<name>, where
# seconds is the work's own time as the program reports it (the floor's list
# and read, the scan's walk and scan without loading the bases and starting
# the process), and the peak RSS to $work/rss.
timed() {  # tree name command...
  local key=$work/$1.$2
  shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    echo "failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  }
  local own
  own=$(sed -n 's/.* total=\([0-9.]*\).*/\1/p; s/^scan: \([0-9.]*\) s with.*/\1/p' "$work/out" "$work/err")
  awk -v own="$own" '{ printf "%s %s %.2f\n", own, $1, $2 + $3 }' "$work/time" >>"$key"
  awk '{ print $4 }' "$work/time" >"$work/rss"
}
scan_checked() {  # tree name bases expected-deleted folder [scan options]
  put_eicars "$5"
  timed "$1" "$2" "${scan_binary:-$scan}" -q -c "$n" -t "$work/t" "${@:6}" "$3" "$5"
  local done
  done=$(grep '^ScanCompleted' "$work/out")
  if ! grep -q " deleted=$4\$" <<<"$done"; then
    echo "$2 on $1: expected $4 deleted, got: $done" >&2
    exit 1
  fi
  echo "$done" >"$work/$1.$2.last"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench_tree() {  # tree folder
  local tree=$1 root=$2
  put_eicars "$root"
  tar cf - "$root" 2>/dev/null | cat >/dev/null  # warm the cache
  for _ in $(seq "$runs"); do
    timed "$tree" floor "$floor" -c "$n" "$root"
    scan_checked "$tree" scan "$work/bases" 20 "$root"
    scan_checked "$tree" nosearch "$work/bases-nosearch" 0 "$root"
    scan_checked "$tree" unguarded "$work/bases-nosearch" 0 "$root" -d "$work/safe"
    if [ -n "${BENCH_BEFORE:-}" ]; then
      scan_binary=$BENCH_BEFORE scan_checked "$tree" before "$work/bases" 20 "$root"
      scan_binary=$BENCH_BEFORE scan_checked "$tree" nosearch-before "$work/bases-nosearch" 0 "$root"
    fi
    if [ -n "$clamd_ok" ]; then
      put_eicars "$root"
      local c0 c1 t0 t1
      c0=$(daemon_cpu)
      t0=$(date +%s.%N)
      clamdscan -c "$work/clamd.conf" --multiscan --no-summary "$root" >"$work/clam.out" 2>&1 || true
      t1=$(date +%s.%N)
      c1=$(daemon_cpu)
      local found
      found=$(grep -c ' FOUND$' "$work/clam.out" || true)
      [ "$found" = 20 ] || { echo "clamdscan on $tree: $found found, not 20" >&2; exit 1; }
      echo "$t0 $t1 $c0 $c1" | awk '{ printf "%.3f %.3f %.2f\n", $2 - $1, $2 - $1, $4 - $3 }' >>"$work/$tree.clamd"
    fi
  done
  local count bytes
  count=$(find "$root" -type f ! -name .complete | wc -l)
  bytes=$(find "$root" -type f ! -name .complete -printf '%s\n' | awk '{ s += $1 } END { print s }')
  local fs
  fs=$(awk '{ print $1 }' "$work/$tree.floor" | median)
  echo
  echo "$tree tree: $count files, $bytes bytes, $n threads/consumers, median of $runs runs"
  echo "(own s: the work as the program times it; wall s and CPU s: the whole process)"
  printf '%-38s %7s %10s %9s %8s %7s %7s\n' "" "own s" "files/s" "MB/s" "x floor" "wall s" "CPU s"
  for name in floor scan nosearch unguarded before nosearch-before clamd; do
    [ -f "$work/$tree.$name" ] || continue
    local label o w c
    case $name in
      floor) label="read floor ($n threads)" ;;
      scan) label="scan, test engine" ;;
      nosearch) label="scan, no-search engine (host)" ;;
      unguarded) label="  the same, crash protection off" ;;
      before) label="scan, test engine (BENCH_BEFORE)" ;;
      nosearch-before) label="scan, no-search (BENCH_BEFORE)" ;;
      clamd) label="clamdscan --multiscan (clamd)" ;;
    esac
    o=$(awk '{ print $1 }' "$work/$tree.$name" | median)
    w=$(awk '{ print $2 }' "$work/$tree.$name" | median)
    c=$(awk '{ print $3 }' "$work/$tree.$name" | median)
    awk -v l="$label" -v o="$o" -v w="$w" -v c="$c" -v f="$count" -v b="$bytes" -v fs="$fs" \
      'BEGIN { printf "%-38s %7.3f %10.0f %9.1f %8.2f %7.2f %7.2f\n", l, o, f / o, b / o / 1e6, fs / o, w, c }'
  done
  echo "  scan: $(cat "$work/$tree.scan.last")"
  if [ -f "$work/$tree.clamd" ]; then
    awk -v s="$(awk '{ print $1 }' "$work/$tree.scan" | median)" \
      -v c="$(awk '{ print $1 }' "$work/$tree.clamd" | median)" \
      'BEGIN { printf "  the scan runs at %.1fx the speed of clamdscan\n", c / s }'
  fi
}

small=$trees/small
large=$trees/large
make_tree "$small" 200000 0
make_tree "$large" 2000 1048576
bench_tree small "$small"
bench_tree large "$large"
[ -n "$clamd_ok" ] || echo "clamdscan: not installed (apt-get install clamav-daemon, by hand, for the benchmark only)"

echo
scan_checked small rss "$work/bases" 20 "$small"
echo "peak RSS of the scan: 200,000 files $(cat "$work/rss") KB"
if [ "${BENCH_HUGE:-1}" != 0 ]; then
  huge=$trees/huge
  make_tree "$huge" 800000 0
  scan_checked huge rss "$work/bases" 20 "$huge"
  echo "peak RSS of the scan: 800,000 files $(cat "$work/rss") KB"
fi

if [ "${BENCH_PERF:-0}" != 0 ]; then
  # By object: the engine module (zembase.mox) is the engine; the scan
  # program (host, walk, scanner), the C and C++ libraries and the kernel
  # are the host's side.
  for root in "$large" "$small"; do
    for bases in bases bases-nosearch; do
      put_eicars "$root"
      echo
      echo "perf, scan of $root over $bases:"
      perf record -q -F 2000 -o "$work/perf.data" -- \
        "$scan" -q -c "$n" -t "$work/t" "$work/$bases" "$root" >/dev/null 2>&1
      # awk, not head: it reads to the end, so perf never dies of a closed pipe.
      perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 6'
      perf report -i "$work/perf.data" --sort dso,sym --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 16'
    done
  done
fi
