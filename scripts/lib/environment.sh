# Sourced by the two commands: what they need from the environment, set when
# it is missing, so both run from an empty one (`env -i`, a fresh chroot).
# bash keeps a default PATH when none is given but does not export it, so
# cmake, apt-get and the compilers would run without one.
if [[ $(declare -p PATH 2>/dev/null) != "declare -x"* ]] || [ -z "${PATH:-}" ]; then
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fi
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME=${HOME:-/root}
fi
export LANG=${LANG:-C.UTF-8}
export TERM=${TERM:-dumb}
