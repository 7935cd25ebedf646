# Sourced by the Wine test scripts (after origin and ca are set, where the
# script talks to the development service): counted checks, a work
# directory, and the processes started into $pids stopped by PID at exit.
# Usage: . wine_checks.sh NAME
: "${WINEPREFIX:?run scripts/windows-test.sh}"
work=$(mktemp -d "/tmp/velnor-wine-$1.XXXXXX")
pids="$work/pids"
failures=0
cleanup() {
  bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/stop-pids.sh" "$pids"
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# Ends the script: status 1 when a check failed.
checks_done() {
  ((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
  exit 0
}

# until_true SECONDS COMMAND...: true once the command succeeds within the time.
until_true() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The development service's control API.
control() { curl -sf --cacert "$ca" "$origin$1" "${@:2}"; }
# requests PATH: the recorded requests to PATH, one JSON object a line.
requests() {
  control /control/requests | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if r["path"] == sys.argv[1]: print(json.dumps(r))' "$1"
}
count() { requests "$1" | wc -l; }
# at_least N PATH: N or more requests to PATH were recorded.
at_least() { (($(count "$2") >= $1)); }
reset_service() {
  control /control/reset -X POST -H 'Content-Type: application/json' -d '{}' >/dev/null ||
    { echo "the development service at $origin does not answer"; exit 1; }
}
