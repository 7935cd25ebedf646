#!/usr/bin/env bash
# The signed Windows build: every shipped program and package verifies with
# osslsigncode against the signing certificate, a file changed after
# signing does not, and the password is in no build file or log.
# Usage: signatures.sh CERT PASSWORD_FILE BUILD_DIR FILE...
set -uo pipefail
cert=$1 password_file=$2 build=$3
shift 3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
work=$(mktemp -d /tmp/velnor-signatures.XXXXXX)
trap 'rm -rf "$work"' EXIT

for file in "$@"; do
  [[ -n "$file" ]] || continue  # a program this build has not
  if out=$(osslsigncode verify -CAfile "$cert" -in "$file" 2>&1); then
    grep -q 'Signature verification: ok' <<<"$out" && pass "signed: $(basename "$file")" ||
      fail "$(basename "$file"): $out"
  else
    fail "$(basename "$file") does not verify: $(tail -5 <<<"$out")"
  fi
done

# A changed byte near the end of the program (its code, not its header) breaks it.
cp "$1" "$work/changed.exe"
size=$(stat -c %s "$work/changed.exe")
printf 'X' | dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
osslsigncode verify -CAfile "$cert" -in "$work/changed.exe" >/dev/null 2>&1 &&
  fail "a changed program still verifies" || pass "a changed program does not verify"

password=$(cat "$password_file")
[[ -n "$password" ]] || fail "empty password file"
if grep -rlF -e "$password" "$build" 2>/dev/null | grep -v -x -F "$password_file" |
  grep -q .; then
  fail "the password is in: $(grep -rlF -e "$password" "$build" | grep -v -x -F "$password_file")"
else
  pass "the password is in no build file"
fi

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
