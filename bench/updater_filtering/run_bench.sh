#!/bin/sh
# Usage: run_bench.sh BUILD_DIR [ENTRIES]
# Times the filtering of an index of ENTRIES (10000) entries against the
# device's product set, beside the Python fnmatch peer on the same file, and
# a cache hit beside one MD5 (ours and openssl speed's).
set -eu
build=$1
n=${2:-10000}
here=$(cd "$(dirname "$0")" && pwd)
tool=$(find "$build" -name bench_updater_filtering -type f | head -1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/make_index.py" "$n" > "$work/entries"
set -- $("$tool" index "$work/entries")
ours_count=$1 ours_ms=$2
set -- $(python3 "$here/fnmatch_peer.py" "$work/entries")
peer_count=$1 peer_ms=$2
echo "entries: $n, applying: ours $ours_count, python fnmatch $peer_count"
[ "$ours_count" = "$peer_count" ] || { echo "the two disagree" >&2; exit 1; }
echo "ours: $ours_ms ms   python fnmatch: $peer_ms ms   ratio: $(python3 -c "print('%.1fx' % ($peer_ms / $ours_ms))")"
set -- $("$tool" cachehit 200000)
echo "cache hit: $1 ns   one MD5 of a 160-byte key (ours): $2 ns"
openssl speed -seconds 1 -bytes 160 md5 2>/dev/null | grep -E '^md5' | \
  awk '{ v=$2; sub(/k$/, "", v); printf "openssl speed md5, 160 bytes: %.0f ns each\n", 160 / (v * 1000) * 1e9 }'
