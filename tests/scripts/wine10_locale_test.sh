#!/usr/bin/env bash
# The Windows lane's Wine wrapper (scripts/wine10/run), started from a login
# without any locale (LANG and LC_* unset), still gives Wine a UTF-8 locale,
# which it needs to name files outside ASCII. The chroot is a stand-in that
# holds a shell and, as its "wine", env(1), so what Wine would get is printed.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
root="$work/root"
mkdir -p "$root"/{proc,dev,sys,tmp,bin,usr/bin}
: >"$root/.complete"
# A program and the libraries it loads, at their own paths inside the chroot.
copy_in() {
  local file
  for file in "$1" $(ldd "$1" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$file")"
    cp -L "$file" "$root$file"
  done
}
copy_in "$(readlink -f /bin/sh)"
cp -L "$(readlink -f /bin/sh)" "$root/bin/sh"
copy_in "$(command -v env)"
cp -L "$(command -v env)" "$root/usr/bin/wine"

env -u LANG -u LC_ALL -u LC_CTYPE -u LC_MESSAGES -u LANGUAGE VELNOR_WINE10_ROOT="$root" \
  "$source_dir/scripts/wine10/bin/wine" >"$work/env" 2>"$work/stderr" || {
  echo "FAIL: the wrapper did not run its stand-in Wine:" >&2
  cat "$work/stderr" >&2
  exit 1
}
# The locale that decides the character set is LC_ALL, else LC_CTYPE, else LANG.
ctype=$(awk -F= '$1 == "LC_ALL" { all = $2 } $1 == "LC_CTYPE" { ctype = $2 } $1 == "LANG" { lang = $2 }
  END { print all != "" ? all : ctype != "" ? ctype : lang }' "$work/env")
if [[ ! ${ctype,,} =~ \.utf-?8$ ]]; then
  echo "FAIL: Wine runs with the locale '${ctype:-none}', not a UTF-8 one; its locale settings:" >&2
  grep -E "^(LANG|LC_[A-Z]+)=" "$work/env" >&2 || echo "  (none)" >&2
  exit 1
fi
echo "wine10: Wine runs with $ctype from a login without a locale"
