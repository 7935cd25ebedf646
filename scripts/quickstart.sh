#!/usr/bin/env bash
# Sets everything up and runs the bridge against the project's development
# service: builds both, starts the service (and a virtual reader with a tag
# when no reader is attached), then runs the bridge in the foreground.
# Ctrl+C ends the bridge (it sends its last report) and everything started here.
# Arguments go to the bridge: bash scripts/quickstart.sh --tray
# VELNOR_DEV_PORT chooses the service's port (default 8443).
# VELNOR_QUICKSTART_NO_BUILD=1 runs what the build directory already holds
# (the quick start's test, with programs built beforehand).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

port=${VELNOR_DEV_PORT:-8443}
state="$root/.devservice"
# A build is made for one port: builds for other ports keep their own tree.
build="$root/build/quickstart"
[[ $port == 8443 ]] || build="$root/build/quickstart-$port"
# The running quick start's service records its PID here, so that a second
# start can tell it from a foreign program on the port.
service_pid_file="$state/quickstart-$port.pid"

# Whatever else holds the port would get the bridge's token and scans.
port_taken() {
  local host
  for host in 127.0.0.1 ::1; do
    if timeout 2 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null; then return 0; fi
  done
  return 1
}
# True when PID is a development service started from this checkout.
our_service() {
  [[ -n $1 && -r /proc/$1/cmdline ]] || return 1
  [[ $(tr '\0' ' ' <"/proc/$1/cmdline") == "$build/devservice/velnor-devservice --state-dir $state --port $port "* ]]
}
# Who listens on the port, where the system tells: ss names the programs of
# this user (of every user for root). Another user's name for a program is
# theirs to choose, so only plain characters of it are shown.
port_holder() {
  ss -ltnpH "sport = :$port" 2>/dev/null |
    sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\),.*/\1 (PID \2)/p' | head -n 1 |
    LC_ALL=C tr -c 'A-Za-z0-9._+() \n-' '?'
}
port_message() {
  local holder
  holder=$(port_holder)
  echo "Port $port is taken by ${holder:-another program (one of another user: the system does not say which)}." \
    "Stop it, or choose another port: VELNOR_DEV_PORT=8444 bash scripts/quickstart.sh"
}
if port_taken; then
  running_pid=$(cat "$service_pid_file" 2>/dev/null || true)
  if our_service "$running_pid"; then
    echo "quickstart: a quick start already runs on port $port (its service is PID $running_pid); its bridge serves this user." >&2
    echo "quickstart: use that one, or end it with Ctrl+C in its terminal before starting again." >&2
  else
    echo "quickstart: $(port_message)" >&2
  fi
  exit 1
fi

# One bridge runs per user: it holds the lock in ~/.velnor for its whole
# life, and a second one would only hand over to it. So a bridge that runs
# (from a quick start on another port, say) ends this start before a second
# service and reader are started for nothing.
bridge_lock="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.velnor/velnor-bridge.lock"
refuse_if_a_bridge_runs() {
  if [[ -f $bridge_lock ]] && ! flock -n "$bridge_lock" true; then
    echo "quickstart: a bridge already runs for this user (it holds $bridge_lock); a second one would not start." >&2
    echo "quickstart: end it first (Ctrl+C in its quick start's terminal, or Quit in its tray menu)." >&2
    exit 1
  fi
}
refuse_if_a_bridge_runs

# The bridge is built against the development service's own CA, so the
# service must make its PKI before the bridge is configured.
build_now=true
[[ -z ${VELNOR_QUICKSTART_NO_BUILD:-} ]] || build_now=false
# configure NAME=VALUE ...: runs CMake's configure only for settings the
# build's cache does not hold yet, so an up-to-date build configures nothing
# (the build itself re-runs CMake when a CMake file changed).
configure() {
  local setting missing=()
  for setting; do
    grep -qxF -e "${setting%%=*}:STRING=${setting#*=}" -e "${setting%%=*}:FILEPATH=${setting#*=}" \
      -e "${setting%%=*}:BOOL=${setting#*=}" "$build/CMakeCache.txt" 2>/dev/null ||
      missing+=("-D$setting")
  done
  ((${#missing[@]} == 0)) || cmake -S . -B "$build" -G Ninja "${missing[@]}"
}
if $build_now; then
  configure CMAKE_BUILD_TYPE=RelWithDebInfo VELNOR_BUILD_TESTS=OFF VELNOR_SERVER="https://localhost:$port"
  cmake --build "$build" -j "$(nproc)" --target velnor-devservice velnor-list-readers velnor-vcard
fi
"$build/devservice/velnor-devservice" --state-dir "$state" --init-only
if $build_now; then
  configure VELNOR_CA_BUNDLE="$state/ca.pem"
  cmake --build "$build" -j "$(nproc)"
fi

work=$(mktemp -d)
cleanup() {
  if [[ -n "${service_pid:-}" ]]; then
    # What the bridge said last, as the service got it (Ctrl+C included:
    # the bridge reports that its reader is gone before it ends).
    if [[ -n ${bridge_ran:-} ]]; then
      last_report=$(grep -a ' /api/nfc/reader_status ' "$work/service.log" | tail -n 1)
      echo "quickstart: the last status report the service received: ${last_report:-none}"
    fi
    kill "$service_pid" 2>/dev/null
    rm -f "$service_pid_file"
  fi
  [[ -f "$work/rig/pid" ]] && bash tests/rig/rig.sh stop "$work/rig" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The service and the reader run in sessions of their own: the terminal's
# Ctrl+C reaches only the bridge, which then sends its last report to a
# service that is still there. They are stopped after the bridge has ended.
refuse_if_a_bridge_runs
setsid "$build/devservice/velnor-devservice" --state-dir "$state" --port "$port" >"$work/service.log" 2>&1 </dev/null &
service_pid=$!
echo "$service_pid" >"$service_pid_file"
# Go on only once this service listens; it fails to start when the port was
# taken meanwhile, on 127.0.0.1 or on ::1.
for _ in $(seq 100); do
  grep -q '^Listening on' "$work/service.log" && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$work/service.log" >&2
    echo "quickstart: the development service did not start. $(port_message)" >&2
    service_pid=
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^Listening on' "$work/service.log"; then
  echo "quickstart: the development service did not start listening on port $port" >&2
  exit 1
fi
cat "$work/service.log"

if ! "$build/tools/velnor-list-readers" >/dev/null 2>&1; then
  echo "No NFC reader found: starting a virtual reader with a tag (UID 04-A2-2B-1C)."
  eval "$(setsid bash tests/rig/rig.sh start "$work/rig" --bin-dir "$build/tests/rig" </dev/null)"
  export PCSCLITE_CSOCK_NAME
  setsid bash tests/rig/rig.sh card "$work/rig" --uid 04A22B1C --bin-dir "$build/tests/rig" </dev/null
fi

echo "Panel: https://localhost:$port/management  (press \"Request scan\" there)"
echo "Without a display: $build/devservice/velnor-devservice --port $port --state-dir $state request-scan"
echo "  and, to see the UIDs received: ... uids"
echo "The service's log, a line per request (polls counted), while this runs: tail -f $work/service.log"
set +e
bridge_ran=1
"$build/src/app/velnor-bridge" "$@"
