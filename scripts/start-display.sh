#!/usr/bin/env bash
# Starts Xvfb on a free display with trayer as the tray host, unless a
# display is already set. Prints the variables to export; the PIDs it
# started go to the file given as $1 so that only those are stopped later.
set -euo pipefail
pid_file=${1:?usage: start-display.sh PID_FILE}
: >"$pid_file"
if [[ -n "${DISPLAY:-}" ]]; then
  echo "export DISPLAY=$DISPLAY"
  exit 0
fi
for n in $(seq 90 130); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [[ -e /tmp/.X11-unix/X$n ]] && break
    sleep 0.05
  done
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then continue; fi
  echo "$xvfb_pid" >>"$pid_file"
  DISPLAY=":$n" trayer --edge top --align right --widthtype pixel --width 200 --height 32 >/dev/null 2>&1 &
  echo "$!" >>"$pid_file"
  echo "export DISPLAY=:$n"
  exit 0
done
echo "no free X display found" >&2
exit 1
