# Sourced by the install scripts: waits until no other process holds the
# package manager's locks (unattended upgrades on a fresh machine, another
# install), saying so while it waits, instead of letting apt-get fail.
# apt and dpkg take fcntl locks, which /proc/locks lists by inode.

APT_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock /var/lib/dpkg/lock /var/cache/apt/archives/lock)
APT_LOCK_WAIT_SECONDS=${APT_LOCK_WAIT_SECONDS:-1800}
# Also for the moment between the wait and apt-get's own locking.
APT_LOCK_OPTIONS=(-o "DPkg::Lock::Timeout=$APT_LOCK_WAIT_SECONDS")

# The pid holding a lock on `file`, or nothing.
apt_lock_holder() {
  local inode
  inode=$(stat -c %i "$1" 2>/dev/null) || return 0
  awk -v ino="$inode" '{
    for (i = 1; i <= NF; ++i) if ($i ~ ("^[0-9a-f]+:[0-9a-f]+:" ino "$")) { print $(i - 1); exit }
  }' /proc/locks
}

wait_for_apt_locks() {
  local waited=0 said="" lock pid busy
  while :; do
    busy=""
    for lock in "${APT_LOCKS[@]}"; do
      pid=$(apt_lock_holder "$lock")
      if [ -n "$pid" ]; then busy="$lock, held by process $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"; break; fi
    done
    [ -z "$busy" ] && return 0
    if [ "$busy" != "$said" ]; then
      echo "waiting for the package manager's lock: $busy" >&2
      said=$busy
    fi
    if [ "$waited" -ge "$APT_LOCK_WAIT_SECONDS" ]; then
      echo "the package manager is still busy after ${APT_LOCK_WAIT_SECONDS}s; giving up" >&2
      return 1
    fi
    sleep 5
    waited=$((waited + 5))
  done
}
