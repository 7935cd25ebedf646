#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the normal build (core,
# panel, tray, end to end), then the core suite under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, a short fuzz run, and
# the Windows build's tests under Wine (scripts/windows-test.sh).
# Usage: scripts/test.sh [preset ...]   (default: dev asan tsan fuzz windows)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets=("$@")
((${#presets[@]})) || presets=(dev asan tsan fuzz windows)

work=$(mktemp -d)
trap 'bash scripts/stop-pids.sh "$work/display.pids"; rm -rf "$work"' EXIT
# The panel and tray tests need a display with a tray; start one if none.
eval "$(bash scripts/start-display.sh "$work/display.pids")"
export DISPLAY

for preset in "${presets[@]}"; do
  echo "==== $preset ===="
  if [[ "$preset" == windows ]]; then
    # Cross-built and run under Wine; its development services come from the
    # dev build when there is one.
    native=build/dev-win-helper
    [[ -f build/dev/CMakeCache.txt ]] && native=build/dev
    VELNOR_NATIVE_BUILD=$native bash scripts/windows-test.sh
    continue
  fi
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j 2
done
