#!/bin/sh
# Times the format codecs against their peers in one run:
#   LZMA decode vs xz -dc, LZMA encode vs lzma_alone e, diff apply vs bspatch.
# Every decoder writes its output to a file (xz through --output), as ours
# and bspatch do; lzma-append decodes into a growing vector, the way the
# update formats use the decoder.
# Usage: run_bench.sh BUILD_DIR (configured with -DVYL_BENCH=ON, Release);
# BENCH_ENCODE=0 leaves out the (slow) encoder runs.
set -eu
tool="$1/bench/updater_formats/bench_updater_formats"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 40 MiB of compressible, not trivial data for LZMA; a 30 MB base for diffs.
python3 - "$work" <<'PY'
import random, sys
w = sys.argv[1]
rng = random.Random(1)
words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
def text(n, seed):
    r = random.Random(seed); out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + (b"\n" if r.random() < 0.1 else b" ")
        if r.random() < 0.05: out += bytes(r.getrandbits(8) for _ in range(16))
    return bytes(out[:n])
open(w + "/lzma.in", "wb").write(text(40 << 20, 2))
base = bytearray(text(30_000_000, 3)); open(w + "/base", "wb").write(base)
r = random.Random(4)
for _ in range(3000):
    i = r.randrange(len(base)); base[i:i + 8] = bytes(r.getrandbits(8) for _ in range(8))
open(w + "/new", "wb").write(base)
PY
size=$(stat -c %s "$work/lzma.in")
lzma_alone e "$work/lzma.in" "$work/peer.lzma" -a1 -fb256 -mfbt4 -lc3 -lp0 -pb2 -mt1 -d25 >/dev/null 2>&1
tail -c +14 "$work/peer.lzma" > "$work/peer.raw"
python3 "$here/../../tests/fixtures/updater_formats/make_diff.py" diff "$work/base" "$work/new" "$work/diff" lzma
bsdiff "$work/base" "$work/new" "$work/bsdiff"

peak() { /usr/bin/time -f "%M KiB peak RSS" "$@" 2>&1 >/dev/null | tail -n 1; }
echo "== peak RSS"
encode=${BENCH_ENCODE:-1}
if [ "$encode" = 1 ]; then
  echo "ours lzma-encode: $(peak "$tool" lzma-encode "$work/lzma.in" "$work/ours.raw")"
  echo "lzma_alone e:     $(peak lzma_alone e "$work/lzma.in" "$work/x.lzma" -a1 -fb256 -mfbt4 -lc3 -lp0 -pb2 -mt1 -d25)"
  cmp "$work/ours.raw" "$work/peer.raw" && echo "encoder output identical to lzma_alone (40 MiB, 32 MiB dictionary)"
fi
echo "ours lzma-decode: $(peak "$tool" lzma-decode "$work/peer.raw" "$work/dec" "$size")"
echo "ours lzma-append: $(peak "$tool" lzma-append "$work/peer.raw" "$work/dec3" "$size")"
cmp "$work/dec" "$work/lzma.in" && cmp "$work/dec3" "$work/lzma.in" && echo "decoded output identical to the input"
echo "xz -dc:           $(peak sh -c "xz -dc --format=lzma '$work/peer.lzma' > '$work/dec2'")"
echo "ours diff-apply:  $(peak "$tool" diff-apply "$work/base" "$work/diff" "$work/out")"
echo "bspatch:          $(peak bspatch "$work/base" "$work/out2" "$work/bsdiff")"
cmp "$work/out" "$work/out2" && echo "diff result identical to bspatch"
echo "== time"
hyperfine -w 1 -r 5 -N --output="$work/xz.out" \
  "$tool lzma-decode $work/peer.raw $work/dec $size" \
  "$tool lzma-append $work/peer.raw $work/dec3 $size" \
  "xz -dc --format=lzma $work/peer.lzma -k -c" \
  "$tool diff-apply $work/base $work/diff $work/out" \
  "bspatch $work/base $work/out2 $work/bsdiff"
[ "$encode" = 1 ] || exit 0
hyperfine -w 0 -r 2 -N \
  "$tool lzma-encode $work/lzma.in $work/ours.raw" \
  "lzma_alone e $work/lzma.in $work/x.lzma -a1 -fb256 -mfbt4 -lc3 -lp0 -pb2 -mt1 -d25"
