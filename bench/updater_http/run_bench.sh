#!/bin/sh
# Downloads a 200 MB file from nginx on loopback with the own HTTP client
# (updtool fetch) and with curl, in the same run: throughput by hyperfine,
# peak RSS by /usr/bin/time.
# Usage: run_bench.sh BUILD_DIR (configured with -DVYL_BENCH=ON, Release).
set -eu
tool="$1/tests/component/updater/source/base/updtool"
. "$(cd "$(dirname "$0")" && pwd)/../nginx_loopback.sh"
mkdir -p "$work/www"
head -c 200000000 /dev/urandom > "$work/www/big.bin"
start_nginx "$work" "$work/www"
url="http://127.0.0.1:$port/big.bin"
# The same bytes first.
"$tool" fetch "$url" -o "$work/own.bin"
cmp "$work/own.bin" "$work/www/big.bin"
rm -f "$work/own.bin"
hyperfine --warmup 3 --runs 20 --export-markdown "$work/times.md" \
  -n own "$tool fetch $url -o /dev/null" \
  -n curl "curl -s -o /dev/null $url"
cat "$work/times.md"
for name in own curl; do
  if [ $name = own ]; then set -- "$tool" fetch "$url" -o /dev/null; else set -- curl -s -o /dev/null "$url"; fi
  /usr/bin/time -f "$name peak RSS %M KiB, %e s" "$@"
done
