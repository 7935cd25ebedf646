#!/usr/bin/env bash
# The installer under Wine: a silent install (/S) into a folder elsewhere
# is refused; one puts the program into Program Files with a Start-menu
# entry and the start at login in the tray; the installed program starts;
# a copy of its uninstaller in another folder refuses to run; the silent
# uninstall asks a running bridge to quit, which ends by itself,
# and removes all of it.
# Run by ctest from scripts/windows-test.sh, which makes the prefix.
# Usage: installer_wine.sh INSTALLER_EXE
set -uo pipefail
installer=$1
. "$(dirname "$0")/wine_checks.sh" installer
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
run_value() { wine reg query "$run_key" /v Velnor 2>/dev/null | tr -d '\r' | grep Velnor; }

dir="$WINEPREFIX/drive_c/Program Files/Velnor"
link="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Velnor/Velnor.lnk"
# The installers' output goes to a file: a Wine desktop process they may
# start would otherwise hold ctest's pipe open after the test.
log="$work/installer.log"
wine "$installer" /S '/D=C:\Velnor' >>"$log" 2>&1 && fail "installed with /D=C:\Velnor" ||
  { [[ ! -e "$WINEPREFIX/drive_c/Velnor" && ! -e "$dir" ]] && pass "/D= outside Program Files refused" ||
    fail "/D=C:\Velnor installed something"; }
wine "$installer" /S >>"$log" 2>&1 || fail "the installer failed"
[[ -f "$dir/velnor-bridge.exe" && -f "$dir/velnor-list-readers.exe" && -f "$dir/uninstall.exe" ]] && pass "installed into Program Files" ||
  fail "not in $dir"
[[ -f "$link" ]] && pass "Start-menu entry" || fail "no Start-menu entry"
grep -q '"C:\\Program Files\\Velnor\\velnor-bridge.exe" --tray' <<<"$(run_value)" &&
  pass "starts at login in the tray" || fail "Run key: $(run_value)"

if [[ -n "${VELNOR_TEST_SIGN_CERT:-}" ]]; then
  for file in velnor-bridge.exe uninstall.exe; do
    osslsigncode verify -CAfile "$VELNOR_TEST_SIGN_CERT" -in "$dir/$file" >/dev/null 2>&1 &&
      pass "installed $file signed" || fail "installed $file not signed"
  done
fi

installed_program_starts "$dir/velnor-bridge.exe"

# No pcscd is reachable from this test (reader_wine_e2e.sh lists the rig's
# readers): the installed listing names the missing service, status 2.
timeout 60 wine "$dir/velnor-list-readers.exe" >"$work/listing" 2>&1
status=$?
listing=$(tr -d '\r' <"$work/listing")
[[ $status == 2 ]] && grep -q 'The Smart Card service is not running' <<<"$listing" &&
  pass "the installed reader listing names the missing service" ||
  fail "velnor-list-readers.exe: status $status: $listing"

wine reg query 'HKLM\Software\Velnor' >/dev/null 2>&1 && pass "HKLM\Software\Velnor made" ||
  fail "no HKLM\Software\Velnor for the bridges to watch"

# The installed uninstaller copied to a folder every user may write, beside
# a stop-bridges.cmd planted there, and run as an administrator would run
# it: it refuses, runs nothing of that folder, and the install keeps its
# files and keys. Started with /S alone, an uninstaller runs a copy of
# itself with _?=<its folder> and returns at once; that copy's run is the
# one started here, whose status is then seen.
downloads="$WINEPREFIX/drive_c/users/Public/Downloads"
mkdir -p "$downloads"
cp "$dir/uninstall.exe" "$downloads/uninstall.exe"
printf '@echo off\r\necho ran>"C:\\users\\Public\\Downloads\\planted-ran"\r\n' \
  >"$downloads/stop-bridges.cmd"
wine "$downloads/uninstall.exe" /S '_?=C:\users\Public\Downloads' >>"$log" 2>&1
status=$?
((status != 0)) && pass "a copy of the uninstaller elsewhere refuses (status $status)" ||
  fail "a copy of the uninstaller elsewhere ran (status 0)"
[[ ! -e "$downloads/planted-ran" ]] && pass "the stop-bridges.cmd beside it did not run" ||
  fail "the stop-bridges.cmd beside it ran"
[[ -f "$dir/velnor-bridge.exe" && -f "$dir/velnor-list-readers.exe" && -f "$dir/uninstall.exe" ]] &&
  pass "the install's files remain" || fail "the install's files went: $(ls -A "$dir" 2>&1)"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velnor' >/dev/null 2>&1 &&
  wine reg query 'HKLM\Software\Velnor' >/dev/null 2>&1 && [[ -n "$(run_value)" ]] &&
  pass "the install's registry keys remain" || fail "the install's registry keys went"
rm -f "$downloads/uninstall.exe" "$downloads/stop-bridges.cmd" "$downloads/planted-ran"

# A running bridge without --tray (with a token it keeps polling the
# default origin, where nothing answers), so with no window to ask: the
# uninstall's request through the machine's key ends it, as Ctrl+C would.
# (msi_wine.sh sees the last report of one built for the tests' service.)
profile=$(user_profile)
mkdir -p "$profile/.velnor" && echo unused-token >"$profile/.velnor/token"
wine "$dir/velnor-bridge.exe" >"$work/running" 2>&1 &
running=$!
echo "$running" >>"$pids"
until_true 30 grep -q '\[Bridge\] Started' "$work/running" || fail "the installed bridge did not start"

# The uninstaller copies itself away and returns at once; wait for it.
wine "$dir/uninstall.exe" /S >>"$log" 2>&1
if until_true 30 eval '! kill -0 "$running" 2>/dev/null'; then
  wait "$running"
  status=$?
  ((status == 0)) && pass "the running bridge ended by itself (status 0)" ||
    fail "the running bridge's status: $status"
else
  fail "the bridge still runs after the uninstall"
fi
asked="[Bridge] Asked to quit by the machine's administrator (an uninstall or update)"
grep -qxF "$asked" <<<"$(tr -d '\r' <"$work/running")" && pass "\"$asked\"" ||
  { fail "no line of the request:"; tr -d '\r' <"$work/running"; }
rm -rf "$profile/.velnor"
for _ in $(seq 100); do
  [[ -e "$dir" ]] || break
  sleep 0.2
done
[[ ! -e "$dir" ]] && pass "program directory removed" || fail "left: $(ls -A "$dir")"
[[ ! -e "$(dirname "$link")" ]] && pass "Start-menu entry removed" || fail "Start-menu entry left"
[[ -z "$(run_value)" ]] && pass "Run key value removed" || fail "Run key left: $(run_value)"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velnor' >/dev/null 2>&1 &&
  fail "uninstall entry left" || pass "uninstall entry removed"
wine reg query 'HKLM\Software\Velnor' >/dev/null 2>&1 && fail "HKLM\Software\Velnor left" ||
  pass "no registry key left, nor the request"

checks_done
