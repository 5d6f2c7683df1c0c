#!/usr/bin/env bash
# The token service under a burst: the real service (`vyl -d` in the isolated
# runner, anonymous clients) answering N serial GetToken calls, beside N
# calls of the bus daemon's own GetId and Peer.Ping in the same run
# (token_burst.py).
# Usage: bench/sdk_dbus_service/run_bench.sh BUILD_DIR [N] [ROUNDS]
#   BUILD_DIR holding vyl, vyl_platform_fakes and scan_tool (any build).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: WORK BUILD N ROUNDS
  work=$2 build=$3
  source bench/isolated_service.sh
  provision_service "$work/bases.aac"
  start_service "$build/src/service/ipc/vyl" "$work/service.log"
  status=0
  python3 bench/sdk_dbus_service/token_burst.py "$4" "$5" || status=1
  stop_service || { echo "the service ended with status $?:"; tail -n 20 "$work/service.log"; status=1; }
  exit $status
fi

build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [N] [ROUNDS]}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-token-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/tests/tools/scan" --make-test-bases "$work/bases" >/dev/null
python3 tests/fixtures/sdk/make_bases_archive.py "$work/bases" "$work/bases.aac"
uptime
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/bench/sdk_dbus_service/run_bench.sh" --inner "$work" "$build" "${2:-250}" "${3:-7}"
