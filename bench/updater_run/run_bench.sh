#!/bin/sh
# The comparison of generated 5k..40k-entry indexes against installed sets
# beside a Python dictionary diff of the same two lists, and the signature-6
# check of 200 MB of signed files beside md5sum and rhash --gost12-256 over
# the same files, in one run (hyperfine for the check).
# Usage: run_bench.sh BUILD_DIR (configured with -DVYL_BENCH=ON, Release).
set -eu
tool="$1/bench/updater_run/bench_updater_run"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== comparison (ms)"
for n in 5000 10000 20000 40000; do
  mkdir -p "$work/c$n"
  "$tool" compare "$n" "$work/c$n"
  python3 - "$n" <<'PY'
import sys, time
n = int(sys.argv[1])
index = {"i%d.xml" % i: ("01012023 0800" if i % 2 else "01062021 1200") for i in range(n)}
installed = {"i%d.xml" % i: "01062021 1200" for i in range(n)}
start = time.perf_counter()
modified = [k for k, v in index.items() if installed.get(k) != v]
added = [k for k in index if k not in installed]
print("python dict diff entries %d modified %d ms %.1f" % (n, len(modified), (time.perf_counter() - start) * 1000))
PY
  rm -rf "$work/c$n"
done

echo "== signature-6 check of 200 MB"
python3 "$here/../../tests/fixtures/updater_run/make_update_tree.py" --write "$work/tree" > /dev/null
HERE="$here" python3 - "$work" <<'PY'
import os, sys
here = os.environ["HERE"]
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "fixtures", "updater_run"))
import make_update_tree as t
work = sys.argv[1]
table = t.make_signed.alphabet()
os.makedirs(os.path.join(work, "files"))
for i in range(20):
    name = "part%02d.bin" % i
    data = os.urandom(10 * 1000 * 1000)
    with open(os.path.join(work, "files", name), "wb") as f:
        f.write(t.signed_named(data, name, table, os.path.join(work, "tree", "keys", "t.pem")))
PY
files=$(ls "$work"/files/*.bin | tr '\n' ' ')
"$tool" check "$work/tree/signatures" $files
cat $files > /dev/null
hyperfine -w 1 -r 5 \
  -n "signature-6 check" "$tool check $work/tree/signatures $files" \
  -n "md5sum" "md5sum $files" \
  -n "rhash --gost12-256" "rhash --gost12-256 $files"
