#!/usr/bin/env bash
# Cross-builds the Windows program, its installer and its tests with
# mingw-w64 and makensis and runs the tests under Wine 10, from a Debian 13
# chroot (scripts/wine10-chroot.sh makes it once, outside the clone, as root
# or as an ordinary user; scripts/wine10/run runs its Wine),
# in a Wine prefix made fresh for this run. Wine 10's winscard reaches the project's PC/SC rig (tests/rig: the
# host's pcscd, vpcd and the virtual card) through the host's libpcsclite. The transport test and the program's end-to-end runs
# talk to two Linux development services on localhost, started here: the one
# the tests trust, and an impostor with a CA of its own. The tray test runs
# in a Wine virtual desktop on the X display in DISPLAY, or on an Xvfb
# started here. Everything started here is stopped by its PID at the end.
# Usage: scripts/windows-test.sh [ctest arguments ...]
# Environment: VELNOR_NATIVE_BUILD  native build directory for the development
#              service and the rig (default build/dev-win-helper, configured
#              if missing)
#              VELNOR_E2E_PORT  the fixed port of a native build configured here
#              VELNOR_CACHE_DIR where the chroot is kept (/var/cache/velnor,
#              for an ordinary user ~/.cache/velnor)
#              VELNOR_RESULTS_DIR where ctest's JUnit and GoogleTest's XML
#              files go (default build/windows/test-results)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
native=${VELNOR_NATIVE_BUILD:-build/dev-win-helper}

echo "==== Wine 10 (Debian 13 chroot) ===="
if ! VELNOR_WINE10_ROOT=$(bash scripts/wine10-chroot.sh); then
  echo "windows-test.sh: the Wine 10 chroot could not be made (see above); the Windows tests" \
    "need it and do not run without it" >&2
  exit 1
fi
export VELNOR_WINE10_ROOT PATH="$root/scripts/wine10/bin:$PATH"
wine_version=$(wine --version) || wine_version=""
echo "$VELNOR_WINE10_ROOT: $wine_version"
# Another Wine's winscard may be a stub, and its tests would mean nothing.
if [[ $wine_version != wine-10.* ]]; then
  echo "windows-test.sh: the chroot's Wine is '${wine_version:-not runnable}', not Wine 10;" \
    "the Windows tests run under Wine 10 only" >&2
  exit 1
fi

work=$(mktemp -d /tmp/velnor-windows-test.XXXXXX)
pids="$work/pids"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
# No Mono or Gecko installer dialogs in a prefix that needs neither, and no
# browser on the host for the panel (Wine hands URLs to xdg-open).
export WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
cleanup() {
  bash "$root/scripts/stop-pids.sh" "$pids"
  # The prefix's own server, which wine started for this run only.
  wineserver -k 2>/dev/null || true
  bash "$root/scripts/stop-pids.sh" "$work/display.pids"
  rm -rf "$work"
}
trap cleanup EXIT

echo "==== native development service ($native) ===="
if [[ ! -f "$native/CMakeCache.txt" ]]; then
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELNOR_BUILD_GUI=OFF \
    -DVELNOR_E2E_PORT="${VELNOR_E2E_PORT:-18455}"
fi
# The X probe lets the tray test look at Wine's desktop from outside; the
# virtual card is the rig's.
cmake --build "$native" --target velnor-devservice velnor-x11-tool velnor-vcard
native_dir=$native
[[ "$native" = /* ]] || native_dir="$root/$native"
devservice="$native_dir/devservice/velnor-devservice"
export VELNOR_X11_TOOL="$native_dir/tests/velnor-x11-tool"

echo "==== X display ===="
# The tray test's virtual desktop: the display in DISPLAY, or one of our own.
eval "$(bash "$root/scripts/start-display.sh" "$work/display.pids")"

echo "==== Wine prefix ===="
# One server for the whole run, so each test program starts quickly.
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

# start_service NAME: starts one development service on a free port and
# sets NAME_ORIGIN and NAME_CA (the CA file as a Windows path).
start_service() {
  local name=$1 dir="$work/$1" log="$work/$1.log"
  mkdir -p "$dir"
  "$devservice" --port 0 --state-dir "$dir" >"$log" 2>&1 &
  echo $! >>"$pids"
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's|^Listening on https://localhost:\([0-9]*\)$|\1|p' "$log")
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  [[ -n "$port" ]] || { cat "$log"; echo "the $name service did not start" >&2; exit 1; }
  printf -v "${name}_ORIGIN" 'https://localhost:%s' "$port"
  printf -v "${name}_CA" '%s' "$(winepath -w "$dir/ca.pem")"
}
start_service service
start_service impostor
export VELNOR_TEST_SERVICE=$service_ORIGIN VELNOR_TEST_SERVICE_CA=$service_CA
export VELNOR_TEST_IMPOSTOR=$impostor_ORIGIN VELNOR_TEST_IMPOSTOR_CA=$impostor_CA
echo "service $VELNOR_TEST_SERVICE, impostor $VELNOR_TEST_IMPOSTOR"

echo "==== Windows cross build ===="
# The end-to-end programs are built for this run's services. Their CA is
# copied into the build tree, so the cache never names a file of this run.
e2e_ca="$root/build/windows/wine-e2e-service-ca.pem"
mkdir -p "$(dirname "$e2e_ca")"
cp "$work/service/ca.pem" "$e2e_ca"
# What ships is signed with a throwaway certificate, made once, as a
# release is signed with a real one. Both packages are tested: a missing
# tool for either fails the configure.
signing="$root/build/windows/test-signing"
bash tests/windows/make_signing_key.sh "$signing"
cmake --preset windows -DVELNOR_WINE_E2E_SERVICE="$service_ORIGIN" \
  -DVELNOR_WINE_E2E_SERVICE_CA="$e2e_ca" -DVELNOR_WINE_E2E_IMPOSTOR="$impostor_ORIGIN" \
  -DVELNOR_WINE="$root/scripts/wine10/bin/wine" -DVELNOR_RIG_BIN_DIR="$native_dir/tests/rig" \
  -DVELNOR_SIGN_PKCS12="$signing/sign.p12" -DVELNOR_SIGN_PASSWORD_FILE="$signing/password" \
  -DVELNOR_TEST_SIGN_CERT="$signing/cert.pem" -DVELNOR_REQUIRE_PACKAGES=ON
cmake --build --preset windows

echo "==== tests under Wine 10 ===="
# Each test program is one CTest test, so its skipped cases show only in
# GoogleTest's own XML (GTEST_OUTPUT reaches it through Wine), kept beside
# ctest's JUnit for scripts/list-skips.py.
results=${VELNOR_RESULTS_DIR:-$root/build/windows/test-results}
rm -rf "$results"
mkdir -p "$results"
GTEST_OUTPUT="xml:$(winepath -w "$results")\\" ctest --preset windows \
  --output-junit "$results/ctest.junit.xml" "$@"
