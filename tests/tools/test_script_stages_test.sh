#!/usr/bin/env bash
# test_script_stages_test.sh TEST_SH: scripts/test.sh names the stage that failed
# and those it never reached. Runs a copy of it over a fake package install,
# build and ctest, failing one step per case.
set -uo pipefail
test_sh=$1
failures=0
work=$(mktemp -d /tmp/vyl-test-stages.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/scripts/lib" "$work/bin"
cp "$test_sh" "$work/tree/scripts/test.sh"
cp "$(dirname "$test_sh")/lib/environment.sh" "$work/tree/scripts/lib/"
# $FAIL names the step that fails: packages, asan-build, asan-gcc, asan-test, tsan-build,
# tsan-test.
cat >"$work/tree/scripts/install-deps.sh" <<'SH'
[ "$FAIL" = packages ] && exit 100
exit 0
SH
cat >"$work/tree/scripts/lib/build.sh" <<'SH'
configure_once() { :; }
build_with_progress() { [ "$FAIL" != "${1#build/}-build" ]; }
gcc_check_with_progress() { [ "$FAIL" != "${1#build/}-gcc" ]; }
SH
cat >"$work/bin/ctest" <<'SH'
#!/bin/sh
[ "$FAIL" != "${2#build/}-test" ]
SH
chmod +x "$work/bin/ctest"

# expect FAIL MODE STATUS MESSAGE: with FAIL failing, `test.sh MODE` exits with
# STATUS (0 or non-zero) and its last line is MESSAGE ("" for none).
expect() {
  local fail=$1 mode=$2 status=$3 message=$4 output rc last
  output=$(env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" FAIL="$fail" \
    bash "$work/tree/scripts/test.sh" "$mode" 2>&1)
  rc=$?
  last=$(grep '^== .*stage\|^== Installing' <<<"$output" | tail -n 1)
  if { [ "$status" = 0 ] && [ "$rc" -ne 0 ]; } || { [ "$status" != 0 ] && [ "$rc" -eq 0 ]; } ||
    [ "$last" != "$message" ]; then
    echo "FAIL: FAIL=$fail test.sh $mode: status $rc, last stage line \"$last\""
    echo "  (expected status $status, \"$message\"); output:"
    sed 's/^/  | /' <<<"$output"
    failures=$((failures + 1))
  fi
}

expect none all 0 ""
expect packages all 1 "== Installing the packages failed (exit 100): the ASan and TSan stages were not run"
expect asan-build all 1 "== ASan stage failed (exit 1): the TSan stage was not run"
expect asan-gcc all 1 "== ASan stage failed (exit 1): the TSan stage was not run"
expect asan-test all 1 "== ASan stage failed (exit 1): the TSan stage was not run"
expect tsan-build all 1 "== TSan stage failed (exit 1)"
expect tsan-test all 1 "== TSan stage failed (exit 1)"
expect asan-test asan 1 "== ASan stage failed (exit 1)"
expect packages tsan 1 "== Installing the packages failed (exit 100): the TSan stage was not run"
expect none asan 0 ""

[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
