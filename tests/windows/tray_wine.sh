#!/usr/bin/env bash
# velnor-bridge.exe --tray under Wine 10, in a virtual desktop on the X display
# with its shell (the taskbar) on (EnableShell under the desktop's key); it is
# started there through RUN_LOGGED_EXE, which keeps its output (a program
# started through `explorer /desktop=` loses it). Then:
# the drawn icon shows in the notification area with its tooltip; a click
# and the menu's "Open Velnor" each open the panel (in the browser, every
# time), and so does a later start; the icon comes back when a new taskbar
# announces itself; another process's posts of the tray's own requests do
# nothing; "Quit" sends the last report and ends the program.
# Screenshots of the icon and of the menu go to $VELNOR_SCREENSHOT_DIR, else
# SHOT_DIR. Run by ctest from scripts/windows-test.sh, which makes the
# prefix, the display and the development service, and builds
# velnor-x11-tool ($VELNOR_X11_TOOL).
# Usage: tray_wine.sh BRIDGE_EXE TRAY_PROBE_EXE RUN_LOGGED_EXE SERVICE_ORIGIN SERVICE_CA SHOT_DIR
set -uo pipefail
bridge=$1 probe=$2 run_logged=$3 origin=$4 ca=$5 shots=${VELNOR_SCREENSHOT_DIR:-$6}
: "${DISPLAY:?no X display}"
x11=${VELNOR_X11_TOOL:?run scripts/windows-test.sh}
mkdir -p "$shots"
. "$(dirname "$0")/wine_checks.sh" tray

explorer_key='HKCU\Software\Wine\Explorer'
finish() {
  echo "---- its output ----"; tr -d '\r' <"$work/out"
  rm -rf "$profile/.velnor"  # its registration is this test's alone
  checks_done
}
reports() { count /api/nfc/reader_status; }
opened() { (($(grep -c 'Native window failed' "$work/out") >= $1)); }
# The icon's own blue, which nothing else on a Wine desktop has.
icon_at() { "$x11" locate 4f8ef7 "$DX" "$DY" "$DW" "$DH" >"$work/icon"; }
icon_gone() { ! icon_at; }
in_desktop() { wine explorer "/desktop=$desktop,640x480" "$@"; }

profile=$(user_profile)
rm -rf "$profile/.velnor"
reset_service

desktop="velnor-tray-$$"
wine reg add "$explorer_key\\Desktops\\$desktop" /v EnableShell /t REG_DWORD /d 1 /f >/dev/null ||
  { fail "cannot turn the desktop's shell on"; finish; }
: >"$work/out"
in_desktop "$(winepath -w "$run_logged")" "$(winepath -w "$work/out")" "$(winepath -w "$bridge")" \
  --tray >"$work/explorer.log" 2>&1 &
desktop_pid=$!
echo "$desktop_pid" >>"$pids"
until_true 30 at_least 1 /api/nfc/reader_status || { fail "the bridge sent no status report"; finish; }

window=""
until_true 20 eval 'window=$(xdotool search --name "^$desktop - Wine desktop\$" | head -n 1); [[ -n "$window" ]]'
[[ -n "$window" ]] || { fail "no Wine desktop window"; finish; }
eval "$(xdotool getwindowgeometry --shell "$window")"
DX=$X DY=$Y DW=$WIDTH DH=$HEIGHT

if until_true 20 icon_at; then pass "the drawn icon shows in the notification area"; else
  fail "no icon on the desktop"; "$x11" shot "$shots/wine-desktop-failed.png" "$DX" "$DY" "$DW" "$DH"
  finish
fi
read -r ix iy _ <"$work/icon"
# The lower right of the desktop: the taskbar's notification area and what
# opens above it.
sx=$((DX + DW - 240)) sy=$((DY + DH - 120))

