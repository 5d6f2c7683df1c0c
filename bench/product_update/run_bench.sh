#!/usr/bin/env bash
# An update through the product, as a user waits for it: the real service
# (`vyl -d` in the isolated runner) asked for an update over its socket by the
# GUI's service client (bench_manager_scan -u), timed from the request until
# the update-finished notification arrives at the client. The source is nginx
# on loopback serving the 200 files of 256 KiB (50 MiB) of
# `make_update_tree.py --e2e DIR --big 200 262144` (release v2) beside the
# test engine's bases, as the signed bases set the service's updater asks for.
# Every round starts the service on an empty data folder, so that it unpacks
# the same old bases from its archive (outside the timing). In the same run
# and interleaved, RUNS rounds of:
#   - the service's update;
#   - `updtool update` of the same files (release v2 of the same tree, which
#     also lists nine small files, into an empty folder: the updater's core
#     alone, as bench/updater_update);
#   - the floor: curl fetching the files the service fetches (its index and
#     the 200 files) over one connection, then rhash --gost12-256 over them.
# A sync before each, outside the timing, so none pays for another's
# writeback. Prints min and median wall seconds, median CPU seconds and
# median peak RSS of each (the service's over the update: its peak reset
# just before the request), the ratios and the load before and after.
# Everything the rounds write (the service's data folder, where its updater
# downloads and installs; updtool's folders; the floor's files) is on disk, in
# a folder under BUILD_DIR (BENCH_DIR=DIR: under DIR), as on a device; with
# BENCH_TMPFS=1 it stays on the isolated runner's tmpfs instead, where syncs
# cost nothing (the output says which, with the file system's type).
# With BENCH_STRACE=1 (needs strace), the system calls of one update by the
# service (from its client's connection on) and of one by updtool, side by
# side (counts do not depend on the machine's load).
# Usage: bench/product_update/run_bench.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR (default build/bench) configured with -DVYL_BENCH=ON, Release;
#   its targets vyl, vyl_platform_fakes, scan_tool, updtool and
#   bench_manager_scan are built first (BENCH_JOBS=N jobs, default 4).
#   RUNS defaults to 7. TREE=DIR reuses a tree written before by
#   make_update_tree.py --e2e DIR --big 200 262144.
set -euo pipefail
if [ "${1:-}" != --inner ]; then
  # Folders given relative to where the script is called from.
  [ -z "${1:-}" ] || set -- "$(cd "$1" && pwd)" "${@:2}"
  [ -z "${TREE:-}" ] || TREE=$(cd "$TREE" && pwd)
fi
cd "$(dirname "$0")/../.."
root=$PWD
tool_path=tests/component/updater/source/base/updtool
client_path=bench/sdk_manager/bench_manager_scan

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: OUTER BUILD RUNS
  outer=$2 build=$3 runs=$4
  source bench/isolated_service.sh
  if [ "${BENCH_TMPFS:-0}" = 0 ]; then
    # The service's fixed folder and the scratch folder on the disk folder,
    # over the runner's tmpfs overlay (this mount namespace only).
    mkdir -p "$outer/disk/vyl" "$outer/disk/tmp" "${service_data%/*}"
    mount --bind "$outer/disk/vyl" "${service_data%/*}"
    export TMPDIR=$outer/disk/tmp
  fi
  source bench/nginx_loopback.sh  # its scratch folder $work, nginx's $port
  mkdir -p "$service_data"
  if [ "${BENCH_TMPFS:-0}" = 0 ]; then
    where="on disk ($(stat -f -c %T "$service_data") under $outer/disk)"
  else
    where="on tmpfs (BENCH_TMPFS=1: the runner's overlay and scratch folder)"
  fi
  echo "the service's data folder, updtool's folders and the floor's files: $where"
  trap 'stop_service || true; cleanup' EXIT
  start_nginx "$work" "$outer/www"
  provision_service "$outer/bases.aac" "\"vyl_update_url\": \"http://127.0.0.1:$port/set/\""
  vyl=$build/src/service/ipc/vyl
  tool=$build/$tool_path
  client=$build/$client_path
  printf '{"target": "%s/core/installed/", "work": "%s/core/work/", "sources": [{"url": "http://127.0.0.1:%s/tree/v2/", "type": 5, "differenceMode": 2}]}\n' \
    "$work" "$work" "$port" >"$work/core.json"
  urls=("http://127.0.0.1:$port/set/index/um1901g.xml")
  for f in "$outer"/www/set/index/big*.dat; do urls+=("http://127.0.0.1:$port/set/index/${f##*/}"); done
  floor=$(floor_command "$work/floor" "${urls[@]}")
  fail() { echo "$1" >&2; tail -n 20 "$work/out" "$work/service.log" 2>/dev/null >&2; exit 1; }
  seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }'; }

  # One round of each appends "seconds cpu-seconds peak-KiB" to
  # $work/times.NAME (the service's also its resident KiB before the update).
  run_service() {
    rm -rf "$service_data"
    start_service "$vyl" "$work/service.log"
    sync
    "$client" -u -p "$service" >"$work/out" 2>&1 || fail "the service's update failed"
    cp "$work/out" "$work/service.last"
    stop_service || fail "the service ended with status $?"
    paste -d ' ' <(sed -n 's/^manager update: \([0-9.]*\) s .*/\1/p' "$work/out") \
      <(sed -n 's/^service: cpu \([0-9.]*\) s, peak RSS \([0-9]*\) KiB (resident before \([0-9]*\) KiB)/\1 \2 \3/p' "$work/out") >>"$work/times.service"
  }
  # NAME COMMAND...: a program timed here, its CPU and peak RSS by time(1).
  run_timed() {
    local name=$1 start
    shift
    sync
    start=$EPOCHREALTIME
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >"$work/out" 2>&1 || fail "$name failed"
    local wall
    wall=$(seconds_since "$start")
    awk -v w="$wall" '{ printf "%s %.2f %s\n", w, $1 + $2, $3 }' "$work/time" >>"$work/times.$name"
  }
  run_core() {
    rm -rf "$work/core" && mkdir -p "$work/core/installed" "$work/core/work"
    run_timed core "$tool" update "$work/core.json"
    grep -q "^result 0 " "$work/out" || fail "updtool update: not result 0"
  }
  run_floor() {
    rm -rf "$work/floor" && mkdir "$work/floor"
    run_timed floor sh -c "$floor"
  }

  # One checked round of each, not counted (it also warms nginx's files).
  run_service
  grep -q ' result 0 ' "$work/service.last" || fail "the service's update: not succeeded"
  bases=$(find "$service_data/unpack" -name zembase.mft -printf '%h\n' | head -n 1)
  for f in "$outer"/set_files/*; do
    cmp "$f" "$bases/${f##*/}" || fail "the service's update: ${f##*/} not installed"
  done
  run_core
  diff -r -x rollback -x recovery "$work/core/installed" "$outer/tree/expect_v2" >/dev/null ||
    fail "updtool update: the installed folder differs from v2"
  run_floor
  (cd "$work/floor" && for f in *; do cmp "$f" "$outer/www/set/index/$f"; done)
  echo "fetched by the floor: $(find "$work/floor" -type f | wc -l) files, $(cat "$work/floor"/* | wc -c) bytes"
  echo "the service's check round: $(cat "$work/service.last")"
  rm -f "$work"/times.*

  echo "load before: $(uptime)"
  for _ in $(seq "$runs"); do
    run_service
    run_core
    run_floor
  done
  echo "load after:  $(uptime)"
  python3 - "$work" "$where" <<'PY'
