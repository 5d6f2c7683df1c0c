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
  socket=/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl
  data=/srv/shared/com.quorvanta/vyl/app_data/data
  install -D -m 0644 "$work/bases.aac" /usr/share/com.quorvanta.vyl/bases/bases.aac
  python3 tests/fixtures/sdk_config/make_signed_config.py \
    --key tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem \
    --json '{"vyl_anon_ipc_access": true, "vyl_eula_accepted": true, "vyl_skip_first_scan": true, "vyl_skip_first_update": true,
             "vyl_update_url": "http://127.0.0.1:9/"}' \
    --out /usr/share/common/com.quorvanta/vyl-config/vyl_config
  install -d -m 0750 /srv/shared/com.quorvanta/vyl/app_data
  install -d -m 0700 "$data"
  "$bench" fill "$data/journal.db" "$events"
  # The floor reads a copy: the service adds its own events to the original.
  mkdir -p "$work/floor"
  cp -p "$data/journal.db" "$data/journal.db-crypto" "$work/floor/"
  "$build/src/service/ipc/vyl" -d 2>"$work/service.log" &
  service=$!
  for _ in $(seq 300); do
    [ -S "$socket" ] && gdbus call --session --dest com.quorvanta.vyl --object-path /com/quorvanta/vyl \
      --method com.quorvanta.vyl.GetToken >/dev/null 2>&1 && break
    sleep 0.1
  done
  status=0
  for through in "" proxy; do
    if ! QT_QPA_PLATFORM=offscreen "$bench" gui "$events" $through; then
      echo "the service's log:"
      tail -n 20 "$work/service.log"
      status=1
    fi
  done
  kill -TERM "$service"
  wait "$service" || { echo "the service ended with status $?:"; tail -n 20 "$work/service.log"; status=1; }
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
