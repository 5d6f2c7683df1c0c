#!/usr/bin/env bash
# Scan benchmark through the service (warm cache): the generated tree of
# bench/sdk_scanner ("small": 200,000 files of 1 byte, 20 of them EICAR
# files, put back before every scan) scanned, in the same run and RUNS times
# interleaved,
#   - by the real service (`vyl -d` in the isolated runner, its SDK manager
#     over the bases archive of our own test engine), the scan asked for by a
#     connected client (bench_manager_scan, the GUI's service client) that
#     receives every status notification and journal event; timed from the
#     request to the report's arrival at the client;
#   - by the scan program (tests/tools/scan) over the same engine with as
#     many consumers as the service's scan has threads (the configured
#     processor count for a scan the user asks for); timed as it times its
#     walk and scan.
# Both must delete exactly the 20 EICAR files. Prints the minimum and the
# median of the seconds, files/s, the ratios (target: the service within 5 %
# of the scan program) and the median CPU seconds (the service's during its
# scans; the whole scan program).
# With BENCH_PERF=1 (needs perf), `perf record` of one service scan (the
# service process) and of one scan program run, by thread name, by object and by symbol.
# With BENCH_STRACE=1 (needs strace), the system calls of one service scan
# and of one scan program run side by side (counts do not depend on the
# machine's load).
#   bench/sdk_manager/run.sh [TREE_FOLDER]
# BUILD_DIR (build/bench), BENCH_RUNS (RUNS, 3). BENCH_CPUS=0-5 runs
# everything on those CPUs only.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: WORK BUILD TREE
  work=$2 build=$3 tree=$4
  runs=${BENCH_RUNS:-3}
  scan=$build/tests/tools/scan
  client=$build/bench/sdk_manager/bench_manager_scan
  source bench/isolated_service.sh
  # The service scans with the configured processor count for a user's scan.
  n=$(getconf _NPROCESSORS_CONF)
  provision_service "$work/bases.aac" "\"vyl_start_scan_paths\": [\"$tree\"]"
  trap 'stop_service || true' EXIT
  start_service "$build/src/service/ipc/vyl" "$work/service.log"

  ticks=$(getconf CLK_TCK)
  service_cpu() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$service/stat"; }
  put_eicars() {
    python3 bench/sdk_scanner/put_eicars.py "$tree"
  }
  fail() { echo "$1" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
  # "seconds cpu" of one run appended to $work/<name>.
  run_program() {
    put_eicars
    /usr/bin/time -f "%U %S" -o "$work/time" "$scan" -q -c "$n" -t "$work/t" -d "$work/pdata" "$work/bases" "$tree" \
      >"$work/out" 2>"$work/err" || fail "the scan program failed"
    grep -q '^ScanCompleted.* deleted=20$' "$work/out" || fail "the scan program did not delete the 20 files"
    local own
    own=$(sed -n 's/^scan: \([0-9.]*\) s with.*/\1/p' "$work/err")
    awk -v own="$own" '{ printf "%s %.2f\n", own, $1 + $2 }' "$work/time" >>"$work/program"
  }
  run_service() {
    put_eicars
    local c0 c1
    c0=$(service_cpu)
    "$client" >"$work/out" 2>"$work/err" || fail "the service's scan failed"
    c1=$(service_cpu)
    grep -q 'deleted 20 success 1$' "$work/out" || fail "the service did not delete the 20 files"
    cp "$work/out" "$work/service.last"
    local own
    own=$(sed -n 's/^manager scan: \([0-9.]*\) s .*/\1/p' "$work/out")
    echo "$own $c0 $c1" | awk '{ printf "%s %.2f\n", $1, $3 - $2 }' >>"$work/service"
  }
  median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

  put_eicars
  tar cf - "$tree" 2>/dev/null | cat >/dev/null  # warm the cache
  echo "load before: $(uptime)"
  for _ in $(seq "$runs"); do
    run_service
    run_program
  done
  echo "load after:  $(uptime)"
  count=$(find "$tree" -type f ! -name .complete | wc -l)
  echo
  echo "tree: $count files, $n scan threads/consumers, median of $runs runs"
  printf '%-40s %8s %8s %10s %7s\n' "" "min s" "median s" "files/s" "CPU s"
  for name in service program; do
    case $name in
      service) label="service (vyl -d, SDK manager, client)" ;;
      program) label="scan program (tests/tools/scan)" ;;
    esac
    m=$(awk '{ print $1 }' "$work/$name" | sort -n | head -1)
    s=$(awk '{ print $1 }' "$work/$name" | median)
    c=$(awk '{ print $2 }' "$work/$name" | median)
    awk -v l="$label" -v m="$m" -v s="$s" -v c="$c" -v f="$count" \
      'BEGIN { printf "%-40s %8.3f %8.3f %10.0f %7.2f\n", l, m, s, f / s, c }'
  done
  echo "  each run (s, CPU s): service: $(tr '\n' ';' <"$work/service") scan program: $(tr '\n' ';' <"$work/program")"
  awk -v s="$(awk '{ print $1 }' "$work/service" | median)" \
    -v p="$(awk '{ print $1 }' "$work/program" | median)" \
    -v sm="$(awk '{ print $1 }' "$work/service" | sort -n | head -1)" \
    -v pm="$(awk '{ print $1 }' "$work/program" | sort -n | head -1)" \
    'BEGIN { printf "service / scan program: median %.3fx, min %.3fx (target <= 1.05x)\n", s / p, sm / pm }'
  echo "  last service scan: $(cat "$work/service.last")"

  if [ "${BENCH_PERF:-0}" != 0 ]; then
    put_eicars
    echo
    echo "perf, the service's scan:"
    perf record -q -F 2000 -p "$service" -o "$work/perf.data" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 1
    "$client" >/dev/null 2>&1
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    # awk, not head: it reads to the end, so perf never dies of a closed pipe.
    perf report -i "$work/perf.data" --sort comm --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 14'
    perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 8'
    perf report -i "$work/perf.data" --sort dso,sym --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 25'
    put_eicars
    echo
    echo "perf, the scan program:"
    perf record -q -F 2000 -o "$work/perf.data" -- \
      "$scan" -q -c "$n" -t "$work/t" -d "$work/pdata" "$work/bases" "$tree" >/dev/null 2>&1
    perf report -i "$work/perf.data" --sort comm --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 14'
    perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 8'
    perf report -i "$work/perf.data" --sort dso,sym --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 25'
  fi
  if [ "${BENCH_STRACE:-0}" != 0 ]; then
    put_eicars
    strace -f -c -p "$service" -o "$work/strace.service" 2>/dev/null &
    strace_pid=$!
    sleep 1
    "$client" >/dev/null 2>&1
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    put_eicars
    strace -f -c -o "$work/strace.program" \
      "$scan" -q -c "$n" -t "$work/t" -d "$work/pdata" "$work/bases" "$tree" >/dev/null 2>&1
    python3 bench/strace_calls.py "system calls of one scan" \
      "service=$work/strace.service" "program=$work/strace.program"
  fi
  exit 0
fi

if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi
build=${BUILD_DIR:-build/bench}
trees=${1:-${TMPDIR:-/tmp}/scan-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYL_SANITIZE=none -DVYL_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target vyl vyl_platform_fakes scan_tool bench_manager_scan >/dev/null
build=$(cd "$build" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/tools/scan" --make-test-bases "$work/bases" >/dev/null
python3 tests/fixtures/sdk/make_bases_archive.py "$work/bases" "$work/bases.aac"
mkdir -m 0700 "$work/t" "$work/pdata"
# The tree of bench/sdk_scanner (the same folder, reused when complete).
small=$trees/small
if [ ! -f "$small/.complete" ]; then
  rm -rf "$small"
  mkdir -p "$small"
  python3 bench/sdk_fs_multi_explorer/make_tree.py "$small" 200000 0
  touch "$small/.complete"
fi
small=$(cd "$small" && pwd)
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/bench/sdk_manager/run.sh" --inner "$work" "$build" "$small"
