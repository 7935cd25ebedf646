#!/usr/bin/env bash
# The MSI under Wine, as an administrator deploys it with msiexec /qn: a
# chosen folder is refused; an older version installs without the start at
# login; the current one with AUTOSTART=1 replaces it in place and adds it;
# the installed program starts; the uninstall ends a running bridge, runs
# no tool of a folder a user may write that comes first in PATH, removes
# all of it and leaves the user's own files. With E2E_MSI (its
# bridge built for the development service at SERVICE_ORIGIN): a running
# bridge without a window is asked to quit by the uninstall, ends by itself
# and sends its last report. Run by ctest from scripts/windows-test.sh,
# which makes the prefix and the service.
# Usage: msi_wine.sh CURRENT_MSI OLDER_MSI [E2E_MSI SERVICE_ORIGIN SERVICE_CA]
set -uo pipefail
current=$(winepath -w "$1")
older=$(winepath -w "$2")
e2e=""
(($# >= 5)) && { e2e=$(winepath -w "$3"); origin=$4 ca=$5; }
. "$(dirname "$0")/wine_checks.sh" msi
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
run_value() { wine reg query "$run_key" /v Velnor 2>/dev/null | tr -d '\r' | grep Velnor; }
# The versions of Velnor the installer knows about, one a line.
installed_versions() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | awk '/^HKEY/ { name = ""; version = "" }
      /DisplayName/ { name = $NF } /DisplayVersion/ { version = $NF }
      name == "Velnor" && version != "" { print version; name = "" }'
}
msiexec() { wine msiexec "$@" /qn >>"$work/msiexec.log" 2>&1; }

programs="$WINEPREFIX/drive_c/Program Files"
dir="$programs/Velnor"
# All users' Start menu; Wine's installer puts a per-machine entry into the
# user's.
menu_dirs() {
  ls -d "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Velnor" \
    "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/Velnor \
    2>/dev/null
}
menu_entry() {
  local d
  while read -r d; do [[ -f "$d/Velnor.lnk" ]] && return 0; done < <(menu_dirs)
  return 1
}
menu_left() { [[ -n "$(menu_dirs)" ]]; }

# A folder outside Program Files is refused. (Wine's installer ignores the
# folder's own property, VelnorDir, and installs into Program Files then.)
msiexec /i "$current" 'INSTALLDIR=C:\Velnor\' && fail "INSTALLDIR accepted" || pass "INSTALLDIR refused"
msiexec /i "$current" 'VelnorDir=C:\Velnor\' && msiexec /x "$current"
[[ ! -e "$WINEPREFIX/drive_c/Velnor" ]] && pass "nothing outside Program Files" ||
  fail "installed into C:\Velnor"
# Wine's installer may finish removing files a moment after msiexec returns.
gone() { [[ ! -e "$1" ]]; }
until_true 30 gone "$dir" ||
  fail "left in $dir by the refused installs: $(cd "$dir" && find . | head -n 20 | tr '\n' ' ')"

msiexec /i "$older" || fail "the older version did not install"
[[ -f "$dir/velnor-bridge.exe" ]] && pass "older version in Program Files" || fail "not in $dir"
menu_entry && pass "Start-menu entry" || fail "no Start-menu entry"
[[ -z "$(run_value)" ]] && pass "no start at login without AUTOSTART" || fail "Run key: $(run_value)"
[[ "$(installed_versions)" == 0.0.1 ]] && pass "0.0.1 registered" ||
  fail "registered: $(installed_versions)"

msiexec /i "$current" AUTOSTART=1 || fail "the upgrade failed"
[[ "$(installed_versions)" == "$VELNOR_VERSION" ]] && pass "upgraded in place to $VELNOR_VERSION" ||
  fail "registered after the upgrade: $(installed_versions | tr '\n' ' ')"
[[ -f "$dir/velnor-bridge.exe" ]] && menu_entry && pass "program and entry still there" ||
  fail "the upgrade lost files"
grep -q '"C:\\Program Files\\Velnor\\velnor-bridge.exe" --tray' <<<"$(run_value)" &&
  pass "AUTOSTART=1: starts at login in the tray" || fail "Run key: $(run_value)"
if [[ "${VELNOR_LIST_READERS:-0}" == 1 ]]; then
  [[ -f "$dir/velnor-list-readers.exe" ]] && pass "velnor-list-readers.exe installed" ||
    fail "no velnor-list-readers.exe"
fi

installed_program_starts "$dir/velnor-bridge.exe"
profile=$(user_profile)

mkdir -p "$profile/.velnor" && echo kept >"$profile/.velnor/marker"
# A running bridge (with a token it keeps polling the default origin, where
# nothing answers): the uninstall ends it before its files go.
echo unused-token >"$profile/.velnor/token"
wine "$dir/velnor-bridge.exe" >"$work/running" 2>&1 &
running=$!
echo "$running" >>"$pids"
until_true 30 grep -q 'Velnor for Windows' "$work/running" || fail "the installed bridge did not start"
# A folder a user may write, first in PATH: what the uninstall runs as
# LocalSystem is never looked up there. A planted script of each tool's
# name would leave its name behind.
planted="$WINEPREFIX/drive_c/users/Public/planted"
mkdir -p "$planted"
for tool in reg tasklist find taskkill ping; do
  printf '@echo off\r\necho %s>>"C:\\users\\Public\\planted\\ran"\r\n' "$tool" >"$planted/$tool.bat"
done
WINEPATH='C:\users\Public\planted' msiexec /x "$current" || fail "the uninstall failed"
until_true 30 eval '! kill -0 "$running" 2>/dev/null' && pass "the uninstall ended the running bridge" ||
  fail "the bridge still runs after the uninstall"
[[ ! -e "$planted/ran" ]] && pass "no tool of a folder first in PATH ran" ||
  fail "run from a folder first in PATH: $(tr -d '\r' <"$planted/ran" | sort -u | tr '\n' ' ')"
rm -rf "$planted"
until_true 30 gone "$dir" && pass "program directory removed" || fail "left: $(ls -A "$dir")"
! menu_left && pass "Start-menu entry removed" || fail "Start-menu entry left"
[[ -z "$(run_value)" ]] && pass "Run key value removed" || fail "Run key left: $(run_value)"
[[ -z "$(installed_versions)" ]] && pass "uninstall entry removed" ||
  fail "still registered: $(installed_versions)"
wine reg query 'HKLM\Software\Velnor' >/dev/null 2>&1 && fail "HKLM\\Software\\Velnor left" ||
  pass "no registry key left"
[[ -f "$profile/.velnor/marker" ]] && pass "the user's .velnor kept" || fail "the user's .velnor gone"
rm -rf "$profile/.velnor"

# ---- the uninstall's request to quit ----
# A console bridge without --tray: no window for taskkill's polite form to
# ask, so only the machine's key reaches it. Had it been forced, no last
# report would come, nor its line, and its status would not be 0.
if [[ -n "$e2e" ]]; then
  reset_service
  msiexec /i "$e2e" || fail "the MSI of the test build did not install"
  wine reg query 'HKLM\Software\Velnor' >/dev/null 2>&1 && pass "HKLM\Software\Velnor made" ||
    fail "no HKLM\Software\Velnor for the bridges to watch"
  # What an uninstall cut short leaves behind: no reason for a later start
  # to quit. The watch is armed before the first report goes out.
  wine reg add 'HKLM\Software\Velnor' /v StopBridges /t REG_DWORD /d 1 /f /reg:64 >/dev/null 2>&1 ||
    fail "cannot set a left-over request"
  asked="[Bridge] Asked to quit by the machine's administrator (an uninstall or update)"
  start_bridge_awaiting_report "$dir/velnor-bridge.exe" 60
  kill -0 "$bridge_pid" 2>/dev/null && ! has_line "$asked" &&
    pass "a request left from before the start is not taken" || fail "a left-over request ended it"
  reports=$(count /api/nfc/reader_status)
  msiexec /x "$e2e" || fail "the uninstall of the test build failed"
  if until_true 30 eval '! kill -0 "$bridge_pid" 2>/dev/null'; then
    wait "$bridge_pid"
    status=$?
    ((status == 0)) && pass "the bridge ended by itself (status 0)" || fail "the bridge's status: $status"
  else
    fail "the bridge still runs after the uninstall"
  fi
  has_line "$asked" && pass "\"$asked\"" ||
    { fail "no line of the request:"; tr -d '\r' <"$work/out"; }
  (($(count /api/nfc/reader_status) > reports)) && pass "its last status report arrived" ||
    fail "no last status report ($reports before the uninstall)"
  until_true 30 gone "$dir" && pass "removed again" || fail "left: $(ls -A "$dir")"
  wine reg query 'HKLM\Software\Velnor' >/dev/null 2>&1 && fail "HKLM\Software\Velnor left" ||
    pass "no registry key left, nor the request"
  rm -rf "$profile/.velnor"
else
  echo "no MSI of the test build given: the uninstall's request to quit is not shown"
fi

((failures == 0)) || cat "$work/msiexec.log"
checks_done
