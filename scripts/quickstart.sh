#!/usr/bin/env bash
# Sets everything up and runs the bridge against the project's development
# service: builds both, starts the service (and a virtual reader with a tag
# when no reader is attached), then runs the bridge in the foreground.
# Ctrl+C ends the bridge (it sends its last report) and everything started here.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

port=${VELNOR_DEV_PORT:-8443}
state="$root/.devservice"
build="$root/build/quickstart"

# The bridge is built against the development service's own CA, so the
# service must make its PKI before the bridge is configured.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_BUILD_TESTS=OFF \
  -DVELNOR_SERVER="https://localhost:$port"
cmake --build "$build" -j "$(nproc)" --target velnor-devservice velnor-list-readers velnor-vcard
"$build/devservice/velnor-devservice" --state-dir "$state" --init-only
cmake -S . -B "$build" -DVELNOR_CA_BUNDLE="$state/ca.pem"
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d)
cleanup() {
  [[ -n "${service_pid:-}" ]] && kill "$service_pid" 2>/dev/null
  [[ -f "$work/rig/pid" ]] && bash tests/rig/rig.sh stop "$work/rig" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

"$build/devservice/velnor-devservice" --state-dir "$state" --port "$port" &
service_pid=$!

if ! "$build/tools/velnor-list-readers" >/dev/null 2>&1; then
  echo "No NFC reader found: starting a virtual reader with a tag (UID 04-A2-2B-1C)."
  eval "$(bash tests/rig/rig.sh start "$work/rig" --bin-dir "$build/tests/rig")"
  export PCSCLITE_CSOCK_NAME
  bash tests/rig/rig.sh card "$work/rig" --uid 04A22B1C --bin-dir "$build/tests/rig"
fi

echo "Panel: https://localhost:$port/management  (press \"Request scan\" there)"
set +e
"$build/src/app/velnor-bridge" "$@"
