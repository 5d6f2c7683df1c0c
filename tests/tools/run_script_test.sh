#!/usr/bin/env bash
# run_script_test.sh RUN_SH [VYL]: scripts/run.sh's argument checks, which
# come before any package is installed or anything built, from an empty
# environment as a newcomer runs it; and `vyl --help`.
set -uo pipefail
run_sh=$1
vyl=${2:-}
failures=0

# expect STATUS PATTERN CMD...: CMD exits with STATUS and prints PATTERN (ERE).
expect() {
  local status=$1 pattern=$2 output rc
  shift 2
  output=$("$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -Eq -- "$pattern" <<<"$output"; then
    echo "FAIL: $*: status $rc (expected $status), output:"
    echo "$output"
    echo "(expected to match: $pattern)"
    failures=$((failures + 1))
  elif grep -q "Installing\|Configuring\|build:" <<<"$output"; then
    echo "FAIL: $*: went on past the argument checks:"
    echo "$output"
    failures=$((failures + 1))
  fi
}

missing=$(mktemp -u /tmp/vyl-run-test-missing.XXXXXX)
expect 0 '^usage: scripts/run.sh \[PATH\.\.\.\]' env -i bash "$run_sh" --help
expect 0 '^usage: scripts/run.sh' env -i bash "$run_sh" -h
expect 2 "run.sh: $missing does not exist" env -i bash "$run_sh" "$missing"
# A missing path among existing ones still stops the run.
expect 2 "run.sh: $missing does not exist" env -i bash "$run_sh" / "$missing"
expect 2 'run.sh: unknown option --bogus' env -i bash "$run_sh" --bogus
# After "--", what starts with a dash is a path.
expect 2 'run.sh: --help does not exist' env -i bash "$run_sh" -- --help

if [ -n "$vyl" ]; then
  # A cross build's program runs under its emulator command.
  wrapper=(${VYL_EXEC_WRAPPER:-})
  expect 0 '^usage: vyl -d' ${wrapper[@]+"${wrapper[@]}"} "$vyl" --help
  # Only the usage: no option parser's complaint about the letters of "--help".
  if ${wrapper[@]+"${wrapper[@]}"} "$vyl" --help 2>&1 | grep -q "invalid option"; then
    echo "FAIL: vyl --help complains about invalid options"
    failures=$((failures + 1))
  fi
fi
[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
