#!/usr/bin/env bash
# The 32-bit ARM service end to end: `vyl -d` of the ARM build started under
# the emulator in the isolated runner with the ARM bases archive (our test
# engine's ARM module, linked in process), then a scan of a sample folder
# holding the EICAR test file and a clean file through the service's socket.
# Passes when the service becomes ready, the scan reports the EICAR file and
# deletes it, the clean file stays, and SIGTERM stops the service with status 0;
# and when the executable without -d says it has no GUI and exits 2.
#   arm_service_scan.sh VYL BASES_ARCHIVE EMULATOR...
# Runs as root (the isolated runner needs namespaces); VYL_ARM_SCAN_TIMEOUT
# bounds the whole run in seconds (default 240).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/scripts/service-token.sh"
socket=/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl

if [ "${1:-}" = --inner ]; then
  # Inside the runner: WORK VYL BASES_ARCHIVE EMULATOR...
  work=$2 vyl=$3 bases=$4
  shift 4
  install -D -m 0644 "$bases" /usr/share/com.quorvanta.vyl/bases/bases.aac
  paths=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$work/sample")
  python3 "$source_dir/tests/fixtures/sdk_config/make_signed_config.py" \
    --key "$source_dir/tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem" \
    --json "{\"vyl_anon_ipc_access\": true, \"vyl_eula_accepted\": true, \"vyl_skip_first_scan\": true,
             \"vyl_skip_first_update\": true, \"vyl_start_scan_paths\": $paths}" \
    --out /usr/share/common/com.quorvanta/vyl-config/vyl_config
  started=$SECONDS
  "$@" "$vyl" -d 2>"$work/service.log" &
  service=$!
  token=
  # The token service answers once the service is up; qemu-arm makes the
  # start slow, so this waits on it rather than on a fixed time.
  until [ -n "$token" ]; do
    if ! kill -0 "$service" 2>/dev/null; then
      echo "FAIL: the service ended before it started listening:"
      cat "$work/service.log"
      exit 1
    fi
    token=$(service_token "$socket") || sleep 0.2
  done
  echo "The service listens after $((SECONDS - started)) s."
  timeout 120 python3 -u "$source_dir/tests/tools/service_demo.py" "$socket" bus scan | tee "$work/scan.log" ||
    echo "The scan could not be driven to its end."
  # The emulated process's mappings, with the engine loaded: the system loader
  # would have mapped the module's file as it mapped the ARM libraries; the
  # in-process linker places it in anonymous memory.
  cp "/proc/$service/maps" "$work/maps" || true
  echo "Stopping the service (SIGTERM)..."
  kill -TERM "$service"
  status=0
  wait "$service" || status=$?
  echo "== what the service wrote to its standard error"
  cat "$work/service.log"
  echo "== what the service wrote to the platform event log"
  cat "$PLATFORM_EVENT_LOG_FILE" 2>/dev/null || true
  failed=0
  check() {
    if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; failed=1; fi
  }
  check "the service became ready" "grep -q 'SDK ready, anti-virus ready' '$work/scan.log'"
  check "the scan found the EICAR file" \
    "grep -q '^  threat EICAR-Test-File in $work/sample/eicar.com\$' '$work/scan.log'"
  check "the scan deleted the EICAR file" \
    "grep -q '^  deleted: $work/sample/eicar.com\$' '$work/scan.log' && [ ! -e '$work/sample/eicar.com' ]"
  check "the clean file is kept" "[ \"\$(cat '$work/sample/readme.txt')\" = 'a clean file' ]"
  check "the engine module is linked in process (its file is not mapped, the ARM libraries are)" \
    "! grep -q 'zembase' '$work/maps' && grep -q 'arm-linux-gnueabihf/libglib-2.0' '$work/maps'"
  check "the service stopped cleanly on SIGTERM (status $status)" "[ $status -eq 0 ]"
  exit $failed
fi

[ $# -ge 3 ] || { echo "usage: $0 VYL BASES_ARCHIVE EMULATOR..." >&2; exit 2; }
vyl=$(realpath -- "$1") bases=$(realpath -- "$2")
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-arm-scan.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sample"
echo "a clean file" >"$work/sample/readme.txt"
cat >"$work/sample/eicar.com" <<'EICAR'
X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*
EICAR
# The ARM build has no GUI role: without -d it says so and fails.
status=0
"$@" "$vyl" 2>"$work/gui.log" || status=$?
if [ $status -eq 2 ] && grep -q 'graphical interface is not available' "$work/gui.log"; then
  echo "ok: without -d the executable says it has no GUI and exits 2"
else
  echo "FAIL: without -d the executable ended with status $status:"
  cat "$work/gui.log"
fi
timeout "${VYL_ARM_SCAN_TIMEOUT:-240}" "$source_dir/scripts/isolated-run" --no-fakes -- \
  bash "$source_dir/tests/integration/arm_service_scan.sh" --inner "$work" "$vyl" "$bases" "$@" || exit $?
[ $status -eq 2 ]
