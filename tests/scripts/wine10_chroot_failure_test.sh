#!/usr/bin/env bash
# The Wine 10 chroot that cannot be made: with a mirror nothing answers on,
# the script fails with a line of its own naming the mirror, prints no
# path, and leaves no chroot that a later run would take for made.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mirror=http://127.0.0.1:9/debian  # the discard port: nothing listens there
VELNOR_CACHE_DIR="$work/cache" VELNOR_DEBIAN_MIRROR=$mirror \
  bash "$root/scripts/wine10-chroot.sh" >"$work/out" 2>"$work/err"
status=$?
((status == 1)) || fail "status $status, not 1"
[[ ! -s "$work/out" ]] || fail "a path printed: $(cat "$work/out")"
grep -q '^wine10-chroot\.sh: ' "$work/err" || fail "no line of the script's own"
# As root debootstrap, as a user mmdebstrap meets the mirror; a user
# without ID ranges is told so before.
grep -qE "^wine10-chroot\.sh: (debootstrap|mmdebstrap) of Debian trixie from $mirror failed|gives $(id -un) no range of IDs|is not installed|are missing" \
  "$work/err" || fail "the failure is not named"
if compgen -G "$work/cache/wine10-*/.complete" >/dev/null; then fail "a chroot marked complete"; fi
if compgen -G "$work/cache/wine10-*" >/dev/null; then fail "a chroot left: $(ls "$work/cache")"; fi
echo "---- its message ----"; cat "$work/err"
((failures == 0)) || exit 1
echo "ok: a chroot that cannot be made fails with its reason and leaves none"
