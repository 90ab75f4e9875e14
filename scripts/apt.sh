# Sourced by scripts/setup.sh and scripts/windows/setup.sh: what they ask of
# Debian's archive. Defines functions and SUDO only; runs nothing.

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

# apt_get ARGS...: apt-get as root, waiting for another apt to finish first.
apt_get() {
  $SUDO apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# apt_install NAME...: installs the packages without their recommendations.
apt_install() {
  apt_get install -y -qq --no-install-recommends "$@"
}

# missing_packages NAME...: sets the array `missing` to the names that are
# not installed.
missing_packages() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
}
