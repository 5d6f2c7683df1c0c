#!/usr/bin/env bash
# Installs what is missing, builds the product and shows its service at work,
# without touching the host's product folders:
#   scripts/run.sh            starts the service (vyl -d), runs an update from
#                             a local update server and a scan of a small
#                             sample folder it makes, then stops the service
#   scripts/run.sh PATH...    the same, scanning PATH... (detected files are
#                             deleted)
# The service runs in the isolated runner (scripts/isolated-run): a private
# data folder, the bases of our own test engine (which detects the EICAR test
# file), and a signed update tree served by nginx on loopback.
#   VYL_BUILD=build/asan scripts/run.sh   uses that (configured) build folder
#   VYL_JOBS=N                            parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: WORK BUILD PATH...
  work=$2 build=$3
  shift 3
  socket=/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl
  install -D -m 0644 "$work/bases.aac" /usr/share/com.quorvanta.vyl/bases/bases.aac
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
user root root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/tree/server; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" &
  paths=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@")
  python3 tests/fixtures/sdk_config/make_signed_config.py \
    --key tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem \
    --json "{\"vyl_anon_ipc_access\": true, \"vyl_eula_accepted\": true, \"vyl_skip_first_scan\": true,
             \"vyl_skip_first_update\": true, \"vyl_update_url\": \"http://127.0.0.1:$port/\",
             \"vyl_start_scan_paths\": $paths}" \
    --out /usr/share/common/com.quorvanta/vyl-config/vyl_config
  echo "Starting the service (vyl -d)..."
  "$build/src/service/ipc/vyl" -d 2>"$work/service.log" &
  service=$!
  token=
  for _ in $(seq 300); do
    if [ -S "$socket" ] && reply=$(gdbus call --session --dest com.quorvanta.vyl \
        --object-path /com/quorvanta/vyl --method com.quorvanta.vyl.GetToken 2>/dev/null); then
      token=$(sed -E "s/^\('(.*)',\)$/\1/" <<<"$reply")
      break
    fi
    sleep 0.1
  done
  status=0
  if [ -z "$token" ]; then
    echo "The service did not start listening:"
    cat "$work/service.log"
    status=1
  else
    timeout "${VYL_DEMO_TIMEOUT:-600}" python3 -u tests/tools/service_demo.py "$socket" "$token" update scan || status=1
  fi
  echo "Stopping the service..."
  kill -TERM "$service"
  if wait "$service"; then
    echo "The service stopped cleanly."
  else
    echo "The service ended with status $?:"
    tail -n 20 "$work/service.log"
    status=1
  fi
  exit $status
fi

build=${VYL_BUILD:-build/release}
jobs=${VYL_JOBS:-$(nproc)}
if [ -z "${VYL_BUILD:-}" ]; then
  bash scripts/install-deps.sh
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# The executable, the platform stand-ins and the tool that makes the bases:
# no test executable.
cmake --build "$build" -j "$jobs" --target vyl vyl_platform_fakes scan_tool
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/tests/tools/scan" --make-test-bases "$work/bases" >/dev/null
python3 tests/fixtures/sdk/make_bases_archive.py "$work/bases" "$work/bases.aac"
# The update server offers the same engine and signatures as a signed set.
python3 tests/fixtures/updater_run/make_update_tree.py --bases-set "$work/tree" "$work/bases" >/dev/null
if [ $# -eq 0 ]; then
  mkdir -p "$work/sample/docs"
  echo "a clean file" >"$work/sample/docs/readme.txt"
  cat >"$work/sample/docs/eicar.com" <<'EICAR'
X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*
EICAR
  set -- "$work/sample"
fi
args=()
for path in "$@"; do args+=("$(realpath -- "$path")"); done
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/scripts/run.sh" --inner "$work" "$build" "${args[@]}"
