#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libsqlite3-dev sqlite3
  libboost-dev libboost-serialization-dev libboost-iostreams-dev
  libboost-regex-dev libboost-filesystem-dev libboost-system-dev
  libboost-date-time-dev libboost-random-dev
  libtinyxml-dev libxml2-utils
  zlib1g-dev libminizip-dev unzip
  util-linux python3 tzdata
  unicode-data
  rhash nettle-bin libengine-gost-openssl libgcrypt20-dev hyperfine socat linux-perf
  libengine-gost-openssl python3-asn1crypto faketime xxd gcc-mingw-w64-i686 gcc-mingw-w64-x86-64
  gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf llvm
  lzma-dev lzma-alone xz-utils bsdiff
  nginx vsftpd squid tinyproxy python3-pyftpdlib curl libcurl4-openssl-dev
  dbus dbus-daemon libdbus-1-dev libglib2.0-dev libglib2.0-bin libglib2.0-dev-bin libdbus-glib-1-dev
  qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev qml-module-qtquick2 qml-module-qtquick-window2
  qml-module-qtquick-controls2 qttools5-dev-tools qttools5-dev
  libqt5svg5 xvfb xauth
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
source "$(dirname "$0")/apt-lock.sh"
wait_for_apt_locks
$SUDO apt-get "${APT_LOCK_OPTIONS[@]}" update -qq
wait_for_apt_locks
$SUDO apt-get "${APT_LOCK_OPTIONS[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
