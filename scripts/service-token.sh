# Sourced by the scripts that start the service and drive it over its socket.
# service_token SOCKET: prints an IPC token once the service's socket exists
# and its token service answers on the session bus; status 1 until then. The
# token tells that the service is up; it is no good for a connection: the
# service forgets it when gdbus leaves the bus (tests/tools/bus_token.py
# holds its connection while its tokens are used).
service_token() {
  local reply
  [ -S "$1" ] || return 1
  reply=$(gdbus call --session --dest com.quorvanta.vyl --object-path /com/quorvanta/vyl \
    --method com.quorvanta.vyl.GetToken 2>/dev/null) || return 1
  sed -E "s/^\('(.*)',\)$/\1/" <<<"$reply"
}
