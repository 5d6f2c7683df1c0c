#!/usr/bin/env bash
# SDK start-up benchmark: the time from InitAsync to its completion on an
# empty data folder with a fresh bases archive (every member extracted, the
# records written, the journal registered), beside `unzip -o` of the same
# archive in the same run. The archive holds our own test engine and
# BASES_MB megabytes (default 64) of incompressible bases files in 4 MB
# members. Prints the median of RUNS runs (default 5) of each and the ratio.
#   bench/sdk_impl/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build/sdk-bench}
runs=${RUNS:-5}
megabytes=${BASES_MB:-64}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYL_SANITIZE=none >/dev/null
cmake --build "$build" -j2 --target sdk_tool scan_tool >/dev/null
sdk=$build/tests/tools/sdk
scan=$build/tests/tools/scan

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$scan" --make-test-bases "$work/bases"
python3 - "$work/bases" "$megabytes" <<'PY'
import os, sys
folder, megabytes = sys.argv[1], int(sys.argv[2])
for i in range(megabytes // 4):
    with open(os.path.join(folder, "data%03d.dat" % i), "wb") as f:
        f.write(os.urandom(4 << 20))
PY
python3 tests/fixtures/sdk/make_bases_archive.py "$work/bases" "$work/bases.aac"
printf 'bench-machine-id\n' >"$work/machine-id"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

sdk_times=()
unzip_times=()
for i in $(seq "$runs"); do
  rm -rf "$work/data" "$work/unzipped"
  mkdir -m 0700 "$work/data"
  sync
  sdk_times+=("$("$sdk" init -a "$work/bases.aac" -m "$work/machine-id" "$work/data" 2>&1 >/dev/null |
    sed -n 's/^sdk: initialisation took \([0-9.]*\) s$/\1/p')")
  sync
  t0=$(date +%s.%N)
  unzip -o -q "$work/bases.aac" -d "$work/unzipped"
  t1=$(date +%s.%N)
  unzip_times+=("$(echo "$t1 - $t0" | bc)")
done
s=$(printf '%s\n' "${sdk_times[@]}" | median)
u=$(printf '%s\n' "${unzip_times[@]}" | median)
size=$(stat -c %s "$work/bases.aac")
printf 'archive %d bytes, median of %d runs\n' "$size" "$runs"
printf '%-34s %8.3f s\n' "SDK InitAsync to completion" "$s"
printf '%-34s %8.3f s\n' "unzip -o" "$u"
awk -v s="$s" -v u="$u" 'BEGIN { printf "%-34s %8.2f x\n", "ratio (target <= 1.5)", s / u }'
