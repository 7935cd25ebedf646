#!/usr/bin/env bash
# Installs every Debian package the bridge, its tests and its tools need.
# The one place that holds the package list: README and CI both call it.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang-format ccache
  clang libclang-rt-14-dev
  libpcsclite-dev pcscd vsmartcard-vpcd
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl-dev
  xvfb xauth trayer xdg-utils x11-utils xdotool libx11-dev libxcb1-dev
  lxqt-panel dbus-daemon libglib2.0-bin
  qt6-wayland weston
  iproute2 util-linux procps python3 tinyproxy python3-requests python3-pyscard
  valgrind
  curl libpng-dev file dpkg-dev fakeroot lintian desktop-file-utils man-db
  g++-mingw-w64-x86-64-posix nsis debootstrap mmdebstrap uidmap wixl msitools osslsigncode
)

# Missing means not installed. A package that another apt run is unpacking,
# configuring or running a trigger for is there; asking for it again would
# only wait for that run's lock, or ask for root when nothing is missing.
missing=()
for p in "${PACKAGES[@]}"; do
  case $(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) in
  installed | triggers-pending | triggers-awaited | half-configured | unpacked) ;;
  *) missing+=("$p") ;;
  esac
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

install_line="apt-get install -y --no-install-recommends ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: these packages are missing, and installing them needs root." >&2
    echo "install-deps: as root, run:  apt-get update && $install_line" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# Another package manager (unattended upgrades, a software centre at a fresh
# desktop's first boot) may hold apt's locks: wait for it, saying once what
# for, instead of failing at once. apt waits for the dpkg lock itself
# (DPkg::Lock::Timeout) but not for the package lists' lock that an update
# takes, so both are waited for here, where apt's own configuration puts them.
lock_timeout=${VELNOR_APT_LOCK_TIMEOUT:-900}
apt_options=(-o "DPkg::Lock::Timeout=$lock_timeout")
eval "$(apt-config shell lists_dir Dir::State::Lists/d dpkg_status Dir::State::status/f)"
# wait_for_lock FILE: returns once nobody holds FILE as apt does (fcntl), or
# after the time-out (apt then says what is wrong). Without python3 apt's
# own handling is all there is.
wait_for_lock() {
  command -v python3 >/dev/null || return 0
  $SUDO python3 - "$1" "$lock_timeout" <<'PY' || true
import fcntl, os, signal, sys
path, timeout = sys.argv[1], int(sys.argv[2])
try:
    fd = os.open(path, os.O_RDWR)
except OSError:  # no such lock yet: nobody holds it
    sys.exit(0)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    print(f"install-deps: another package manager holds {path}; waiting for it"
          f" (at most {timeout} s)", flush=True)
    signal.alarm(timeout)
    fcntl.lockf(fd, fcntl.LOCK_EX)
PY
}
wait_for_lock "${lists_dir%/}/lock"
$SUDO apt-get "${apt_options[@]}" update -q
wait_for_lock "$(dirname "$dpkg_status")/lock-frontend"
$SUDO apt-get "${apt_options[@]}" install -y -q --no-install-recommends "${missing[@]}"
