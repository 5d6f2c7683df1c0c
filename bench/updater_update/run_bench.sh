#!/bin/sh
# A whole update of 200 signed files (50 MiB) from nginx on loopback by
# `updtool update`, beside its floor in the same run: curl fetching the same
# files over one connection plus rhash --gost12-256 over them. Then the
# update from the previous release with binary differences beside the same
# update fetching whole files (differenceMode 0). Wall time min/median by
# hyperfine, peak RSS by /usr/bin/time -v.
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

echo "== fresh update of v2 beside curl + rhash"
hyperfine ${SHOW:+--show-output} -w 1 -r "$runs" --export-json "$work/times_fresh.json" \
  -p "$(fresh fresh)" -n "updtool update (fresh)" "$tool update $work/fresh.json" \
  -p "rm -rf $work/floor/*" -n "curl + rhash --gost12-256" "sh -c '$floor'"
echo "== update v1 -> v2: differences beside whole files"
hyperfine ${SHOW:+--show-output} -w 1 -r "$runs" --export-json "$work/times_delta.json" \
  -p "$(from_v1 diff)" -n "updtool update (differences)" "$tool update $work/diff.json" \
  -p "$(from_v1 whole)" -n "updtool update (whole files)" "$tool update $work/whole.json"
python3 - "$work/times_fresh.json" "$work/times_delta.json" <<'PY'
import json, sys
rows = [r for p in sys.argv[1:] for r in json.load(open(p))["results"]]
print("%-32s %9s %9s" % ("", "min s", "median s"))
for r in rows:
    print("%-32s %9.3f %9.3f" % (r["command"], r["min"], r["median"]))
by = {r["command"]: r for r in rows}
own, peer = by["updtool update (fresh)"], by["curl + rhash --gost12-256"]
print("fresh / floor: min %.2fx, median %.2fx (target <= 1.2x)" % (own["min"] / peer["min"], own["median"] / peer["median"]))
d, w = by["updtool update (differences)"], by["updtool update (whole files)"]
print("differences / whole files: min %.2fx, median %.2fx" % (d["min"] / w["min"], d["median"] / w["median"]))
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
