# Sourced by the scripts that start the service and drive it over its socket.
# service_token SOCKET: prints the service's IPC token once its socket exists
# and its token service answers on the session bus; status 1 until then.
service_token() {
  local reply
  [ -S "$1" ] || return 1
  reply=$(gdbus call --session --dest com.quorvanta.vyl --object-path /com/quorvanta/vyl \
    --method com.quorvanta.vyl.GetToken 2>/dev/null) || return 1
  sed -E "s/^\('(.*)',\)$/\1/" <<<"$reply"
}
