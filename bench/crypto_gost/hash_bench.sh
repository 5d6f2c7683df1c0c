#!/usr/bin/env bash
# GOST hash throughput over one file in /dev/shm, our `hash` tool beside the
# other implementations on this machine, in one hyperfine run per algorithm:
#   bench/crypto_gost/hash_bench.sh TOOL [MiB]
# TOOL is the built tests/tools `hash` (build it without sanitizers); MiB is
# the file size (default 512). Prints each command's mean time and MB/s.
set -euo pipefail
tool=${1:?usage: $0 path/to/hash [MiB]}
mib=${2:-512}
runs=${RUNS:-5}

file=$(mktemp /dev/shm/gost_bench.XXXXXX)
trap 'rm -f "$file" "$file.json"' EXIT
head -c "${mib}M" /dev/urandom >"$file"

# run NAME COMMAND...: one hyperfine comparison, then MB/s per command.
run() {
  local name=$1
  shift
  echo "== $name over $mib MiB"
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$file.json" "$@" >/dev/null
  python3 - "$file.json" "$mib" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
mib = float(sys.argv[2])
for r in sorted(results, key=lambda r: r["mean"]):
    print("%8.1f MB/s  mean %.3f s  min %.3f s  %s" % (
        mib * 1048576 / r["mean"] / 1e6, r["mean"], r["min"], r["command"]))
PY
}

run "Streebog-256" \
  "$tool streebog256 $file" \
  "rhash --gost12-256 $file" \
  "nettle-hash -a streebog256 $file" \
  "openssl dgst -engine gost -md_gost12_256 $file"
run "GOST R 34.11-94" \
  "$tool gost94 $file" \
  "rhash --gost94 $file" \
  "nettle-hash -a gosthash94 $file"
