#!/usr/bin/env bash
# The ordinary user's scripts/wine10-root.sh: makes (once) the same Debian 13
# chroot, with the same packages and the same additions (/etc/hosts, the
# host's libpcsclite under /opt/pcsclite-host), without root, and prints its
# path. mmdebstrap makes it as root of a user namespace (the user's own ID
# as root, the system's users from the user's range in /etc/subuid and
# /etc/subgid, mapped with newuidmap and newgidmap) into a tarball, which is
# then unpacked as the user, so the user owns every file and can remove it.
#
# It lives outside the clone, under $VELNOR_CACHE_DIR (default
# ${XDG_CACHE_HOME:-~/.cache}/velnor), named by a hash of both scripts and
# the host's libpcsclite, made in a temporary directory under a lock and
# renamed into place when complete, as root's is. Needs deb.debian.org;
# fails with a message otherwise.
# Usage: scripts/wine10-user.sh     (prints the chroot's path on stdout)
set -euo pipefail
cd "$(dirname "$0")/.."

# The suite, mirror and packages are root's, so both chroots hold the same.
eval "$(grep -E '^(SUITE|MIRROR|PACKAGES)=' scripts/wine10-root.sh)"
host_pcsclite=$(readlink -f /usr/lib/x86_64-linux-gnu/libpcsclite.so.1)

die() {
  echo "wine10-user.sh: $*" >&2
  exit 1
}
# has_range FILE: whether FILE gives this user (by name or ID) some IDs.
has_range() {
  awk -F: -v n="$(id -un)" -v u="$(id -u)" \
    '($1 == n || $1 == u) && $3 > 0 { found = 1 } END { exit !found }' "$1" 2>/dev/null
}
[[ -f $host_pcsclite ]] || die "the host's libpcsclite.so.1 is missing (scripts/install-deps.sh)"
command -v mmdebstrap >/dev/null || die "mmdebstrap is not installed (scripts/install-deps.sh)"
{ command -v newuidmap && command -v newgidmap; } >/dev/null ||
  die "newuidmap and newgidmap are missing: install uidmap (scripts/install-deps.sh)"
# free_start: the first ID after every range given out (100000 at least).
free_start() {
  cat /etc/subuid /etc/subgid 2>/dev/null |
    awk -F: 'BEGIN { s = 100000 } $2 + $3 > s { s = $2 + $3 } END { print s }'
}
for f in /etc/subuid /etc/subgid; do
  if ! has_range "$f"; then
    s=$(free_start)
    die "$f gives $(id -un) no range of IDs; as root, run" \
      "'usermod --add-subuids $s-$((s + 65535)) --add-subgids $s-$((s + 65535)) $(id -un)'"
  fi
done

cache=${VELNOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velnor}
key=$(cat scripts/wine10-root.sh "${BASH_SOURCE[0]}" "$host_pcsclite" | sha256sum | cut -c1-16)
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

echo "wine10-user.sh: making the Wine 10 chroot in $root (a few minutes)" >&2
partial=$(mktemp -d "$cache/.wine10-$key.XXXXXX")
tarball="$partial.tar"
log="$partial.log"
trap 'rm -rf --one-file-system "$partial" "$tarball"' EXIT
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
