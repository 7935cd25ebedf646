#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the normal build (core,
# panel, tray, end to end), then the core suite under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and a short fuzz run.
# Then the Debian package: built for a local development service, linted,
# installed with apt, run and removed again (scripts/package-test.sh).
# Usage: scripts/test.sh [preset ...]   (default: ci asan tsan fuzz package;
# ci is the dev build with warnings as errors)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets=("$@")
((${#presets[@]})) || presets=(ci asan tsan fuzz package)

work=$(mktemp -d)
trap 'bash scripts/stop-pids.sh "$work/display.pids"; rm -rf "$work"' EXIT
# The panel and tray tests need a display with a tray; start one if none.
eval "$(bash scripts/start-display.sh "$work/display.pids")"
export DISPLAY

for preset in "${presets[@]}"; do
  echo "==== $preset ===="
  if [[ $preset == package ]]; then
    bash scripts/package-test.sh "$PWD/build/ci"
    continue
  fi
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j 2
done
