#!/usr/bin/env bash
# A scan with many detections through the service, beside another build of
# the service in the same run:
#   bench/sdk_manager/detections.sh OTHER_VYL [FOLDER]
# FOLDER (default: BUILD_DIR/detections) must be on a real disk, never tmpfs:
# every detection journals a row and steps the run marker's counts, whose
# rewrite syncs, and the syncs are what this weighs. It holds the tree (5,000
# EICAR files in 50 folders, put back before every scan, which deletes them)
# and the service's folder, bound over the product's in the isolated runner
# (whose own folders are on tmpfs) and emptied before every start.
# Each round starts this build's `vyl -d` and OTHER_VYL (for example the same
# targets built from the previous tree) in turn, the order alternating from
# round to round, and scans once with each: the scan asked for by the GUI's
# service client (bench_manager_scan), timed from the request to the report.
# Both must delete the 5,000 files. Prints every round, the medians and the
# ratio this / other, and how many rounds this build was slower.
# BUILD_DIR (build/bench), BENCH_RUNS (rounds, 9), BENCH_FILES (5000).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: WORK BUILD FOLDER THIS_VYL OTHER_VYL
  work=$2 build=$3 folder=$4 this=$5 other=$6
  runs=${BENCH_RUNS:-9} files=${BENCH_FILES:-5000}
  client=$build/bench/sdk_manager/bench_manager_scan
  source bench/isolated_service.sh
  serve_from_disk "$folder" "$work/bases.aac"
  put_eicars() {
    python3 - "$tree" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
# Shifted by one, so that this script itself is not detected.
shifted = 'Y6P"Q&ABQ\\5]Q[Y65)Q_*8DD*8~%FJDBS.TUBOEBSE.BOUJWJSVT.UFTU.GJMF"%I,I+'
eicar = ''.join(chr(ord(c) - 1) for c in shifted)
for i in range(count):
    folder = os.path.join(root, "d%02d" % (i % 50))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "eicar%05d" % i), "w") as f:
        f.write(eicar)
PY
    sync
  }
  fail() { echo "$1" >&2; cat "$work/out" "$work/err" "$work/service.log" 2>/dev/null | tail -n 30 >&2; exit 1; }
  # One scan by service NAME (VYL): seconds appended to $work/NAME.
  run_one() {
    local name=$1 vyl=$2
    find /srv/shared/com.quorvanta/vyl -mindepth 1 -delete
    put_eicars
    start_service "$vyl" "$work/service.log"
    "$client" >"$work/out" 2>"$work/err" || fail "$name: the service's scan failed"
    grep -q "deleted $files success 1$" "$work/out" || fail "$name: the service did not delete the $files files"
    stop_service || fail "$name: the service's stop failed"
    sed -n 's/^manager scan: \([0-9.]*\) s .*/\1/p' "$work/out" >>"$work/$name"
  }
  median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

  echo "load before: $(uptime)"
  for round in $(seq "$runs"); do
    if [ $((round % 2)) = 1 ]; then
      run_one this "$this"
      run_one other "$other"
    else
      run_one other "$other"
      run_one this "$this"
    fi
    echo "round $round: this $(tail -n 1 "$work/this") s, other $(tail -n 1 "$work/other") s"
  done
  echo "load after:  $(uptime)"
  echo "data folder on: $(df -T "$data" | awk 'NR == 2 { print $2 }')"
  t=$(median <"$work/this")
  o=$(median <"$work/other")
  slower=$(paste "$work/this" "$work/other" | awk '$1 > $2 { n++ } END { print n + 0 }')
  echo "$files detections, median of $runs rounds: this $t s, other $o s," \
    "this / other $(awk -v t="$t" -v o="$o" 'BEGIN { printf "%.3f", t / o }')x;" \
    "this slower in $slower of $runs rounds"
  exit 0
fi

[ $# -ge 1 ] || { echo "usage: $0 OTHER_VYL [FOLDER]" >&2; exit 2; }
other=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYL_SANITIZE=none -DVYL_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target vyl vyl_platform_fakes scan_tool bench_manager_scan >/dev/null
build=$(cd "$build" && pwd)
folder=${2:-$build/detections}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
[ "$(df -T "$folder" | awk 'NR == 2 { print $2 }')" != tmpfs ] || { echo "$folder is on tmpfs" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/tools/scan" --make-test-bases "$work/bases" >/dev/null
python3 tests/fixtures/sdk/make_bases_archive.py "$work/bases" "$work/bases.aac"
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/bench/sdk_manager/detections.sh" --inner "$work" "$build" "$folder" \
  "$build/src/service/ipc/vyl" "$other"
