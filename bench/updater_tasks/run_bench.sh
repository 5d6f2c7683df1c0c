#!/bin/sh
# The same whole update as bench/updater_update (200 signed files, 50 MiB,
# from nginx on loopback into an empty folder), once through the task
# layer's update task (bench_update_task: the callback chain over the core)
# and once through the core alone (`updtool update`), RUNS times each,
# interleaved, in the same run. Prints min and median wall seconds and the
# median CPU seconds (user + system) of each, and the task layer's overhead
# (target at most 10 %).
# Usage: run_bench.sh BUILD_DIR [RUNS] (BUILD_DIR configured with
# -DVYL_BENCH=ON, Release; targets updtool and bench_update_task built).
# TREE=DIR reuses a tree written before by
# make_update_tree.py --e2e DIR --big 200 262144. With BENCH_PERF=1 (needs
# perf), a `perf record` of each, reported by object and by symbol. With
# BENCH_STRACE=1 (needs strace), the system calls of one run of each, side by
# side (counts do not depend on the machine's load, times do).
set -eu
tool="$1/tests/component/updater/source/base/updtool"
task="$1/bench/updater_tasks/bench_update_task"
runs="${2:-3}"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../nginx_loopback.sh"
[ -x "$tool" ] || { echo "no updtool in $1" >&2; exit 1; }
[ -x "$task" ] || { echo "no bench_update_task in $1" >&2; exit 1; }

if [ -n "${TREE:-}" ]; then
  ln -s "$(cd "$TREE" && pwd)" "$work/tree"
else
  echo "== generating two releases of 200 files of 262144 bytes"
  python3 "$here/../../tests/fixtures/updater_run/make_update_tree.py" --e2e "$work/tree" --big 200 262144
fi
start_nginx "$work" "$work/tree"
url="http://127.0.0.1:$port/v2/"

printf '{"target": "%s/core/installed/", "work": "%s/core/work/", "sources": [{"url": "%s", "type": 5, "differenceMode": 2}]}\n' \
  "$work" "$work" "$url" > "$work/core.json"
fresh() { echo "rm -rf '$work/$1' && mkdir -p '$work/$1/installed' '$work/$1/work'"; }
same() {  # NAME: the installed folder equals the served release
  diff -r -x rollback -x recovery "$work/$1/installed" "$work/tree/expect_v2" > /dev/null ||
    { echo "$1: differs from v2" >&2; exit 1; }
}

# One checked run of each (the result codes and the installed files).
sh -c "$(fresh core)"
"$tool" update "$work/core.json" > "$work/core.out"
grep -q "^result 0 " "$work/core.out" || { echo "core: not result 0" >&2; tail -5 "$work/core.out" >&2; exit 1; }
same core
sh -c "$(fresh task)"
"$task" "$url" "$work/task" > "$work/task.out" 2>&1 || { echo "task failed" >&2; cat "$work/task.out" >&2; exit 1; }
grep -q "^result 0 0$" "$work/task.out" || { echo "task: not result 0 0" >&2; cat "$work/task.out" >&2; exit 1; }
same task
"$task" "$url" "$work/task" | grep -q "^result .* 10$" || { echo "task: a repeat is not 'nothing to do'" >&2; exit 1; }

# Timed runs, interleaved (core, task, core, task...), each from an empty
# folder and with no dirty pages left by the run before (sync before each),
# so that neither pays for the other's writeback.
echo "== fresh update of v2: the task layer beside the core alone (load: $(uptime | sed 's/.*load average: //'))"
for _ in $(seq "$runs"); do
  for name in core task; do
    sh -c "$(fresh $name)"
    sync
    if [ $name = core ]; then set -- "$tool" update "$work/core.json"; else set -- "$task" "$url" "$work/task"; fi
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" > /dev/null 2>&1 || { echo "$name failed" >&2; exit 1; }
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time" >> "$work/$name.times"
  done
done
same core
same task
python3 - "$work/core.times" "$work/task.times" <<'PY'
import statistics, sys
def load(path):
    rows = [tuple(map(float, line.split())) for line in open(path)]
    return [r[0] for r in rows], [r[1] for r in rows]
(cw, cc), (tw, tc) = load(sys.argv[1]), load(sys.argv[2])
print("%-32s %9s %9s %9s" % ("", "min s", "median s", "CPU s"))
for label, w, c in (("core alone (updtool update)", cw, cc), ("update task (task layer)", tw, tc)):
    print("%-32s %9.3f %9.3f %9.2f" % (label, min(w), statistics.median(w), statistics.median(c)))
print("  each run (s): core %s; task %s" % (" ".join("%.3f" % v for v in cw), " ".join("%.3f" % v for v in tw)))
print("task layer / core: min %.3fx, median %.3fx, CPU %.3fx (target <= 1.10x)"
      % (min(tw) / min(cw), statistics.median(tw) / statistics.median(cw),
         statistics.median(tc) / statistics.median(cc)))
PY

if [ "${BENCH_PERF:-0}" != 0 ]; then
  for name in core task; do
    sh -c "$(fresh $name)"
    if [ $name = core ]; then set -- "$tool" update "$work/core.json"; else set -- "$task" "$url" "$work/task"; fi
    echo
    echo "perf, $name:"
    perf record -q -F 2000 -o "$work/perf.data" -- "$@" > /dev/null 2>&1
    perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 8'
    perf report -i "$work/perf.data" --sort dso,sym --stdio 2>/dev/null | awk '/^ +[0-9]/ && ++n <= 20'
  done
fi

if [ "${BENCH_STRACE:-0}" != 0 ]; then
  sh -c "$(fresh core)"
  strace -f -c -o "$work/strace.core" "$tool" update "$work/core.json" > /dev/null
  sh -c "$(fresh task)"
  strace -f -c -o "$work/strace.task" "$task" "$url" "$work/task" > /dev/null 2>&1
  python3 "$here/../strace_calls.py" "system calls of one run" "core=$work/strace.core" "task=$work/strace.task"
fi
