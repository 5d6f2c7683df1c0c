#!/bin/sh
# Calls and 5 MiB echoes over the server and client frameworks beside their
# floors in the same run: bare AF_UNIX round trips of the same frame sizes
# (bench_unix_pingpong), the same with the frameworks' thread layout (a
# receive thread handing each reply to the calling thread; "polled" also polls
# before each read as the frameworks' loops do) and socat's echo of the same
# large frame. Every figure is taken REPS times, interleaved, and shown as
# min / median.
# Usage: run_bench.sh BUILD_DIR [REPS] (configured with -DVYL_BENCH=ON, Release).
set -eu
dir="$1/bench/sdk_ipc"
reps="${2:-5}"
calls=10000
echoes=40
command -v socat > /dev/null || { echo "socat is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
work=$(mktemp -d)
socat_pid=
trap '[ -z "$socat_pid" ] || kill "$socat_pid" 2>/dev/null; rm -rf "$work"' EXIT

set -- $("$dir/bench_sdk_ipc" sizes | awk '{print $2, $3}')
small_req=$1 small_reply=$2 large_req=$3 large_reply=$4
echo "frames (header included): small $small_req / $small_reply bytes, large $large_req / $large_reply bytes"

for rep in $(seq "$reps"); do
  "$dir/bench_sdk_ipc" inline $calls
  "$dir/bench_sdk_ipc" pool $calls
  printf 'floor_small '; "$dir/bench_unix_pingpong" floor "$small_req" "$small_reply" $calls
  printf 'threaded_small '; "$dir/bench_unix_pingpong" threaded "$small_req" "$small_reply" $calls
  printf 'polled_small '; "$dir/bench_unix_pingpong" polled "$small_req" "$small_reply" $calls
  "$dir/bench_sdk_ipc" echo $echoes
  printf 'floor_large '; "$dir/bench_unix_pingpong" floor "$large_req" "$large_reply" $echoes
  printf 'threaded_large '; "$dir/bench_unix_pingpong" threaded "$large_req" "$large_reply" $echoes
  # socat writes blocking: with blocks over 64 KiB it and cat wait on each other.
  for block in 8192 65536; do
    socat -b $block UNIX-LISTEN:"$work/socat" EXEC:cat &
    socat_pid=$!
    tries=0
    while [ ! -S "$work/socat" ]; do
      tries=$((tries + 1))
      [ $tries -le 200 ] || { echo "socat did not listen" >&2; exit 1; }
      sleep 0.05
    done
    printf 'socat_%s ' $block; "$dir/bench_unix_pingpong" client "$work/socat" "$large_req" $echoes
    wait "$socat_pid" || true
    socat_pid=
    rm -f "$work/socat"
  done
done > "$work/raw"

python3 - "$work/raw" "$large_req" "$reps" <<'PY'
import statistics, sys
raw, large, reps = sys.argv[1], int(sys.argv[2]), sys.argv[3]
runs = {}
for line in open(raw):
    words = line.split()
    fields = dict(w.split("=") for w in words[1:])
    runs.setdefault(words[0], []).append((int(fields["count"]), float(fields["seconds"])))
def per_call(name):  # microseconds per round trip
    return [s / n * 1e6 for n, s in runs[name]]
def mib_s(name):  # request bytes echoed per second
    return [n * large / s / 2**20 for n, s in runs[name]]
def show(label, values, unit):
    print("  %-38s min %9.1f  median %9.1f %s" % (label, min(values), statistics.median(values), unit))
print("%s runs each, machine shared with other builds (load varies between runs)" % reps)
print("small frames, 10000 calls (us per round trip):")
show("inline method", per_call("inline"), "us")
show("pool method", per_call("pool"), "us")
show("bare AF_UNIX ping-pong (floor)", per_call("floor_small"), "us")
show("floor, receive thread hands off", per_call("threaded_small"), "us")
show("floor, hand-off, poll before reads", per_call("polled_small"), "us")
print("5 MiB frames, echo (MiB/s of request bytes):")
show("framework echo", mib_s("echo"), "MiB/s")
show("bare AF_UNIX ping-pong", mib_s("floor_large"), "MiB/s")
show("ping-pong, receive thread hands off", mib_s("threaded_large"), "MiB/s")
show("socat echo, 8 KiB blocks (default)", mib_s("socat_8192"), "MiB/s")
show("socat echo, 64 KiB blocks", mib_s("socat_65536"), "MiB/s")
med = lambda v: statistics.median(v)
floor = per_call("floor_small")
threaded = per_call("threaded_small")
print("ratios (median / median, min / min) and targets:")
for name, limit in (("inline", 2.0), ("pool", 5.0)):
    mine = per_call(name)
    r, rmin = med(mine) / med(floor), min(mine) / min(floor)
    print("  %-6s %.2fx (%.2fx)  target <= %.0fx: %s" % (name, r, rmin, limit, "met" if r <= limit else "missed"))
for name in ("inline", "pool"):
    mine = per_call(name)
    r, rmin = med(mine) / med(threaded), min(mine) / min(threaded)
    target = "  target <= 1.3x: %s" % ("met" if r <= 1.3 else "missed") if name == "inline" else ""
    print("  %-6s %.2fx (%.2fx) of the hand-off floor%s" % (name, r, rmin, target))
echo, bare = mib_s("echo"), mib_s("floor_large")
socat = max((mib_s("socat_8192"), mib_s("socat_65536")), key=med)  # the faster socat
r, rmin = med(echo) / med(socat), max(echo) / max(socat)
print("  echo   %.2fx of socat (best %.2fx)  target >= 0.5x: %s" % (r, rmin, "met" if r >= 0.5 else "missed"))
print("  echo   %.2fx of the bare ping-pong" % (med(echo) / med(bare)))
print("  echo   %.2fx of the hand-off ping-pong" % (med(echo) / med(mib_s("threaded_large"))))
PY
