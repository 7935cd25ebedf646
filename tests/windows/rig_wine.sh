#!/usr/bin/env bash
# Runs COMMAND (a Windows test program under Wine) beside a PC/SC rig it
# drives itself: the rig's control server (rig_control.py) on a free port of
# 127.0.0.1 in VELNOR_RIG_CONTROL, and the rig's pcscd socket in
# PCSCLITE_CSOCK_NAME, which Wine's winscard hands to libpcsclite. The rig and
# the server are stopped at the end; the command's status is the result.
# Usage: rig_wine.sh RIG_SH RIG_BIN_DIR COMMAND...
set -uo pipefail
rig_sh=$1 bin_dir=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/velnor-wine-rig.XXXXXX)
server=""
cleanup() {
  bash "$rig_sh" stop "$work/rig" >/dev/null 2>&1
  [[ -z $server ]] || kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/rig"
python3 "$here/rig_control.py" "$rig_sh" "$work/rig" "$bin_dir" "$work/port" &
server=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
[[ -s $work/port ]] || { echo "the rig's control server did not start" >&2; exit 1; }
export VELNOR_RIG_CONTROL PCSCLITE_CSOCK_NAME=$work/rig/pcscd.comm
VELNOR_RIG_CONTROL=$(cat "$work/port")
"$@"
