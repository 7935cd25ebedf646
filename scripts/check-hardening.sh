#!/usr/bin/env bash
# Reads the hardening of built ELF binaries back from the files themselves:
# PIE (executables), a stack that is not executable, full RELRO (GNU_RELRO
# and immediate binding), the stack protector (__stack_chk_fail imported)
# and, for the files after --fortified, libc's checked functions (some
# __*_chk imported; a program that calls none of them goes before it).
# Usage: scripts/check-hardening.sh [FILE...] [--fortified FILE...]
set -euo pipefail
fortified=false
(($#)) || { echo "usage: $0 [FILE...] [--fortified FILE...]" >&2; exit 2; }

failed=0
fail() { echo "check-hardening: $1: $2" >&2; failed=1; }

for file in "$@"; do
  [[ -n $file ]] || continue  # an option left empty by the build
  if [[ $file == --fortified ]]; then fortified=true; continue; fi
  [[ -f $file ]] || { fail "$file" "no such file"; continue; }
  header=$(readelf -hW "$file")
  segments=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" {print $8}')

  if grep -q 'Type:[[:space:]]*EXEC' <<<"$header"; then
    fail "$file" "not position-independent (ELF type EXEC)"
  elif grep -q 'Type:[[:space:]]*DYN' <<<"$header" && grep -q '(INTERP)\|Requesting program interpreter' <<<"$segments$dynamic"; then
    # An executable: the dynamic section marks it PIE.
    grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$file" "an executable without the PIE flag"
  fi
  stack=$(grep 'GNU_STACK' <<<"$segments" || true)
  [[ -n $stack ]] || fail "$file" "no GNU_STACK header (the stack would be executable)"
  [[ $stack =~ RWE ]] && fail "$file" "executable stack: $stack"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$file" "no GNU_RELRO segment"
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
    fail "$file" "no immediate binding (BIND_NOW): RELRO is partial"
  grep -q '^__stack_chk_fail' <<<"$imports" || fail "$file" "no stack protector (__stack_chk_fail not imported)"
  if $fortified; then
    grep -Eq '^__[a-z0-9_]+_chk(@|$)' <<<"$(grep -Ev '^__stack_chk_fail' <<<"$imports")" ||
      fail "$file" "no fortified libc function (__*_chk) imported"
  fi
done
exit $failed
