#!/usr/bin/env bash
# Makes (once) the Debian 13 chroot whose Wine 10 runs the Windows tests, and
# prints its path. Wine 10's winscard.dll talks to the host's PC/SC stack
# through libpcsclite; trixie's own libpcsclite cannot talk to bookworm's
# pcscd, so the host's libpcsclite.so.1 is copied in under /opt/pcsclite-host
# (Wine is run with LD_LIBRARY_PATH pointing there).
#
# Root makes it with debootstrap. An ordinary user makes the same with
# mmdebstrap as root of a user namespace (the user's own ID as root, the
# system's users from the user's range in /etc/subuid and /etc/subgid) into
# a tarball, unpacked as the user, so the user owns every file.
#
# The chroot lives outside the clone, under $VELNOR_CACHE_DIR (default
# /var/cache/velnor for root, ${XDG_CACHE_HOME:-~/.cache}/velnor for others),
# named by a hash of everything that went into it (this script, the host's
# libpcsclite), so later runs on the same machine reuse it. It is made in a
# temporary directory and renamed into place when complete, under a lock, so
# two runs never make it twice and a half-made one is never used. Needs
# deb.debian.org, or the mirror in VELNOR_DEBIAN_MIRROR; fails with a
# message otherwise, and leaves no chroot behind.
# Usage: scripts/wine10-chroot.sh     (prints the chroot's path on stdout)
set -euo pipefail
cd "$(dirname "$0")/.."

SUITE=trixie
# A mirror near by (an office's own) serves as well: the same packages.
MIRROR=${VELNOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
PACKAGES=(wine wine64 libgnutls30t64)
host_pcsclite=$(readlink -f /usr/lib/x86_64-linux-gnu/libpcsclite.so.1)

die() {
  echo "wine10-chroot.sh: $*" >&2
  exit 1
}
# has_range FILE: whether FILE gives this user (by name or ID) some IDs.
has_range() {
  awk -F: -v n="$(id -un)" -v u="$(id -u)" \
    '($1 == n || $1 == u) && $3 > 0 { found = 1 } END { exit !found }' "$1" 2>/dev/null
}
# free_start: the first ID after every range given out (100000 at least).
free_start() {
  cat /etc/subuid /etc/subgid 2>/dev/null |
    awk -F: 'BEGIN { s = 100000 } $2 + $3 > s { s = $2 + $3 } END { print s }'
}

[[ -f $host_pcsclite ]] || die "the host's libpcsclite.so.1 is missing (scripts/install-deps.sh)"
if [[ $(id -u) -eq 0 ]]; then
  as=root
  command -v debootstrap >/dev/null || die "debootstrap is not installed (scripts/install-deps.sh)"
  cache=${VELNOR_CACHE_DIR:-/var/cache/velnor}
else
  as=user
  command -v mmdebstrap >/dev/null || die "mmdebstrap is not installed (scripts/install-deps.sh)"
  { command -v newuidmap && command -v newgidmap; } >/dev/null ||
    die "newuidmap and newgidmap are missing: install uidmap (scripts/install-deps.sh)"
  for f in /etc/subuid /etc/subgid; do
    if ! has_range "$f"; then
      s=$(free_start)
      die "$f gives $(id -un) no range of IDs; as root, run" \
        "'usermod --add-subuids $s-$((s + 65535)) --add-subgids $s-$((s + 65535)) $(id -un)'"
    fi
  done
  cache=${VELNOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velnor}
fi

key=$( (cat "${BASH_SOURCE[0]}" "$host_pcsclite" && echo "$as") | sha256sum | cut -c1-16)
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

echo "wine10-chroot.sh: making the Wine 10 chroot in $root (a few minutes)" >&2
partial=$(mktemp -d "$cache/.wine10-$key.XXXXXX")
tarball="$partial.tar"
log="$partial.log"
trap 'rm -rf --one-file-system "$partial" "$tarball"' EXIT

make_as_root() {
  if ! debootstrap --variant=minbase "$SUITE" "$partial" "$MIRROR" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "debootstrap of Debian $SUITE from $MIRROR failed (full log: $log)"
  fi
  # apt inside the chroot wants /proc, and so does Wine (to find itself);
  # the mount ends with its namespace.
  # shellcheck disable=SC2016 # expanded by the inner shell
  if ! unshare -m --propagation private -- bash -c '
    mount -t proc proc "$1/proc" &&
    DEBIAN_FRONTEND=noninteractive chroot "$1" apt-get install -y -q --no-install-recommends "${@:2}" &&
    chroot "$1" apt-get clean && chroot "$1" wine --version' \
    bash "$partial" "${PACKAGES[@]}" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "installing ${PACKAGES[*]} in the Debian $SUITE chroot failed (full log: $log)"
  fi
}

make_as_user() {
  # shellcheck disable=SC2016 # expanded by mmdebstrap's hook shell
  if ! mmdebstrap --mode=unshare --variant=minbase --aptopt='APT::Install-Recommends "false"' \
    --include="$(IFS=,; echo "${PACKAGES[*]}")" --customize-hook='chroot "$1" wine --version' \
    "$SUITE" "$tarball" "$MIRROR" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "mmdebstrap of Debian $SUITE from $MIRROR failed (full log: $log)"
  fi
  # Device nodes cannot be made without root; the host's /dev is bound over
  # /dev when the chroot is entered.
  if ! tar -xpf "$tarball" -C "$partial" --no-same-owner --exclude='./dev/*' 2>>"$log"; then
    tail -n 20 "$log" >&2
    die "unpacking $tarball failed (full log: $log)"
  fi
  rm -f "$tarball"
}

"make_as_$as"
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
