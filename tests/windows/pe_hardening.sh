#!/usr/bin/env bash
# The shipped Windows programs as built: relocatable at a high-entropy base
# (DYNAMIC_BASE, HIGH_ENTROPY_VA), data never executable (NX_COMPAT), and
# compiled with the stack protector (__stack_chk_fail linked in; the runtime
# is linked statically, so it is not an import), and calling
# SetDefaultDllDirectories, which keeps later loads to System32.
# Usage: pe_hardening.sh OBJDUMP EXE...
set -uo pipefail
objdump=$1
shift
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
for exe in "$@"; do
  [[ -n "$exe" ]] || continue  # a program this build has not
  name=$(basename "$exe")
  headers=$("$objdump" -p "$exe") || { fail "$name: objdump failed"; continue; }
  flags=$(sed -n '/^DllCharacteristics/,/^[A-Z]/p' <<<"$headers")
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    grep -qw "$flag" <<<"$flags" && pass "$name: $flag" || fail "$name: no $flag in: $flags"
  done
  symbols=$("$objdump" -t "$exe")
  grep -qE '\) 0x[0-9a-f]+ __stack_chk_fail$' <<<"$symbols" && pass "$name: stack protector" ||
    fail "$name: no __stack_chk_fail"
  grep -qw 'SetDefaultDllDirectories' <<<"$headers" && pass "$name: imports SetDefaultDllDirectories" ||
    fail "$name: does not import SetDefaultDllDirectories"
done
((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