# Wine 10's tooltip: white with a 9e9e9e frame, a colour nothing else on
# its desktop has, and its text in black inside.
tooltip_drawn() {
  local tx ty
  read -r tx ty _ < <("$x11" locate 9e9e9e "$sx" "$sy" 240 120) || return 1
  "$x11" locate 000000 $((tx - 15)) $((ty - 5)) 30 10 >/dev/null
}
# Wine 10's menu frame is a6a6a6, as are the console's scroll bars: the menu
# adds its top and bottom edges, about a hundred pixels each.
frame_pixels() {
  local n
  read -r _ _ n < <("$x11" locate a6a6a6 "$sx" "$sy" 240 120) || n=0
  echo "$n"
}
menu_drawn() { (($(frame_pixels) >= $1 + 100)); }
# The menu from the icon, then its entry the given pixels above the pointer
# (a menu not seen is clicked all the same; the callers try again).
menu_entry() {
  local frame
  frame=$(frame_pixels)
  xdotool mousemove "$ix" "$iy" click 3
  until_true 10 menu_drawn "$frame"
  xdotool mousemove $((ix - 30)) $((iy - $1)) sleep 0.3 click 1
}

xdotool mousemove "$ix" "$iy"
if until_true 10 tooltip_drawn; then
  pass "the tooltip shows on the icon"
  "$x11" shot "$shots/wine-tray-icon.png" "$sx" "$sy" 240 120 || fail "no screenshot of the tooltip"
else
  fail "no tooltip on the icon"; "$x11" shot "$shots/wine-tray-no-tooltip.png" "$sx" "$sy" 240 120
fi

# A click on the icon, then "Open Velnor" from the menu: the panel each time,
# as the browser holds no window of ours to wait for.
xdotool click 1
until_true 10 opened 1 && pass "a click on the icon opens the panel" || fail "a click opened nothing"
frame=$(frame_pixels)
xdotool click 3
if until_true 10 menu_drawn "$frame"; then
  pass "the menu shows"
  "$x11" shot "$shots/wine-tray-menu.png" "$sx" "$sy" 240 120 || fail "no screenshot of the menu"
else
  fail "no menu from the icon"; "$x11" shot "$shots/wine-tray-no-menu.png" "$sx" "$sy" 240 120
fi
# The menu opens upwards from the pointer: "Quit" is the entry just above
# it, "Open Velnor" the one above that. Wine may instead lift it above the
# taskbar by about half an entry; 34 and 15 pixels up hit each entry in
# both places.
xdotool mousemove $((ix - 30)) $((iy - 34)) sleep 0.3 click 1
# A menu that opened too late for the click is opened once more.
for _ in 1 2; do
  until_true 10 opened 2 && break
  menu_entry 34
done
opened 2 && pass "\"Open Velnor\" opens it again" || fail "\"Open Velnor\" opened nothing"
# A later start, e.g. from the Start menu, has the tray open the panel.
timeout 30 wine "$bridge" >"$work/second" 2>&1
if tr -d '\r' <"$work/second" |
  grep -qx '\[Bridge\] Velnor is already running for this user; its panel opens there' &&
  until_true 10 opened 3; then
  pass "a later start has the tray open the panel"
else
  fail "a later start:"; cat "$work/second"
fi

# Explorer started again: the old icon is gone until the new taskbar says so.
if in_desktop "$probe" forget && until_true 10 icon_gone; then
  in_desktop "$probe" announce
  until_true 10 icon_at && pass "the icon is back after \"TaskbarCreated\"" ||
    fail "no icon after \"TaskbarCreated\""
else
  fail "the icon could not be taken away"
fi

# Another process posts the tray's quit and open requests and the menu's
# "Quit", then a click: the click's panel shows they were handled, and did
# nothing.
if in_desktop "$probe" intrude && until_true 10 opened 4; then
  kill -0 "$desktop_pid" 2>/dev/null && ! opened 5 && pass "another process's requests do nothing" ||
    fail "another process's posts acted"
else
  fail "the posts were not handled"
fi

before=$(reports)
read -r ix iy _ <"$work/icon"
ended() { ! kill -0 "$desktop_pid" 2>/dev/null; }
for _ in 1 2 3; do
  menu_entry 15
  until_true 10 ended && break
done
if until_true 20 ended; then pass "\"Quit\" ends the program"; else
  fail "still running after \"Quit\""
fi
(($(reports) > before)) && pass "the last report went out" || fail "no last report"
finish
