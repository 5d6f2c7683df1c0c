#!/usr/bin/env bash
# boot_links_test.sh BOOT_LINKS_SH: what an install enabled for the next boot
# is disabled again without a running systemd (scripts/lib/boot_links.sh, as
# scripts/install-deps.sh uses it), in a made-up root with made-up units: a
# timer with no init script, a service that also has one, a link to a unit
# that no longer exists, each enabled by the "install"; a unit enabled before
# stays enabled. The units are enabled by hand, with the links that enabling
# them makes, so the test needs no systemctl (a minimal root has none); it
# runs once through systemctl where there is one and once as if there were
# none.
set -uo pipefail
lib=$1
source "$lib"
failures=0
expect() {  # DESCRIPTION CONDITION...
  local what=$1
  shift
  "$@" || { echo "FAIL ($way): $what"; failures=$((failures + 1)); }
}

# enable ROOT UNIT WANTED_BY: the link that enabling UNIT adds.
enable() {
  mkdir -p "$1/etc/systemd/system/$3.wants"
  ln -s "/lib/systemd/system/$2" "$1/etc/systemd/system/$3.wants/$2"
}

scenario() {
  local root units before enabled out left level service
  root=$(mktemp -d /tmp/vyl-boot-links.XXXXXX)
  units=$root/lib/systemd/system
  mkdir -p "$units" "$root/etc/systemd/system" "$root/etc/init.d"
  unit() {  # NAME SECTION WANTED_BY
    printf '[Unit]\nDescription=%s\n[%s]\nExecStart=/bin/true\nOnCalendar=daily\n[Install]\nWantedBy=%s\n' \
      "$1" "$2" "$3" >"$units/$1"
  }
  unit before.service Service multi-user.target
  unit rotate.timer Timer timers.target
  unit rotate.service Service multi-user.target
  unit daemon.service Service multi-user.target
  enable "$root" before.service multi-user.target
  before=$(boot_links "$root")

  # The install: a timer with no init script, a service with an init script
  # (its SysV start links too), and a wants/ link whose unit is gone.
  enable "$root" rotate.timer timers.target
  enable "$root" daemon.service multi-user.target
  printf '#!/bin/sh\nexit 0\n' >"$root/etc/init.d/daemon"
  chmod +x "$root/etc/init.d/daemon"
  for level in 2 3 4 5; do
    mkdir -p "$root/etc/rc$level.d"
    ln -s ../init.d/daemon "$root/etc/rc$level.d/S01daemon"
  done
  enable "$root" vanished.socket sockets.target
  enabled=$(comm -13 <(sort <<<"$before") <(boot_links "$root" | sort) | wc -l)
  expect "the install made 7 links, not $enabled: $(boot_links "$root")" [ "$enabled" -eq 7 ]

  out=$(disable_new_boot_links "$before" "$root")
  left=$(boot_links "$root")
  expect "the links before the install stay: $left" [ "$left" = "$before" ]
  # One line for each service, none still enabled.
  for service in rotate daemon vanished; do
    expect "$service reported as disabled: $out" \
      grep -qx "  $service: installed, not started, not enabled for the next boot" <<<"$out"
  done
  expect "no service left enabled: $out" bash -c '! grep -q "still enabled" <<<"$1"' _ "$out"
  expect "only the added services reported: $out" [ "$(wc -l <<<"$out")" -eq 3 ]
  # Nothing the install added: nothing to do, nothing said.
  out=$(disable_new_boot_links "$(boot_links "$root")" "$root")
  expect "silent without new links: $out" [ -z "$out" ]
  rm -rf "$root"
}

if command -v systemctl >/dev/null; then
  way="with systemctl"
  scenario
else
  echo "no systemctl here: only the way without it"
fi
# A function hides the command: it fails as a missing command does.
systemctl() { return 127; }
way="without systemctl"
scenario
unset -f systemctl
[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