import statistics, sys
rows = {}
for name in ("service", "core", "floor"):
    rows[name] = [tuple(map(float, line.split())) for line in open("%s/times.%s" % (sys.argv[1], name))]
labels = {"service": "service (vyl -d, asked over its socket)",
          "core": "updtool update (the core alone)",
          "floor": "curl + rhash --gost12-256"}
wall = {n: [r[0] for r in v] for n, v in rows.items()}
print("written %s" % sys.argv[2])
print("%-40s %8s %8s %7s %9s" % ("", "min s", "median s", "CPU s", "peak MiB"))
for n, v in rows.items():
    print("%-40s %8.3f %8.3f %7.2f %9.1f" % (labels[n], min(wall[n]), statistics.median(wall[n]),
                                              statistics.median(r[1] for r in v),
                                              statistics.median(r[2] for r in v) / 1024))
print("  the service's resident set before the update: median %.1f MiB"
      % (statistics.median(r[3] for r in rows["service"]) / 1024))
for n in rows:
    print("  each run (s), %s: %s" % (n, " ".join("%.3f" % w for w in wall[n])))
for a, b in (("service", "floor"), ("core", "floor"), ("service", "core")):
    print("%s / %s: min %.2fx, median %.2fx" % (a, b, min(wall[a]) / min(wall[b]),
                                               statistics.median(wall[a]) / statistics.median(wall[b])))
PY
  echo "the last service update: $(cat "$work/service.last")"

  if [ "${BENCH_STRACE:-0}" != 0 ]; then
    rm -rf "$service_data"
    start_service "$vyl" "$work/service.log"
    strace -f -c -p "$service" -o "$work/strace.service" 2>/dev/null &
    strace_pid=$!
    sleep 1
    "$client" -u >"$work/out" 2>&1 || fail "the service's update failed"
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    stop_service || fail "the service ended with status $?"
    rm -rf "$work/core" && mkdir -p "$work/core/installed" "$work/core/work"
    strace -f -c -o "$work/strace.core" "$tool" update "$work/core.json" >/dev/null
    python3 bench/strace_calls.py "system calls of one update" \
      "service=$work/strace.service" "updtool=$work/strace.core"
  fi
  exit 0
fi

build=$(cd "${1:-build/bench}" && pwd)
runs=${2:-7}
cmake --build "$build" -j"${BENCH_JOBS:-4}" --target vyl vyl_platform_fakes scan_tool updtool bench_manager_scan >/dev/null ||
  { echo "cannot build the benchmark's targets in $build (configured with -DVYL_BENCH=ON?)" >&2; exit 1; }
outer=$(mktemp -d "${BENCH_DIR:-$build}/vyl-update-bench.XXXXXX")
trap 'rm -rf "$outer"' EXIT
if [ -n "${TREE:-}" ]; then
  ln -s "$TREE" "$outer/tree"
else
  echo "== generating two releases of 200 files of 262144 bytes"
  python3 tests/fixtures/updater_run/make_update_tree.py --e2e "$outer/tree" --big 200 262144
fi
# The service's source: the test engine's bases (what its archive holds, so
# unchanged) and release v2's 200 files, as one signed bases set.
"$build/tests/tools/scan" --make-test-bases "$outer/bases" >/dev/null
python3 tests/fixtures/sdk/make_bases_archive.py "$outer/bases" "$outer/bases.aac"
cp -r "$outer/bases" "$outer/set_files"
cp "$outer"/tree/v2/bases/big*.dat "$outer/set_files/"
python3 tests/fixtures/updater_run/make_update_tree.py --bases-set "$outer/set" "$outer/set_files" >/dev/null
mkdir "$outer/www"
ln -s "$outer/tree" "$outer/www/tree"
ln -s "$outer/set/server" "$outer/www/set"
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/bench/product_update/run_bench.sh" --inner "$outer" "$build" "$runs"
