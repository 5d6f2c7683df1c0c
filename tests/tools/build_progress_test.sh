#!/usr/bin/env bash
# build_progress_test.sh BUILD_SH: the build's progress lines (scripts/lib/build.sh)
# over a fake `cmake --build` that prints ninja's status lines: ninja's own
# re-configure steps are not told as the build's progress, a line comes for
# each tenth of the way, and a step that keeps the build quiet still gets a
# line naming the file being built once the interval has passed. The same
# lines for GCC's check of the test code (scripts/gcc_test_check.py) over a
# fake build folder and a fake g++, where one unit warns.
set -uo pipefail
build_sh=$1
failures=0
work=$(mktemp -d /tmp/vyl-build-progress.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build" "$work/src"
: >"$work/src/slow.cc"

fail() {
  echo "FAIL: $1; the output:"
  cat "$work/out"
  failures=$((failures + 1))
}

# A compiler that works until the progress has named it (or a minute passed).
cat >"$work/bin/c++" <<'FAKE'
#!/bin/bash
for _ in $(seq 600); do
  grep -q 'building: .*slow\.cc' "$FAKE_OUTPUT" && exit 0
  sleep 0.1
done
exit 1
FAKE
# `cmake --build BUILD ...` as ninja's output reads through a pipe: each line
# as its step ends, the re-configure steps first; a warning among them.
cat >"$work/bin/cmake" <<'FAKE'
#!/bin/bash
build=$2
echo "[0/2] Re-checking globbed directories..."
echo "[1/2] Re-running CMake..."
echo "-- Configuring done"
echo "-- Build files have been written to: $build"
for i in 1 2 3; do echo "[$i/10] Building CXX object a$i.o"; done
echo "a.cc:1:1: warning: something to see"
# The fourth step keeps the build quiet until its line names it.
(cd "$build" && "$FAKE_BIN/c++" -o slow.o -c "$FAKE_SOURCE") || echo "the slow step was never named"
for i in 4 5 6 7 8 9 10; do echo "[$i/10] Building CXX object a$i.o"; done
FAKE
chmod +x "$work/bin/c++" "$work/bin/cmake"

export FAKE_OUTPUT=$work/out FAKE_BIN=$work/bin FAKE_SOURCE=$work/src/slow.cc
# As the two commands run it: any failing command ends them.
(
  set -euo pipefail
  source "$build_sh"
  PATH=$work/bin:$PATH VYL_PROGRESS_SECONDS=1 build_with_progress "$work/build" 3 >"$work/out" 2>&1
)

grep -q 'of 2 steps' "$work/out" && fail "the re-configure steps were told as the build's progress"
grep -q '^  build: configuring again first' "$work/out" || fail "the re-configure was not told"
grep -q '^-- ' "$work/out" && fail "CMake's own lines passed"
grep -q '^a.cc:1:1: warning: something to see$' "$work/out" || fail "the warning did not pass"
grep -q 'never named' "$work/out" && fail "the quiet step was not named"
grep -Eq "^  build: 30% \(3 of 10 steps, [0-9]+ s\), building: $work/src/slow.cc$" "$work/out" ||
  fail "no line named the file being built while the build was quiet"
# One line for each tenth: 10%, 20%, ..., 100%, each with the time and the last step.
for i in 1 2 3 4 5 6 7 8 9 10; do
  grep -Eq "^  build: $((i * 10))% \($i of 10 steps, [0-9]+ s\): Building CXX object a$i.o$" \
    "$work/out" || fail "no line for $i of 10"
done
# The GCC check: ten units under tests/ (one slow until named, one that
# warns) and a file outside it, which is not checked.
mkdir -p "$work/gcc/build" "$work/gcc/src/tests"
echo "CMAKE_HOME_DIRECTORY:INTERNAL=$work/gcc/src" >"$work/gcc/build/CMakeCache.txt"
units=(slow warn a1 a2 a3 a4 a5 a6 a7 a8)
{
  echo "["
  for unit in "${units[@]}" ../lib; do
    file=$work/gcc/src/tests/${unit}_test.cc
    : >"$file"
    echo "{\"directory\": \"$work/gcc/build\", \"file\": \"$file\","
    echo " \"command\": \"clang++ -Wall -o x.o -c $file\"},"
  done
  echo "{\"directory\": \"/\", \"file\": \"/x.c\", \"command\": \"cc -c /x.c\"}]"
} >"$work/gcc/build/compile_commands.json"
cat >"$work/bin/ccache" <<'FAKE'
#!/bin/bash
exec "$@"
FAKE
cat >"$work/bin/g++" <<'FAKE'
#!/bin/bash
while [ $# -gt 0 ] && [ "$1" != -c ]; do shift; done
case $2 in
  */lib_test.cc) echo "$2 was checked"; exit 1 ;;
  */warn_test.cc) echo "$2:1:1: warning: only GCC sees this"; exit 1 ;;
  */slow_test.cc)
    for _ in $(seq 600); do
      grep -q 'building: .*slow_test\.cc' "$FAKE_OUTPUT" && exit 0
      sleep 0.1
    done
    echo "the slow unit was never named"; exit 1 ;;
esac
FAKE
chmod +x "$work/bin/ccache" "$work/bin/g++"
export FAKE_OUTPUT=$work/gcc-out
status=0
(
  set -euo pipefail
  source "$build_sh"
  PATH=$work/bin:$PATH VYL_PROGRESS_SECONDS=1 gcc_check_with_progress "$work/gcc/build" 3 \
    >"$work/gcc-out" 2>&1
) || status=$?
cp "$work/gcc-out" "$work/out"
[ "$status" -ne 0 ] || fail "the GCC check passed over a unit that warned"
grep -q 'never named\|lib_test.cc was checked' "$work/out" && fail "the GCC check went wrong"
grep -Eq "^  GCC check: 0% \(0 of 10 steps, [0-9]+ s\): Checking the test code with GCC$" \
  "$work/out" || fail "the GCC check's start was not told"
grep -Eq "^  GCC check: [0-9]+% \([0-9] of 10 steps, [0-9]+ s\), building: $work/gcc/src/tests/slow_test.cc$" \
  "$work/out" || fail "no line named the unit being checked while the check was quiet"
for i in 1 2 3 4 5 6 7 8 9 10; do
  grep -Eq "^  GCC check: $((i * 10))% \($i of 10 steps, [0-9]+ s\): Checking tests/[a-z0-9]+_test.cc$" \
    "$work/out" || fail "no GCC check line for $i of 10"
done
grep -q "^== GCC: tests/warn_test.cc (exit 1)$" "$work/out" &&
  grep -q "^$work/gcc/src/tests/warn_test.cc:1:1: warning: only GCC sees this$" "$work/out" ||
  fail "GCC's warning did not pass"
grep -q "^  GCC check of the test code: 9 of 10 units clean$" "$work/out" ||
  fail "the GCC check's summary is missing"
[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
