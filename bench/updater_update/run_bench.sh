#!/bin/sh
# A whole update of 200 signed files (50 MiB) from nginx on loopback by
# `updtool update`, beside its floor in the same run: curl fetching the same
# files over one connection plus rhash --gost12-256 over them. Then the
# update from the previous release with binary differences beside the same
# update fetching whole files (differenceMode 0). Wall time min/median of
# interleaved rounds, peak RSS by /usr/bin/time -v.
# Usage: run_bench.sh BUILD_DIR [RUNS] (BUILD_DIR configured with
# -DVYL_BENCH=ON, Release, target updtool built). TREE=DIR reuses a tree
# written before by make_update_tree.py --e2e DIR --big 200 262144.
set -eu
tool="$1/tests/component/updater/source/base/updtool"
runs="${2:-7}"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../nginx_loopback.sh"
count=200
size=262144
[ -x "$tool" ] || { echo "no updtool in $1" >&2; exit 1; }

if [ -n "${TREE:-}" ]; then
  ln -s "$(cd "$TREE" && pwd)" "$work/tree"
else
  echo "== generating two releases of $count files of $size bytes"
  python3 "$here/../../tests/fixtures/updater_run/make_update_tree.py" --e2e "$work/tree" --big "$count" "$size"
fi
start_nginx "$work" "$work/tree"

# config NAME VERSION DIFFERENCE_MODE: target and work folders under $work/NAME.
config() {
  printf '{"target": "%s/%s/installed/", "work": "%s/%s/work/", "sources": [{"url": "http://127.0.0.1:%s/%s/", "type": 5, "differenceMode": %s}]}\n' \
    "$work" "$1" "$work" "$1" "$port" "$2" "$3" > "$work/$1.json"
}
# check NAME VERSION RESULT: one run's result code and the installed folder.
check() {
  "$tool" update "$work/$1.json" > "$work/$1.out"
  grep -q "^result $3 " "$work/$1.out" || { echo "$1: not result $3" >&2; tail -5 "$work/$1.out" >&2; exit 1; }
  diff -r "$work/$1/installed" "$work/tree/expect_$2" > /dev/null || { echo "$1: differs from $2" >&2; exit 1; }
}
fresh() { echo "rm -rf '$work/$1/installed' '$work/$1/work'"; }
from_v1() {
  echo "rm -rf '$work/$1/installed' '$work/$1/work' && cp -a '$work/v1/installed' '$work/v1/work' '$work/$1/'"
}

# The files a fresh update of v2 fetches: the two indexes and every file.
mkdir -p "$work/floor"
urls=""
for f in "$work"/tree/expect_v2/*; do
  name=$(basename "$f")
  [ -f "$work/tree/v2/bases/$name" ] && urls="$urls http://127.0.0.1:$port/v2/bases/$name"
done
floor=$(floor_command "$work/floor" $urls)

config fresh v2 2
config v1 v1 2
config diff v2 2
config whole v2 0
mkdir -p "$work/fresh" "$work/diff" "$work/whole"
check fresh v2 0
check v1 v1 0
sh -c "$(from_v1 diff)" && check diff v2 0
grep -q "^downloaded .*big000.dat\." "$work/diff.out" || { echo "diff: no difference used" >&2; exit 1; }
sh -c "$(from_v1 whole)" && check whole v2 0
grep -q "^downloaded .*big000.dat\." "$work/whole.out" && { echo "whole: a difference used" >&2; exit 1; }
sh -c "rm -rf $work/floor/* && $floor"
(cd "$work/floor" && for f in *; do cmp "$f" "$work/tree/v2/bases/$f"; done)
echo "bytes fetched by the floor: $(cat "$work"/floor/* | wc -c)"
for name in fresh diff whole; do
  echo "bytes fetched by updtool ($name): $(awk '$1 == "downloaded" { n += $3 } END { print n }' "$work/$name.out")"
done

# One round times each command once, after its preparation and a sync, so
# that load changing over the run falls on all of them alike.
timed() {
  label="$1"; shift
  sync
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$label $t0 $t1" >> "$work/times.txt"
}
echo "== $runs interleaved rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
: > "$work/times.txt"
round=0
while [ $round -lt "$runs" ]; do
  round=$((round + 1))
  sh -c "$(fresh fresh)" && timed fresh "$tool" update "$work/fresh.json"
  rm -rf "$work"/floor/* && timed floor sh -c "$floor"
  sh -c "$(from_v1 diff)" && timed diff "$tool" update "$work/diff.json"
  sh -c "$(from_v1 whole)" && timed whole "$tool" update "$work/whole.json"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/times.txt" <<'PY'
import collections, statistics, sys
times = collections.defaultdict(list)
for line in open(sys.argv[1]):
    label, t0, t1 = line.split()
    times[label].append(float(t1) - float(t0))
names = {"fresh": "updtool update (fresh)", "floor": "curl + rhash --gost12-256",
         "diff": "updtool update (differences)", "whole": "updtool update (whole files)"}
print("%-32s %9s %9s" % ("", "min s", "median s"))
for key in ("fresh", "floor", "diff", "whole"):
    print("%-32s %9.3f %9.3f" % (names[key], min(times[key]), statistics.median(times[key])))
def ratio(a, b):
    return min(times[a]) / min(times[b]), statistics.median(times[a]) / statistics.median(times[b])
print("fresh / floor: min %.2fx, median %.2fx (target <= 1.5x)" % ratio("fresh", "floor"))
print("differences / whole files: min %.2fx, median %.2fx (target <= 0.5x)" % ratio("diff", "whole"))
PY

echo "== peak RSS (/usr/bin/time -v)"
rss() {
  label="$1"; shift
  /usr/bin/time -v "$@" > /dev/null 2> "$work/time.txt"
  printf '%-32s %8s KiB  %s s\n' "$label" "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")" \
    "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")"
}
sh -c "$(fresh fresh)" && rss "updtool update (fresh)" "$tool" update "$work/fresh.json"
sh -c "rm -rf $work/floor/*" && rss "curl" sh -c "curl -s --fail --remote-name-all --output-dir $work/floor $urls"
rss "rhash --gost12-256" sh -c "rhash --gost12-256 $work/floor/*"
sh -c "$(from_v1 diff)" && rss "updtool update (differences)" "$tool" update "$work/diff.json"
sh -c "$(from_v1 whole)" && rss "updtool update (whole files)" "$tool" update "$work/whole.json"
