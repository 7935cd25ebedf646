#!/usr/bin/env bash
# velnor-bridge.exe and velnor-list-readers.exe under Wine 10 with a real
# pcscd: the PC/SC rig (tests/rig/rig.sh: pcscd, vpcd, velnor-vcard) on the
# Linux side, reached by Wine's winscard through PCSCLITE_CSOCK_NAME. The
# reader line and report, polling only while the reader is there, scans
# uploaded as UID text, another status word logged, no card saying nothing,
# the reader gone and back, pcscd stopped and started again. Run by ctest
# from scripts/windows-test.sh, which makes the prefix and the service.
# BRIDGE_EXE is the console build for SERVICE_ORIGIN (Wine gives SIGINT as
# Ctrl+C to those alone).
# Usage: reader_wine_e2e.sh BRIDGE_EXE LIST_READERS_EXE RIG_SH RIG_BIN_DIR SERVICE_ORIGIN SERVICE_CA
set -uo pipefail
bridge=$1 list_readers=$2 origin=$5 ca=$6
. "$(dirname "$0")/wine_checks.sh" reader
use_rig "$3" "$4"
trap 'stop_rig; cleanup' EXIT

# line_count TEXT: lines starting with TEXT.
line_count() { lines | grep -cF -- "$1" || true; }
at_least_lines() { (($(line_count "$2") >= $1)); }
polls() { count /api/nfc/pending; }
more_polls() { (($(polls) >= $1)); }
# report_seen READER NAME SKIP: a report with this reader state after the
# first SKIP reports.
report_seen() {
  requests /api/nfc/reader_status | tail -n +$(($3 + 1)) | python3 -c '
import json, sys
want = sys.argv[1] == "true"
for line in sys.stdin:
    b = json.loads(json.loads(line)["body"])
    if b.get("reader") is want and b.get("reader_name") == sys.argv[2] \
       and b.get("platform") == "Windows win32":
        sys.exit(0)
sys.exit(1)' "$1" "$2"
}
reports() { count /api/nfc/reader_status; }
# report_at READER SKIP: when (at_ms) the first report with this reader state
# after the first SKIP reports reached the service.
report_at() {
  requests /api/nfc/reader_status | tail -n +$(($2 + 1)) | python3 -c '
import json, sys
want = sys.argv[1] == "true"
for line in sys.stdin:
    r = json.loads(line)
    if json.loads(r["body"]).get("reader") is want:
        print(r["at_ms"]); break' "$1"
}
# polls_after MS: the polls that reached the service after MS (at_ms).
polls_after() {
  requests /api/nfc/pending | python3 -c '
import json, sys
print(sum(json.loads(line)["at_ms"] > int(sys.argv[1]) for line in sys.stdin))' "$1"
}
uploads() { requests /api/nfc/scan | python3 -c '
import json, sys
for line in sys.stdin: print(json.loads(json.loads(line)["body"])["uid"])'; }
# The UID line right before "[NFC] Scan sent: 200", after line FROM.
uid_then_sent() {
  grep -qxF '[NFC] Scan sent: 200' <<<"$(lines | tail -n +$(($2 + 1)) | grep -A1 -xF "[NFC] UID: $1")"
}
total_lines() { lines | wc -l; }

# ---- the reader listing ----
rig start || { fail "the rig did not start"; checks_done; }
wine "$list_readers" >"$work/listing" 2>&1
status=$?
told_log="The bridge's log: $(windows_env USERPROFILE)\\.velnor\\velnor.log"
if [[ $status == 0 ]] &&
  [[ $(tr -d '\r' <"$work/listing") == "$reader"$'\n'"Virtual PCD 00 01"$'\n'"$told_log" ]]; then
  pass "velnor-list-readers.exe lists the rig's readers, then where the log is"
else
  fail "velnor-list-readers.exe: status $status:"; cat "$work/listing"
fi

# ---- the bridge, registered on its first start ----
profile=$(user_profile)
rm -rf "$profile/.velnor"
reset_service
wine "$bridge" >"$work/out" 2>&1 &
bridge_pid=$!
echo "$bridge_pid" >>"$pids"
finish() {
  kill -INT "$bridge_pid" 2>/dev/null
  until_true 15 eval '! kill -0 "$bridge_pid" 2>/dev/null'
  echo "---- its output ----"; lines
  rm -rf "$profile/.velnor"
  checks_done
}
if until_true 30 has_line "[NFC] Reader: $reader"; then pass "\"[NFC] Reader: $reader\""; else
  fail "no reader line"; finish
fi
until_true 20 report_seen true "$reader" 0 && pass "a report: reader true, its name, Windows win32" ||
  fail "no report of the reader"

# Polls every 1.5 s while the reader is there: never sooner, and not much
# later on a loaded machine.
until_true 30 more_polls 5 || fail "fewer than 5 polls"
requests /api/nfc/pending | python3 -c '
import json, sys
at = [json.loads(line)["at_ms"] for line in sys.stdin]
gaps = sorted(b - a for a, b in zip(at, at[1:]))
print("gaps between polls (ms):", gaps)
sys.exit(0 if gaps and gaps[0] >= 1400 and gaps[len(gaps) // 2] <= 3000 else 1)' &&
  pass "polls every 1.5 s" || fail "polls not 1.5 s apart"

# ---- a scan asked for with no card: nothing said, nothing sent ----
from=$(total_lines)
set_pending true
seen=$(polls)
until_true 30 more_polls $((seen + 3)) || fail "no polls while pending"
if grep -q '^\[NFC\]' <<<"$(lines | tail -n +$((from + 1)))"; then fail "a line without a card"; else
  pass "no card: no line"
fi
(($(count /api/nfc/scan) == 0)) && pass "no card: no upload" || fail "an upload without a card"

# ---- the card arrives: its UID is uploaded ----
rig card --uid 04A22B1C || fail "no card"
if until_true 30 at_least 1 /api/nfc/scan; then
  [[ $(uploads | head -n 1) == 04-A2-2B-1C ]] && pass "the UID at the service" ||
    fail "uploaded: $(uploads)"
  until_true 10 uid_then_sent 04-A2-2B-1C "$from" &&
    pass "\"[NFC] UID: 04-A2-2B-1C\", then \"[NFC] Scan sent: 200\"" || fail "UID and sent lines"
  grep -q '04-A2-2B-1C' <<<"$(control /control/bridges)" && pass "the service holds the UID" ||
    fail "the service's bridges: $(control /control/bridges)"
else
  fail "no upload"
fi

# ---- another status word ----
rig card --uid 04A22B1C --sw 6300 || fail "no card"
uploaded=$(count /api/nfc/scan)
set_pending true
until_true 30 has_line "[NFC] Read failed: 63 00" && pass "\"[NFC] Read failed: 63 00\"" ||
  fail "no \"Read failed\" line"
set_pending false
(($(count /api/nfc/scan) == uploaded)) && pass "nothing uploaded for 63 00" || fail "an upload for 63 00"
rig remove-card

# ---- the reader gone and back ----
# pcscd cannot hot-plug vpcd: it is started again without the reader. A
# watcher pass that meets pcscd restarting sees a failed listing and then
# reports nothing for the empty one; such a round is undone and tried again.
before=$(reports)
gone=0
for _ in 1 2 3 4; do
  rig restart --no-reader
  if until_true 12 at_least_lines 1 "[NFC] Reader disconnected"; then gone=1; break; fi
  echo "a watcher pass met pcscd restarting; removing the reader again"
  rig restart
  until_true 30 more_polls $(($(polls) + 1))
done
((gone)) && pass "\"[NFC] Reader disconnected\"" || fail "the reader's removal was never logged"
if until_true 20 report_seen false "" "$before"; then
  pass "a report: reader false"
  # After that report only a poll already under way may still arrive. An
  # absence is seen over a window: three poll intervals.
  sleep 4.5
  late=$(polls_after "$(report_at false "$before")")
  ((late <= 1)) && pass "no polls without the reader" || fail "$late polls without the reader"
else
  fail "no report without the reader"
fi
seen=$(polls)

before=$(reports)
rig restart
until_true 20 at_least_lines 2 "[NFC] Reader: $reader" && pass "the reader back: its line again" ||
  fail "no reader line after its return"
until_true 20 report_seen true "$reader" "$before" && pass "the reader back: reported" ||
  fail "no report after its return"
until_true 30 more_polls $((seen + 1)) && pass "polls again" || fail "no polls after its return"

# ---- pcscd stopped, then started again ----
# Wine's FormatMessage has no text for the PC/SC codes: the short name.
unavailable="[NFC] PC/SC service not available: establish context: SCARD_E_NO_SERVICE (0x8010001D)"
before_stop=$(total_lines)
reader_lines=$(line_count "[NFC] Reader: ")
stop_rig
until_true 20 has_line "$unavailable" && pass "\"$unavailable\"" ||
  fail "no \"$unavailable\" line: $(lines | grep -F '[NFC] PC/SC service not available' | head -n 1)"
wine "$list_readers" >"$work/listing" 2>&1
status=$?
[[ $status == 2 ]] && grep -q 'SCARD_E_NO_SERVICE (0x8010001D)' "$work/listing" &&
  pass "velnor-list-readers.exe names the missing service" ||
  { fail "velnor-list-readers.exe without pcscd: status $status:"; cat "$work/listing"; }
rig start
until_true 20 has_line "[NFC] PC/SC service available again" &&
  pass "\"[NFC] PC/SC service available again\"" || fail "no \"available again\" line"
rig card --uid 04123456789ABC || fail "no card"
from=$(total_lines)
uploaded=$(count /api/nfc/scan)
set_pending true
until_true 30 at_least $((uploaded + 1)) /api/nfc/scan && until_true 10 uid_then_sent 04-12-34-56-78-9A-BC "$from" &&
  pass "the reader again: a scan after pcscd's restart" || fail "no scan after pcscd's restart"
# The same reader after the restart: nothing to log, and no error on the way.
(($(line_count "[NFC] Reader: ") == reader_lines)) && pass "no reader line for the same reader" ||
  fail "a reader line after pcscd's restart"
if grep -qF '[NFC] Error:' <<<"$(lines | tail -n +$((before_stop + 1)))"; then
  fail "an error line around pcscd's restart"
else
  pass "no error line around pcscd's restart"
fi
# Wine's winscard answers every change wait at once, so the watcher lists on
# its interval instead (what the checks above ran on), and says so once.
(($(line_count "[NFC] PC/SC change notification not available (") == 1)) &&
  pass "one line says the watcher lists on the interval" ||
  fail "$(line_count "[NFC] PC/SC change notification not available (") lines about the change notification"

finish
