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

# windows_env NAME: a variable of the prefix's Windows environment.
windows_env() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
# The prefix user's profile folder (%USERPROFILE%) as a Unix path.
user_profile() { winepath -u "$(windows_env USERPROFILE)"; }

# installed_program_starts EXE: the installed program, built for the default
# origin where nothing answers, shows its banner with no token of its own;
# it keeps trying to register in the background, as a start before the
# network is up does, so it is ended here.
installed_program_starts() {
  rm -rf "$(user_profile)/.velnor"
  wine "$1" >"$work/started" 2>&1 &
  local started=$!
  echo "$started" >>"$pids"
  until_true 30 grep -q 'Velnor for Windows' "$work/started" && pass "the installed program starts" ||
    fail "the installed program: $(tr -d '\r' <"$work/started")"
  wine taskkill /F /IM "$(basename "$1")" >/dev/null 2>&1
  until_true 30 eval '! kill -0 '"$started"' 2>/dev/null' || fail "the installed program did not end"
}

# start_bridge_awaiting_report EXE SECONDS: runs EXE in the background (its
# PID in $bridge_pid, its output in $work/out and $work/err) and passes once
# its first status report has reached the service within SECONDS.
start_bridge_awaiting_report() {
  wine "$1" >"$work/out" 2>"$work/err" &
  bridge_pid=$!
  echo "$bridge_pid" >>"$pids"
  if until_true "$2" at_least 1 /api/nfc/reader_status; then pass "a status report arrived"; else
    fail "no status report"; tr -d '\r' <"$work/out"; cat "$work/err"
  fi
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

# The bridge's output (in $work/out, where start_bridge_awaiting_report puts
# it) without Wine's carriage returns; whether it holds LINE whole.
lines() { tr -d '\r' <"$work/out"; }
has_line() { grep -qxF -- "$1" <<<"$(lines)"; }
# set_pending true|false: whether the service asks the bridge for a scan.
set_pending() {
  control /control/pending -X POST -H 'Content-Type: application/json' -d "{\"pending\": $1}" >/dev/null
}

# The PC/SC rig (tests/rig/rig.sh: pcscd, vpcd, the virtual card) in
# $work/rig, reached by Wine's winscard through PCSCLITE_CSOCK_NAME:
# use_rig RIG_SH RIG_BIN_DIR, then rig COMMAND [ARGS...] and stop_rig. Its
# one reader is $reader.
use_rig() {
  rig_sh=$1 rig_bin=$2 reader="Virtual PCD 00 00"
  export PCSCLITE_CSOCK_NAME="$work/rig/pcscd.comm"
}
rig() { bash "$rig_sh" "$1" "$work/rig" "${@:2}" --bin-dir "$rig_bin" >/dev/null; }
stop_rig() { bash "$rig_sh" stop "$work/rig" >/dev/null 2>&1; }
