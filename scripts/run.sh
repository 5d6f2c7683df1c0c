#!/usr/bin/env bash
# Installs what is missing, builds the product (no test executable), installs
# it into a private prefix (<build>/prefix) and shows it at work, without
# touching the host's product folders:
#   scripts/run.sh            starts the installed service (vyl -d) and GUI
#                             (vyl; offscreen without $DISPLAY), runs an update
#                             from a local update server and a scan of a small
#                             sample folder it makes through the GUI's own
#                             client (tests/tools/client_demo.cc), then stops
#                             the GUI, the service and the server
#   scripts/run.sh PATH...    the same, scanning PATH... (detected files are
#                             deleted)
# The service runs in the isolated runner (scripts/isolated-run): a private
# data folder, the installed bases of our own test engine (which detects the
# EICAR test file), and a signed update tree served by nginx on loopback.
# `cmake --build <build> --target uninstall` removes the prefix again.
#   VYL_BUILD=build/asan scripts/run.sh   uses that (configured) build folder
#   VYL_JOBS=N                            parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: WORK BUILD PREFIX PATH...
  work=$2 build=$3 prefix=$4
  shift 4
  socket=/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl
  # The program reads its bases at the fixed path; the prefix holds them.
  install -D -m 0644 "$prefix/share/com.quorvanta.vyl/bases/bases.aac" \
    /usr/share/com.quorvanta.vyl/bases/bases.aac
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
  server=$!
  paths=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@")
  python3 tests/fixtures/sdk_config/make_signed_config.py \
    --key tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem \
    --json "{\"vyl_anon_ipc_access\": true, \"vyl_eula_accepted\": true, \"vyl_skip_first_scan\": true,
             \"vyl_skip_first_update\": true, \"vyl_update_url\": \"http://127.0.0.1:$port/\",
             \"vyl_start_scan_paths\": $paths}" \
    --out /usr/share/common/com.quorvanta/vyl-config/vyl_config
  echo "Starting the installed service ($prefix/bin/vyl -d)..."
  "$prefix/bin/vyl" -d 2>"$work/service.log" &
  service=$!
  token=
  source scripts/service-token.sh
  for _ in $(seq 300); do
    token=$(service_token "$socket") && break
    sleep 0.1
  done
  status=0
  if [ -z "$token" ]; then
    echo "The service did not start listening:"
    cat "$work/service.log"
    status=1
  else
    # The GUI as a user starts it; the software render loop logs its frames.
    if [ -n "${DISPLAY:-}" ]; then
      where="on the screen $DISPLAY"
    else
      where="offscreen (no display)"
      export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
    fi
    echo "Starting the installed GUI ($prefix/bin/vyl) $where..."
    mkdir -m 0700 -p "$work/runtime"
    XDG_RUNTIME_DIR=$work/runtime QT_LOGGING_RULES=qt.scenegraph.time.renderloop=true \
      "$prefix/bin/vyl" 2>"$work/gui.log" &
    gui=$!
    for _ in $(seq 600); do
      grep -q "Frame rendered" "$work/gui.log" && break
      kill -0 "$gui" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q "Frame rendered" "$work/gui.log"; then
      echo "The GUI is up: its main page is drawn."
    else
      echo "The GUI did not draw its main page:"
      grep -v "Frame rendered" "$work/gui.log" | tail -n 20
      status=1
    fi
    timeout "${VYL_DEMO_TIMEOUT:-600}" "$build/tests/tools/vyl-demo" update scan || status=1
    echo "Stopping the GUI..."
    kill -TERM "$gui" 2>/dev/null || true
    wait "$gui" 2>/dev/null || true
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
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  echo "The update server stopped."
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
# The product (the executable, its files and bases), the platform stand-ins
# and the demonstration client: no test executable.
cmake --build "$build" -j "$jobs" --target vyl_product vyl_platform_fakes client_demo
build=$(cd "$build" && pwd)
prefix=$build/prefix
echo "Installing into $prefix..."
cmake --install "$build" --prefix "$prefix" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The update server offers the same engine and signatures as a signed set.
python3 tests/fixtures/updater_run/make_update_tree.py --bases-set "$work/tree" \
  "$build/product/bases_folder" >/dev/null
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
  bash "$root/scripts/run.sh" --inner "$work" "$build" "$prefix" "${args[@]}"
