#!/usr/bin/env bash
# Installs what `scripts/test.sh armhf` needs: the armhf (32-bit ARM, ILP32)
# cross compiler, qemu-user to run the test executables, and the armhf -dev
# packages of the libraries, co-installed through Debian multiarch next to the
# amd64 ones. Not part of CI or the two normal commands; idempotent and quiet
# when everything is already there. Refuses any install that would remove a
# package, so the host's amd64 toolchain and libraries are never touched.
set -euo pipefail

HOST_PACKAGES=(
  crossbuild-essential-armhf qemu-user
)
# Must match the armhf-relevant part of scripts/install-deps.sh.
ARMHF_PACKAGES=(
  libgtest-dev libgmock-dev
  libssl-dev
  libsqlite3-dev
  libboost-dev libboost-serialization-dev libboost-iostreams-dev
  libboost-regex-dev libboost-filesystem-dev libboost-system-dev
  libboost-date-time-dev libboost-random-dev
  libtinyxml-dev
  zlib1g-dev libminizip-dev
  libcurl4-openssl-dev
  libdbus-1-dev libglib2.0-dev libdbus-glib-1-dev
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

wanted=("${HOST_PACKAGES[@]}")
for p in "${ARMHF_PACKAGES[@]}"; do wanted+=("$p:armhf"); done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

source "$(dirname "$0")/apt-lock.sh"
wait_for_apt_locks
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi
echo "installing: ${missing[*]}"
$SUDO apt-get "${APT_LOCK_OPTIONS[@]}" update -qq

# Dry run first: multiarch co-installation must not remove anything.
plan=$(apt-get install -s --no-install-recommends "${missing[@]}")
if grep -q '^Remv ' <<<"$plan"; then
  echo "refusing: installing the armhf packages would remove:" >&2
  grep '^Remv ' <<<"$plan" >&2
  exit 1
fi
wait_for_apt_locks
$SUDO apt-get "${APT_LOCK_OPTIONS[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
