# Sourced by scripts/install-deps.sh: the links that start services at boot,
# and undoing the ones an install added. ROOT (default: empty, the running
# system) lets them work on another root.

# boot_links [ROOT]: the SysV start links and systemd wants/ links under ROOT,
# one a line.
boot_links() {
  local root=${1:-}
  ls -1d "$root"/etc/rc[2-5].d/S[0-9][0-9]* "$root"/etc/systemd/system/*.wants/* 2>/dev/null || true
}

# disable_new_boot_links BEFORE [ROOT]: disables for the next boot every
# service whose boot link under ROOT is not in BEFORE (boot_links' earlier
# listing), whichever package brought it, and prints a line for each. A
# systemd unit goes through systemctl: with the running systemd it is also
# stopped; without one (a chroot, a container) systemctl edits the links
# offline (--root), which the packages' own helper (deb-systemd-helper)
# refuses outside a package's scripts. A SysV init script goes through
# update-rc.d (its links turn into stop links, which a later upgrade of the
# package keeps). Any added link still there after them goes by hand, so
# that nothing the install enabled starts at the next boot.
disable_new_boot_links() {
  local before=$1 root=${2:-} new_links units scripts unit script link service left
  new_links=$(comm -13 <(sort <<<"$before") <(boot_links "$root" | sort))
  [ -n "$new_links" ] || return 0
  units=$(grep '\.wants/' <<<"$new_links" | sed 's|.*/||' | sort -u || true)
  scripts=$(grep -v '\.wants/' <<<"$new_links" | sed -E 's|.*/S[0-9][0-9]||' | sort -u || true)
  for unit in $units; do
    if [ -z "$root" ] && [ -d /run/systemd/system ]; then
      ${SUDO:-} systemctl disable --now --quiet "$unit" >/dev/null 2>&1 || true
    else
      ${SUDO:-} systemctl --root="${root:-/}" disable --quiet "$unit" >/dev/null 2>&1 || true
    fi
  done
  if [ -z "$root" ]; then
    for script in $scripts; do
      ${SUDO:-} update-rc.d "$script" disable >/dev/null 2>&1 || true
    done
  fi
  while IFS= read -r link; do
    [ -z "$link" ] || ${SUDO:-} rm -f "$link"
  done < <(comm -12 <(sort <<<"$new_links") <(boot_links "$root" | sort))
  for service in $(printf '%s\n' $units $scripts | sed -E 's/\.(service|socket|timer|path)$//' | sort -u); do
    left=$(ls -d "$root"/etc/systemd/system/*.wants/"$service".* \
      "$root"/etc/rc[2-5].d/S[0-9][0-9]"$service" 2>/dev/null || true)
    if [ -n "$left" ]; then
      echo "  $service: still enabled for the next boot:" $left
    else
      echo "  $service: installed, not started, not enabled for the next boot"
    fi
  done
}
