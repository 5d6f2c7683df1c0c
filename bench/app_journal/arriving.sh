#!/usr/bin/env bash
# Rows arriving while the journal page is open, this build against another
# in one interleaved run:
#   bench/app_journal/arriving.sh OTHER_BUILD [SIZE...]
# For each journal SIZE (default 20000 and 100000 rows) and each round, this
# build and OTHER_BUILD in turn (the order alternating from round to round):
# the service's journal filled with SIZE rows, that build's `vyl -d` started
# on it and its bench_app_journal asked for `arrive`: a scan that deletes
# BENCH_ROWS files (2,000) with no journal page, then the page's model
# opened and loaded and the same scan again. It prints the page's filling,
# the service's and its own CPU per arriving row, for every arriving row the
# time from its journalling to the page holding it, and, with the page closed
# and open, the GUI thread's longest stall and a 5 ms timer's lateness
# (median, p99, worst) while the rows arrive.
# Both builds are Release with -DVYL_BENCH=ON (BUILD_DIR: build/bench), each
# holding bench_app_journal, vyl, vyl_platform_fakes and scan_tool. The
# service's folder and the scanned tree are on disk under BUILD_DIR/arriving
# (BENCH_DIR for another), bound over the product's in the isolated runner.
# BENCH_RUNS (rounds, 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: WORK FOLDER THIS_BUILD OTHER_BUILD SIZES...
  work=$2 folder=$3 this=$4 other=$5
  shift 5
  runs=${BENCH_RUNS:-2} rows=${BENCH_ROWS:-2000}
  source bench/isolated_service.sh
  serve_from_disk "$folder" "$work/bases.aac"
  # One run of build NAME (BUILD) over a journal of SIZE rows.
  run_one() {
    local name=$1 build=$2 size=$3
    local bench=$build/bench/app_journal/bench_app_journal
    find /srv/shared/com.quorvanta/vyl -mindepth 1 -delete
    find "$tree" -mindepth 1 -delete
    install -d -m 0750 "$service_data"
    install -d -m 0700 "$service_data/data"
    "$bench" fill "$service_data/data/journal.db" "$size" >/dev/null
    sync
    start_service "$build/src/service/ipc/vyl" "$work/service.log"
    if ! QT_QPA_PLATFORM=offscreen "$bench" arrive "$size" "$service" "$tree" "$rows" >"$work/out" 2>&1; then
      cat "$work/out"
      tail -n 20 "$work/service.log"
      exit 1
    fi
    stop_service
    echo "-- $name, $size rows:"
    cat "$work/out"
  }
  echo "load before: $(uptime)"
  echo "data folder on: $(df -T "$data" | awk 'NR == 2 { print $2 }')"
  for size in "$@"; do
    for round in $(seq "$runs"); do
      if [ $((round % 2)) = 1 ]; then
        run_one this "$this" "$size"
        run_one other "$other" "$size"
      else
        run_one other "$other" "$size"
        run_one this "$this" "$size"
      fi
    done
  done
  echo "load after:  $(uptime)"
  exit 0
fi

other=$(cd "${1:?usage: arriving.sh OTHER_BUILD [SIZE...]}" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(20000 100000)
build=$(cd "${BUILD_DIR:-build/bench}" && pwd)
folder=${BENCH_DIR:-$build/arriving}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-arriving-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/tests/tools/scan" --make-test-bases "$work/bases" >/dev/null
python3 tests/fixtures/sdk/make_bases_archive.py "$work/bases" "$work/bases.aac"
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/bench/app_journal/arriving.sh" --inner "$work" "$folder" "$build" "$other" "${sizes[@]}"
