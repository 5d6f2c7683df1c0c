#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent and quiet when
# everything is already there.
#   scripts/install-deps.sh product   what building and running the product needs
#                                     (scripts/run.sh)
#   scripts/install-deps.sh [all]     that and what the tests and benchmarks need
#                                     (scripts/test.sh)
# Says what it installs and shows the download and set-up progress. Services
# that packages start when installed (nginx, squid, vsftpd, tinyproxy, and
# those of their dependencies, such as dbus and cron) are not started, and the
# ones the install enabled are disabled again: the tests start their own.
set -euo pipefail
source "$(dirname "$0")/lib/environment.sh"

mode=${1:-all}
case "$mode" in
  product | all) ;;
  *) echo "usage: $0 [product|all]" >&2; exit 2 ;;
esac

# Building (compilers, CMake, the libraries; GoogleTest because the tests are
# configured with the product) and running it (nginx serves the demonstration's
# update, signed with the GOST engine of openssl; Xvfb shows the GUI; the
# isolated runner needs util-linux and D-Bus).
PRODUCT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev
  libssl-dev openssl
  libsqlite3-dev
  libboost-dev libboost-serialization-dev libboost-iostreams-dev
  libboost-regex-dev libboost-filesystem-dev libboost-system-dev
  libboost-date-time-dev libboost-random-dev
  libtinyxml-dev
  zlib1g-dev libminizip-dev lzma-dev
  util-linux python3 tzdata
  nginx libcurl4-openssl-dev
  libengine-gost-openssl
  dbus dbus-daemon libdbus-1-dev libglib2.0-dev libglib2.0-bin libglib2.0-dev-bin libdbus-glib-1-dev
  qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev qml-module-qtquick2 qml-module-qtquick-window2
  qml-module-qtquick-controls2 qttools5-dev-tools qttools5-dev
  libqt5svg5 xvfb xauth
)
# Only the tests, fixtures and benchmarks: clang and the cross compilers that
# make fixtures, peers to compare against, the updater's other servers.
TEST_PACKAGES=(
  clang libclang-rt-14-dev lld llvm
  libbenchmark-dev sqlite3 libxml2-utils unzip unicode-data
  rhash nettle-bin libgcrypt20-dev hyperfine socat linux-perf
  python3-asn1crypto faketime xxd gcc-mingw-w64-i686 gcc-mingw-w64-x86-64
  gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf
  lzma-alone xz-utils bsdiff
  vsftpd squid tinyproxy python3-pyftpdlib curl
)

PACKAGES=("${PRODUCT_PACKAGES[@]}")
[ "$mode" = all ] && PACKAGES+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
source "$(dirname "$0")/apt-lock.sh"
echo "Installing the $mode packages that are missing: ${missing[*]}"
echo "  reading the package lists..."
wait_for_apt_locks
$SUDO apt-get "${APT_LOCK_OPTIONS[@]}" update -qq
plan=$(apt-get install -s --no-install-recommends "${missing[@]}")
total=$(grep -c '^Inst ' <<<"$plan" || true)
echo "  $total packages with what they depend on"

# No service starts while packages are set up (invoke-rc.d and
# deb-systemd-invoke ask policy-rc.d); an existing policy is left alone.
policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\n# Written by scripts/install-deps.sh for the time of its install.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
# What starts at boot before the install: any link the install adds is a
# service it enabled, whichever package brought it (also a dependency, such as
# dbus, or cron for logrotate).
source "$(dirname "$0")/lib/boot_links.sh"
links_before=$(boot_links)

# apt-get's own lines, reduced to one line for each tenth of the way of each
# stage; errors pass. (Read line by line: mawk would hold a pipe's lines back
# until its buffer fills.)
progress() {
  local line stage
  declare -A count=() last=()
  while IFS= read -r line; do
    case "$line" in
      "Need to get "*) echo "  $line"; continue ;;
      Get:*) stage=downloading ;;
      "Unpacking "*) stage=unpacking ;;
      "Setting up "*) stage="setting up" ;;
      E:* | W:* | dpkg:* | "Errors were encountered"*) printf '%s\n' "$line"; continue ;;
      *) continue ;;
    esac
    count[$stage]=$((${count[$stage]:-0} + 1))
    local n=${count[$stage]} p=100
    [ "$total" -gt 0 ] && p=$((n * 100 / total))
    [ "$p" -gt 100 ] && p=100
    if [ $((p / 10)) -ne "${last[$stage]:--1}" ]; then
      last[$stage]=$((p / 10))
      echo "  $stage: $p% ($n of $total)"
    fi
  done
}
wait_for_apt_locks
$SUDO apt-get "${APT_LOCK_OPTIONS[@]}" install -y --no-install-recommends \
  -o Dpkg::Use-Pty=0 "${missing[@]}" 2>&1 | progress

# A package set up without starting its service still enabled it for the next
# boot, also without a running systemd (a chroot, a container).
disable_new_boot_links "$links_before"
echo "  done"
