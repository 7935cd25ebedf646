#!/usr/bin/env bash
# Builds the Debian package for a development service on this machine (its
# origin and CA compiled in), lints it, installs it with apt, runs the
# installed program headless against that service, and removes it again,
# checking that nothing is left behind. Needs root, or sudo.
# Usage: scripts/package-test.sh [dev-build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

dev_build=${1:-$root/build/dev}
port=${VELNOR_PACKAGE_TEST_PORT:-18490}
build="$root/build/package-test"
work=$(mktemp -d)
service_pid="" bridge_pid=""
cleanup() {
  [[ -n "$bridge_pid" ]] && kill "$bridge_pid" 2>/dev/null
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package-test: $*" >&2; exit 1; }

if [[ ! -x "$dev_build/devservice/velnor-devservice" ]]; then
  dev_build=$root/build/dev
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target velnor-devservice
fi
devservice="$dev_build/devservice/velnor-devservice"
"$devservice" --state-dir "$work/service" --init-only >/dev/null

echo "== building the package for https://localhost:$port"
cmake --preset package -B "$build" -DVELNOR_SERVER="https://localhost:$port" \
  -DVELNOR_CA_BUNDLE="$work/service/ca.pem" >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "== hardening of the built programs"
bash scripts/check-hardening.sh "$build/tools/velnor-list-readers" --fortified \
  "$build/src/app/velnor-bridge" "$build/src/app/velnor-panel" "$build/src/app/velnor-tray.so"
rm -f "$build"/velnor-bridge_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velnor-bridge_*.deb)

echo "== lintian"
lintian --fail-on error,warning --no-tag-display-limit "$deb"
grep -qw qt6-wayland <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "the package does not recommend qt6-wayland"

echo "== installing $deb"
dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | grep -v '/$' >"$work/files"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -q "$deb" >/dev/null
for entry in /usr/share/applications/velnor.desktop /etc/xdg/autostart/velnor-autostart.desktop; do
  desktop-file-validate "$entry" || fail "$entry does not validate"
done
[[ -x /usr/libexec/velnor/velnor-panel ]] || fail "the panel program is not in /usr/libexec/velnor"

echo "== running the installed program against the development service"
"$devservice" --state-dir "$work/service" --port "$port" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 50); do grep -q Listening "$work/service.log" && break; sleep 0.1; done
mkdir -p "$work/home"
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR HOME="$work/home" COMPUTERNAME=PKG-DESK \
  PCSCLITE_CSOCK_NAME="$work/no-pcscd" velnor-bridge >"$work/bridge.log" 2>&1 &
bridge_pid=$!
for _ in $(seq 100); do grep -q '^\[Bridge\] Started' "$work/bridge.log" && break; sleep 0.1; done
requests=$(curl -sf --cacert "$work/service/ca.pem" "https://localhost:$port/control/requests")
kill -TERM "$bridge_pid"
status=0
wait "$bridge_pid" || status=$?
bridge_pid=""
cat "$work/bridge.log"
[[ $status -eq 0 ]] || fail "the bridge ended with status $status"
[[ $(head -1 "$work/bridge.log") == "╔═══════════════════════════════════╗" ]] || fail "no banner first"
grep -qx '\[Bridge\] Registered: windows-PKG-DESK' "$work/bridge.log" || fail "no registration"
grep -qx '\[Bridge\] Started' "$work/bridge.log" || fail "the bridge did not start"
[[ -s "$work/home/.velnor/token" ]] || fail "no token file"
python3 - "$requests" <<'PY' || fail "no status report reached the service"
import json, sys
reports = [r for r in json.loads(sys.argv[1]) if r["path"] == "/api/nfc/reader_status"]
assert reports, "no report"
body = json.loads(reports[0]["body"])
assert body["device_name"] == "PKG-DESK" and body["reader"] is False, body
PY

# What the desktop starts: the menu entry's and the autostart entry's Exec
# lines, as the installed files give them.
desktop_exec() { sed -n 's/^Exec=//p' "$1" | head -n1; }
[[ $(desktop_exec /usr/share/applications/velnor.desktop) == velnor-bridge ]] ||
  fail "the menu entry does not start velnor-bridge"
autostart=$(desktop_exec /etc/xdg/autostart/velnor-autostart.desktop)
[[ $autostart == "velnor-bridge --tray" ]] || fail "the autostart entry does not start the tray"
if [[ -n ${DISPLAY:-} ]] && command -v xwininfo >/dev/null; then
  echo "== the autostart entry on $DISPLAY, then a second start"
  # shellcheck disable=SC2086 # the entry's words
  env -u XDG_RUNTIME_DIR HOME="$work/home" PCSCLITE_CSOCK_NAME="$work/no-pcscd" \
    $autostart >"$work/tray.log" 2>&1 &
  bridge_pid=$!
  icon=""
  for _ in $(seq 100); do
    icon=$(xwininfo -root -tree | grep -c '"velnor-bridge" "Velnor"' || true)
    ((icon > 0)) && break
    sleep 0.2
  done
  ((icon > 0)) || fail "no tray icon of the installed program: $(cat "$work/tray.log")"
  env -u XDG_RUNTIME_DIR -u DISPLAY HOME="$work/home" velnor-bridge >"$work/second.log" 2>&1 ||
    fail "the second start did not end with status 0: $(cat "$work/second.log")"
  grep -q 'already running' "$work/second.log" || fail "the second start did not hand over"
  kill -TERM "$bridge_pid"
  wait "$bridge_pid" || fail "the tray bridge did not end with status 0"
  bridge_pid=""
fi

echo "== removing the package"
$SUDO apt-get purge -y -q velnor-bridge >/dev/null
left=0
while read -r file; do
  if [[ -e "$file" ]]; then echo "left behind: $file" >&2; left=1; fi
done <"$work/files"
for dir in /usr/libexec/velnor /usr/share/doc/velnor-bridge; do
  if [[ -e "$dir" ]]; then echo "left behind: $dir" >&2; left=1; fi
done
((left == 0)) || fail "files were left behind"
echo "package-test: passed"
