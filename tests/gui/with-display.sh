#!/usr/bin/env bash
# Runs a command on an X display with a tray: the current DISPLAY if one is
# set, else a private Xvfb with trayer as the tray host, started here and
# stopped when the command ends. Listing a test binary's tests needs none.
#   with-display.sh COMMAND [ARG...]
set -uo pipefail

if [[ -n "${DISPLAY:-}" || " $* " == *" --gtest_list_tests "* ]]; then
  exec "$@"
fi

work=$(mktemp -d)
xvfb_pid="" trayer_pid=""
cleanup() {
  [[ -n $trayer_pid ]] && kill "$trayer_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Xvfb picks a free display itself and writes its number to the pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
if ! read -r -t 10 number <"$work/display"; then
  echo "with-display.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$number"

trayer --edge top --align right --widthtype pixel --width 200 --height 32 >/dev/null 2>&1 &
trayer_pid=$!
for _ in $(seq 1 100); do
  grep -q '("panel" "trayer")' <<<"$(xwininfo -root -tree 2>/dev/null)" && break
  sleep 0.05
done

"$@"
