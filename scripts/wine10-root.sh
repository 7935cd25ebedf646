#!/usr/bin/env bash
# Makes (once) the Debian 13 chroot whose Wine 10 runs the Windows tests, and
# prints its path. Wine 10's winscard.dll talks to the host's PC/SC stack
# through libpcsclite; trixie's own libpcsclite cannot talk to bookworm's
# pcscd, so the host's libpcsclite.so.1 is copied in under /opt/pcsclite-host
# (Wine is run with LD_LIBRARY_PATH pointing there).
#
# The chroot lives outside the clone, under $VELNOR_CACHE_DIR (default
# /var/cache/velnor), named by a hash of everything that went into it (this
# script, the host's libpcsclite), so later runs on the same machine reuse it.
# It is made in a temporary directory and renamed into place when complete,
# under a lock, so two runs never make it twice and a half-made one is never
# used. Needs root and deb.debian.org; fails with a message otherwise.
# Usage: scripts/wine10-root.sh     (prints the chroot's path on stdout)
set -euo pipefail
cd "$(dirname "$0")/.."

SUITE=trixie
MIRROR=http://deb.debian.org/debian
PACKAGES=(wine wine64 libgnutls30t64)
host_pcsclite=$(readlink -f /usr/lib/x86_64-linux-gnu/libpcsclite.so.1)

die() {
  echo "wine10-root.sh: $*" >&2
  exit 1
}
[[ $(id -u) -eq 0 ]] || die "making the Wine 10 chroot needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (scripts/install-deps.sh)"
[[ -f $host_pcsclite ]] || die "the host's libpcsclite.so.1 is missing (scripts/install-deps.sh)"

cache=${VELNOR_CACHE_DIR:-/var/cache/velnor}
key=$(cat "${BASH_SOURCE[0]}" "$host_pcsclite" | sha256sum | cut -c1-16)
root="$cache/wine10-$key"
if [[ -e $root/.complete ]]; then
  echo "$root"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/wine10.lock"
flock 9
if [[ -e $root/.complete ]]; then  # made by the run we waited for
  echo "$root"
  exit 0
fi

echo "wine10-root.sh: making the Wine 10 chroot in $root (a few minutes)" >&2
partial=$(mktemp -d "$cache/.wine10-$key.XXXXXX")
trap 'rm -rf --one-file-system "$partial"' EXIT
log="$partial.log"
if ! debootstrap --variant=minbase "$SUITE" "$partial" "$MIRROR" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  die "debootstrap of Debian $SUITE from $MIRROR failed (full log: $log)"
fi
# apt inside the chroot wants /proc, and so does Wine (to find itself); the
# mount ends with its namespace.
# shellcheck disable=SC2016 # expanded by the inner shell
if ! unshare -m --propagation private -- bash -c '
  mount -t proc proc "$1/proc" &&
  DEBIAN_FRONTEND=noninteractive chroot "$1" apt-get install -y -q --no-install-recommends "${@:2}" &&
  chroot "$1" apt-get clean && chroot "$1" wine --version' \
  bash "$partial" "${PACKAGES[@]}" >>"$log" 2>&1; then
  tail -n 20 "$log" >&2
  die "installing ${PACKAGES[*]} in the Debian $SUITE chroot failed (full log: $log)"
fi
# A minbase chroot has no hosts file; WinHTTP resolves localhost through it.
echo '127.0.0.1 localhost' >"$partial/etc/hosts"
mkdir -p "$partial/opt/pcsclite-host"
cp "$host_pcsclite" "$partial/opt/pcsclite-host/libpcsclite.so.1"
touch "$partial/.complete"
rm -rf --one-file-system "$root"  # an old one without .complete
mv -T "$partial" "$root"
trap - EXIT
rm -f "$log"
echo "$root"
