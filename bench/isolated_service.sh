# shellcheck shell=bash
# Sourced (bash) inside the isolated runner (scripts/isolated-run) by the
# benchmarks that drive the real service, from the source folder: the
# service's fixed folders, its provisioning, its start and its stop.
service_data=/srv/shared/com.quorvanta/vyl/app_data
service_socket=$service_data/.quorvanta-vyl
service=""

# provision_service ARCHIVE [KEYS]: ARCHIVE as the bases archive at its fixed
# place and a signed provisioning file: anonymous clients, the agreement
# accepted, no first-run tasks, and KEYS (more `"key": value` pairs).
provision_service() {
  install -D -m 0644 "$1" /usr/share/com.quorvanta.vyl/bases/bases.aac
  python3 tests/fixtures/sdk_config/make_signed_config.py \
    --key tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem \
    --json "{\"vyl_anon_ipc_access\": true, \"vyl_eula_accepted\": true, \"vyl_skip_first_scan\": true,
             \"vyl_skip_first_update\": true${2:+, $2}}" \
    --out /usr/share/common/com.quorvanta/vyl-config/vyl_config
}

# serve_from_disk FOLDER ARCHIVE: the service's folder FOLDER/data (bound
# over the product's) and the scanned tree FOLDER/tree, both on FOLDER's
# disk ($data, $tree), the service provisioned with ARCHIVE and that tree as
# its scan root, and stopped when the shell exits.
serve_from_disk() {
  tree=$1/tree data=$1/data
  mkdir -p "$tree" "$data"
  mount --bind "$data" /srv/shared/com.quorvanta/vyl
  provision_service "$2" "\"vyl_start_scan_paths\": [\"$tree\"]"
  trap 'stop_service || true' EXIT
}

# start_service VYL LOG: `VYL -d` in the background ($service, its standard
# error in LOG), waited for until its socket is there and its token service
# answers; fails with the end of LOG when it does not come up.
start_service() {
  "$1" -d 2>"$2" &
  service=$!
  for _ in $(seq 300); do
    [ -S "$service_socket" ] && gdbus call --session --dest com.quorvanta.vyl --object-path /com/quorvanta/vyl \
      --method com.quorvanta.vyl.GetToken >/dev/null 2>&1 && return 0
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not start listening:" >&2
  tail -n 20 "$2" >&2
  return 1
}

# stop_service: SIGTERM to the service started last; its exit status.
stop_service() {
  [ -n "$service" ] || return 0
  local status=0
  kill -TERM "$service" 2>/dev/null || true
  wait "$service" || status=$?
  service=""
  return $status
}
