#!/usr/bin/env bash
# scripts/test.sh with stand-ins for cmake and ctest, on a list of steps one
# of which fails: the steps after it still run, the run ends with one line
# per step and "N passed, N failed", and its status is not 0; with every
# step passing it is 0.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/test.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Every package counts as installed; cmake fails to configure the step
# named "broken"; every call is recorded.
printf '#!/bin/sh\nprintf installed\n' >"$work/bin/dpkg-query"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
echo "cmake $*" >>"$CALLS_FILE"
[ "$1 $2" != "--preset broken" ]
STUB
printf '#!/bin/sh\necho "ctest $*" >>"$CALLS_FILE"\n' >"$work/bin/ctest"
chmod 755 "$work/bin/"*

fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$work/out" >&2
  exit 1
}
# A display is named, so no Xvfb is started for the stand-ins.
run() {
  : >"$work/calls"
  env PATH="$work/bin:$PATH" CALLS_FILE="$work/calls" DISPLAY=:velnor-test-unused \
    bash "$script" "$@" >"$work/out" 2>&1
}

if run first broken last; then fail "a failed step gave status 0"; fi
grep -q '^ctest --preset last ' "$work/calls" || fail "the step after the failed one did not run"
grep -q '^ctest --preset broken' "$work/calls" && fail "the failed step went on past its failure"
summary=$(sed -n '/^==== summary ====$/,$p' "$work/out" | grep -v 'skipped tests')
[[ $(grep -cE '^  (passed|failed|skipped) ' <<<"$summary") -eq 3 ]] || fail "not one summary line per step"
grep -qE '^  passed +first +[0-9]+ s$' <<<"$summary" || fail "no passed line with its time for 'first'"
grep -qE '^  failed +broken +[0-9]+ s \(status [1-9][0-9]*\)$' <<<"$summary" ||
  fail "no failed line with its time for 'broken'"
grep -qE '^  passed +last ' <<<"$summary" || fail "no line for the step after the failure"
[[ $(tail -n 1 "$work/out") == "==== 2 passed, 1 failed ====" ]] || fail "no closing count as the last line"

run first last || fail "every step passed, yet the status is not 0"
[[ $(tail -n 1 "$work/out") == "==== 2 passed, 0 failed ====" ]] || fail "no closing count after a clean run"
echo "test.sh: every step runs after a failure, each summarised; the status says a step failed"
