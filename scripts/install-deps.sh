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
  xvfb xauth trayer xdg-utils x11-utils xdotool libx11-dev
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
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
