#!/usr/bin/env bash
# The journal page's model over the real service: a journal of EVENTS events
# (default 100000) in the service's own data folder, served by `vyl -d` in the
# isolated runner, paged through twice by JournalModel over the service
# client (bench_app_journal gui), again through the journal page's filter
# proxy (a new process), then the same pages read straight from a copy of
# that journal in-process (bench_app_journal floor).
# Usage: bench/app_journal/run_bench.sh BUILD_DIR [EVENTS]
#   BUILD_DIR configured with -DVYL_BENCH=ON (Release), holding
#   bench_app_journal, vyl, vyl_platform_fakes and scan_tool.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: WORK BUILD EVENTS
  work=$2 build=$3 events=$4
  bench="$build/bench/app_journal/bench_app_journal"
  source bench/isolated_service.sh
  data=$service_data/data
  provision_service "$work/bases.aac" '"vyl_update_url": "http://127.0.0.1:9/"'
  install -d -m 0750 "$service_data"
  install -d -m 0700 "$data"
  "$bench" fill "$data/journal.db" "$events"
  # The floor reads a copy: the service adds its own events to the original.
  mkdir -p "$work/floor"
  cp -p "$data/journal.db" "$data/journal.db-crypto" "$work/floor/"
  start_service "$build/src/service/ipc/vyl" "$work/service.log"
  status=0
  for through in "" proxy; do
    if ! QT_QPA_PLATFORM=offscreen "$bench" gui "$events" $through; then
      echo "the service's log:"
      tail -n 20 "$work/service.log"
      status=1
    fi
  done
  stop_service || { echo "the service ended with status $?:"; tail -n 20 "$work/service.log"; status=1; }
  "$bench" floor "$work/floor/journal.db" || status=1
  exit $status
fi

build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [EVENTS]}" && pwd)
events=${2:-100000}
work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-journal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/tests/tools/scan" --make-test-bases "$work/bases" >/dev/null
python3 tests/fixtures/sdk/make_bases_archive.py "$work/bases" "$work/bases.aac"
uptime
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/bench/app_journal/run_bench.sh" --inner "$work" "$build" "$events"
