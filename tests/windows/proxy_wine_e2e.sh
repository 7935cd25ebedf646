#!/usr/bin/env bash
# velnor-bridge.exe under Wine behind a real proxy (tinyproxy on 127.0.0.1),
# set the way a user sets it: Internet Options' values in the user's
# registry. With the PC/SC rig's reader (tests/rig/rig.sh, reached by Wine's
# winscard through PCSCLITE_CSOCK_NAME), registration, status reports, polls
# and a card's upload go through its CONNECT tunnels; with the proxy stopped
# under the running bridge, the "Service unreachable" line names it, and a
# start's failed registration names it too. The settings are taken out
# again at the end, for the tests after this one.
# Run by ctest from scripts/windows-test.sh.
# Usage: proxy_wine_e2e.sh BRIDGE_EXE RIG_SH RIG_BIN_DIR SERVICE_ORIGIN SERVICE_CA
set -uo pipefail
bridge=$1 origin=$4 ca=$5
. "$(dirname "$0")/wine_checks.sh" proxy
use_rig "$2" "$3"

settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
forget_proxy() {
  wine reg delete "$settings" /v ProxyEnable /f >/dev/null 2>&1
  wine reg delete "$settings" /v ProxyServer /f >/dev/null 2>&1
  wine reg delete "$settings\\Connections" /v DefaultConnectionSettings /f >/dev/null 2>&1
  stop_rig
  cleanup
}
trap forget_proxy EXIT

# ---- the proxy ----
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/tinyproxy.conf" <<EOF
Port $port
Listen 127.0.0.1
Timeout 60
LogFile "$work/tinyproxy.log"
LogLevel Connect
MaxClients 20
EOF
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.out" 2>&1 &
proxy_pid=$!
echo "$proxy_pid" >>"$pids"
accepts() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" 2>/dev/null; }
until_true 20 accepts || { echo "tinyproxy did not start:"; cat "$work/tinyproxy.out"; exit 1; }

# ---- the user's settings: a static proxy ----
# What Internet Options writes: ProxyEnable and ProxyServer, and the same in
# Connections\DefaultConnectionSettings (which WinHTTP reads): version 0x46,
# a counter, flags 3 (direct | proxy), then the proxy, the bypass list and
# the script address, each a length and its bytes.
hex_le() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
proxy_server="127.0.0.1:$port"
blob="$(hex_le 0x46)$(hex_le 0)$(hex_le 3)$(hex_le ${#proxy_server})$(printf '%s' "$proxy_server" | od -An -tx1 | tr -d ' \n')$(hex_le 0)$(hex_le 0)"
wine reg add "$settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null &&
  wine reg add "$settings" /v ProxyServer /t REG_SZ /d "$proxy_server" /f >/dev/null &&
  wine reg add "$settings\\Connections" /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f >/dev/null ||
  { echo "cannot set the proxy in the registry"; exit 1; }

state="$(user_profile)/.velnor"
rm -rf "$state"
reset_service
rig start || { fail "the rig did not start"; checks_done; }

line_starting() { lines | grep -F -- "$1" | head -n 1; }
service_port=${origin##*:}
connects() { grep -c "Request (file descriptor [0-9]*): CONNECT localhost:$service_port " "$work/tinyproxy.log"; }
had_connect() { (($(connects) >= 1)); }

# ---- through the proxy: registration, reports, polls, an upload ----
start_bridge_awaiting_report "$bridge" 60
(($(count /api/bridge/register) == 1)) && pass "registered once" || fail "registrations: $(count /api/bridge/register)"
until_true 30 has_line "[NFC] Reader: $reader" && pass "\"[NFC] Reader: $reader\"" ||
  fail "no reader line"
until_true 30 at_least 2 /api/nfc/pending && pass "polls arrive" || fail "no polls"
if until_true 10 had_connect; then
  pass "the proxy's log shows $(connects) CONNECT tunnel(s) to localhost:$service_port"
else
  fail "no CONNECT to localhost:$service_port in the proxy's log:"; cat "$work/tinyproxy.log"
fi
# (Wine keeps one connection pool for all sessions of a process: the
# upload's own session rides the polls' tunnel, so it adds no CONNECT.)
rig card --uid 04A22B1C || fail "no card"
set_pending true
uploaded() { grep -q '04-A2-2B-1C' <<<"$(requests /api/nfc/scan)"; }
until_true 30 uploaded && pass "the card's UID uploaded" || fail "no upload: $(requests /api/nfc/scan)"
until_true 10 has_line "[NFC] Scan sent: 200" && pass "\"[NFC] Scan sent: 200\"" ||
  fail "no \"Scan sent: 200\" line"
set_pending false
rig remove-card
grep -q "GET http\|POST http" "$work/tinyproxy.log" && fail "a request in clear text through the proxy" ||
  pass "nothing in clear text through the proxy"

# ---- the proxy stopped under the running bridge ----
# Once the failed polls have held (three, over ten seconds), it is said.
kill "$proxy_pid"
until_true 15 eval '! kill -0 "$proxy_pid" 2>/dev/null' || fail "tinyproxy did not end"
unreachable() { grep -q . <<<"$(line_starting "[Bridge] Service unreachable: ")"; }
if until_true 60 unreachable; then
  line=$(line_starting "[Bridge] Service unreachable: ")
  echo "$line"
  [[ "$line" == *"through the proxy $proxy_server"* ]] && pass "\"Service unreachable\" names the proxy" ||
    fail "\"Service unreachable\" does not name the proxy"
else
  fail "no \"Service unreachable\" line:"; lines
fi
kill -INT "$bridge_pid"
until_true 15 eval '! kill -0 '"$bridge_pid"' 2>/dev/null' || fail "the bridge did not end on Ctrl+C"
stop_rig

# ---- a start with the proxy stopped ----
reset_service
rm -rf "$state"
wine "$bridge" >"$work/down" 2>&1 &
bridge_pid=$!
echo "$bridge_pid" >>"$pids"
refused() { tr -d '\r' <"$work/down" | grep '^\[Bridge\] Registration failed: '; }
if until_true 60 refused >/dev/null; then
  line=$(refused | head -n 1)
  echo "$line"
  [[ "$line" == *"through the proxy $proxy_server"* ]] && pass "the failure names the proxy" ||
    fail "the failure does not name the proxy"
else
  fail "no \"Registration failed\" line:"; tr -d '\r' <"$work/down"
fi
(($(count /api/bridge/register) == 0)) && pass "nothing went around the proxy" ||
  fail "a registration reached the service directly"

checks_done
