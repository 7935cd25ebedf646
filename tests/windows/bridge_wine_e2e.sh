#!/usr/bin/env bash
# velnor-bridge.exe under Wine against the Linux development service: the
# banner's bytes, registration and the token under %USERPROFILE%\.velnor,
# status reports naming the platform, no polls without a reader, a later
# start refused, Ctrl+C (SIGINT to the Wine process) sending the last report,
# and a service of another CA refused. Run by ctest from
# scripts/windows-test.sh, which makes the prefix and starts the services.
# BRIDGE_EXE is a console-subsystem build (Wine gives SIGINT as Ctrl+C to
# those alone); SHIPPED_EXE, the GUI-subsystem program as shipped, is checked
# for its output into a pipe.
# Usage: bridge_wine_e2e.sh BRIDGE_EXE IMPOSTOR_EXE SHIPPED_EXE SERVICE_ORIGIN SERVICE_CA
set -uo pipefail
bridge=$1 impostor=$2 shipped=$3 origin=$4 ca=$5
. "$(dirname "$0")/wine_checks.sh" e2e

first_refused() {
  grep -q '^\[Bridge\] Another start was refused: this bridge is already running' "$work/out"
}
profile=$(user_profile)
computer=$(windows_env COMPUTERNAME)
state="$profile/.velnor"
rm -rf "$state"
reset_service

# ---- a run against the service it trusts ----
start_bridge_awaiting_report "$bridge" 30

printf '%s\n' '╔═══════════════════════════════════╗' '║        Velnor for Windows         ║' \
  '║    NFC Bridge + Management Panel  ║' '╚═══════════════════════════════════╝' >"$work/banner"
banner_check() {  # OUTPUT WHAT
  if head -n 4 "$1" | tr -d '\r' | cmp -s - "$work/banner"; then
    pass "the banner as UTF-8 bytes ($2)"
  else
    fail "banner bytes differ ($2):"; head -n 4 "$1" | od -c | head -20
  fi
}
banner_check "$work/out" "console build"

(($(count /api/bridge/register) == 1)) && pass "registered once" || fail "registrations: $(count /api/bridge/register)"
token=$(tr -d '\r\n' <"$state/token" 2>/dev/null)
[[ -n "$token" ]] && pass "token stored in %USERPROFILE%\\.velnor" || fail "no token file at $state/token"
first_report=$(requests /api/nfc/reader_status | head -n 1)
python3 -c '
import json, sys
r = json.loads(sys.stdin.read()); b = json.loads(r["body"])
token = {k.lower(): v for k, v in r["headers"].items()}.get("x-velnor-token")
ok = b.get("platform") == "Windows win32" and b.get("reader") is False and token == sys.argv[1] \
     and b.get("device_name") == sys.argv[2]
print("report:", r["body"]); sys.exit(0 if ok else 1)' "$token" "$computer" <<<"$first_report" &&
  pass "status report: Windows win32, no reader, the stored token" || fail "status report content"

# No pcscd is reachable here (no PCSCLITE_CSOCK_NAME, and the chroot Wine
# runs in has no /run/pcscd socket): no reader is ever seen, so no polling.
# An absence is seen over a window: three poll intervals.
no_service='[NFC] PC/SC service not available: establish context: SCARD_E_NO_SERVICE (0x8010001D)'
until_true 10 has_line "$no_service" &&
  pass "no PC/SC service here: \"$no_service\"" || fail "no \"$no_service\" line"
sleep 4.5
(($(count /api/nfc/pending) == 0)) && pass "no polls without a reader" || fail "polls: $(count /api/nfc/pending)"

# ---- a later start by the same user ----
if timeout 30 wine "$bridge" >"$work/second" 2>&1 &&
  grep -qx '\[Bridge\] Velnor is already running for this user; this start ends' <<<"$(tr -d '\r' <"$work/second")"; then
  pass "a later start ends"
else
  fail "a later start:"; cat "$work/second"
fi
# Without a tray or window the running bridge has no panel to show.
if until_true 5 first_refused; then pass "the running bridge refused it"; else
  fail "the running bridge did not answer the later start"
fi

# ---- Ctrl+C ----
reports=$(count /api/nfc/reader_status)
kill -INT "$bridge_pid"
status=""
for _ in $(seq 150); do
  kill -0 "$bridge_pid" 2>/dev/null || { wait "$bridge_pid"; status=$?; break; }
  sleep 0.1
done
[[ "$status" == 0 ]] && pass "Ctrl+C ended it with status 0" || fail "after Ctrl+C: status '${status:-still running}'"
(($(count /api/nfc/reader_status) > reports)) && pass "the last report went out" || fail "no last report"
echo "---- its output ----"; tr -d '\r' <"$work/out"

# ---- the GUI-subsystem program as shipped, its output into a pipe ----
# Built for another service, it finds none, holds no token and ends.
rm -rf "$state"
timeout 60 wine "$shipped" 2>&1 | cat >"$work/shipped"
banner_check "$work/shipped" "GUI subsystem, into a pipe"
grep -q 'No token' "$work/shipped" && pass "its log lines follow" || { fail "its log:"; cat "$work/shipped"; }

# ---- a service of another CA ----
kill "$bridge_pid" 2>/dev/null && sleep 1
rm -rf "$state"
wine "$impostor" >"$work/impostor" 2>&1 &
echo $! >>"$pids"
until_true 30 grep -q 'Registration failed' "$work/impostor" && pass "another CA's service refused" ||
  { fail "no refusal of another CA's service:"; cat "$work/impostor"; }
[[ ! -e "$state/token" ]] && pass "no token from it" || fail "a token from another CA's service"

checks_done
