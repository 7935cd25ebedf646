#!/usr/bin/env bash
# Stops the processes whose PIDs the given file lists (ones we started).
pid_file=${1:?usage: stop-pids.sh PID_FILE}
[[ -f "$pid_file" ]] || exit 0
while read -r pid; do
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
done <"$pid_file"
rm -f "$pid_file"
