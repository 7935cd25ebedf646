#!/usr/bin/env bash
# The log file under Wine 10: velnor-bridge.exe as shipped (the GUI
# subsystem), started in a Wine desktop, so with no console and no standard
# handles at all, against the development service and the PC/SC rig (a real
# pcscd reached by Wine's winscard). Its lines reach
# %USERPROFILE%\.velnor\velnor.log, each stamped: the run's first line, the
# reader, a scan read and uploaded, and the last line, which tells the
# machine's quit request and the last report's answer. Run by ctest from
# scripts/windows-test.sh.
# Usage: log_file_wine_e2e.sh GUI_BRIDGE_EXE RIG_SH RIG_BIN_DIR SERVICE_ORIGIN SERVICE_CA
set -uo pipefail
gui_bridge=$1 origin=$4 ca=$5
: "${DISPLAY:?no X display}"
. "$(dirname "$0")/wine_checks.sh" logfile
use_rig "$2" "$3"
quit_key='HKLM\Software\Velnor'
trap 'wine reg delete "$quit_key" /f /reg:64 >/dev/null 2>&1; stop_rig; cleanup' EXIT

profile=$(user_profile)
log="$profile/.velnor/velnor.log"
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}'
# The file's lines without their stamps; whether it holds LINE whole.
file_lines() { sed -E "s/^$stamp //" "$log" 2>/dev/null; }
file_has() { grep -qxF -- "$1" <<<"$(file_lines)"; }
last_line_is() { [[ $(file_lines | tail -n 1) == "$1" ]]; }
finish() {
  echo "---- the log file ----"; cat "$log" 2>/dev/null
  rm -rf "$profile/.velnor"
  checks_done
}

rm -rf "$profile/.velnor"
reset_service
rig start || { fail "the rig did not start"; checks_done; }
rig card --uid 04A22B1C || fail "no card on the rig's reader"
# The machine's key, as an installation makes it, so that the bridge watches
# it for a request to quit.
wine reg add "$quit_key" /f /reg:64 >/dev/null 2>&1 || fail "cannot make $quit_key"

wine explorer "/desktop=velnor-log-$$,640x480" "$(winepath -w "$gui_bridge")" \
  >"$work/explorer.log" 2>&1 &
echo $! >>"$pids"

reader="[NFC] Reader: $reader"
until_true 60 file_has "$reader" && pass "\"$reader\" in the file" ||
  { fail "no reader line in the file"; finish; }
set_pending true
until_true 30 at_least 1 /api/nfc/scan && pass "a scan was uploaded" || fail "no upload"
until_true 20 file_has "[NFC] Scan sent: 200" &&
  grep -A1 -xF "[NFC] UID: 04-A2-2B-1C" <<<"$(file_lines)" | grep -qxF "[NFC] Scan sent: 200" &&
  pass "\"[NFC] UID: 04-A2-2B-1C\", then \"[NFC] Scan sent: 200\" in the file" ||
  fail "no UID and sent lines in the file"
set_pending false

wine reg add "$quit_key" /v StopBridges /t REG_DWORD /d 1 /f /reg:64 >/dev/null 2>&1 ||
  fail "cannot ask the bridges to quit"
end="[Bridge] Stopped (the machine's quit request); the last report was answered with status 200"
until_true 30 last_line_is "$end" && pass "the last line: \"$end\"" ||
  fail "the last line: $(file_lines | tail -n 1)"
file_has "[Bridge] Asked to quit by the machine's administrator (an uninstall or update)" &&
  pass "the request's line in the file" || fail "no line of the request in the file"

first=$(file_lines | head -n 1)
grep -qE "^\[Bridge\] Velnor bridge [0-9]+\.[0-9]+\.[0-9]+ started: process [0-9]+, service $origin\$" \
  <<<"$first" && pass "the first line: \"$first\"" || fail "the first line: $first"
unstamped=$(tr -d '\r' <"$log" | grep -cvE "^$stamp \[(Bridge|NFC)\] ")
((unstamped == 0)) && pass "every line stamped with the local time" ||
  fail "$unstamped line(s) without a stamp"
finish
