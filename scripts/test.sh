#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the normal build (core,
# panel, tray, end to end), then the core suite under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and a short fuzz run.
# Then the Debian package: built for a local development service, linted,
# installed with apt, run and removed again (scripts/package-test.sh).
# The Windows build's tests run under Wine 10 before it (scripts/windows-test.sh,
# from a Debian 13 chroot made once under /var/cache/velnor).
# Usage: scripts/test.sh [preset ...]   (default: ci asan tsan fuzz windows
# package; ci is the dev build with warnings as errors)
# As an ordinary user it runs the same, but for the step that needs root
# (package: apt), which it skips and says so. It ends
# with every skipped test and its reason, from ctest's JUnit output (and the
# Windows lane's GoogleTest XML).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets=("$@")
((${#presets[@]})) || presets=(ci asan tsan fuzz windows package)

work=$(mktemp -d)
# Every step's skips, listed at the end with their reasons (also after a failure).
skipped=()
finish() {
  python3 scripts/list-skips.py "${junit[@]}"
  if ((${#skipped[@]})); then
    echo "==== skipped steps (${#skipped[@]}) ===="
    printf '  %s\n' "${skipped[@]}"
  fi
  bash scripts/stop-pids.sh "$work/display.pids"
  rm -rf "$work"
}
junit=()
trap finish EXIT
# The panel and tray tests need a display with a tray; start one if none.
eval "$(bash scripts/start-display.sh "$work/display.pids")"
export DISPLAY

for preset in "${presets[@]}"; do
  echo "==== $preset ===="
  # The package's apt install needs root; the rest runs as anyone.
  if [[ $preset == package ]] && [[ $(id -u) -ne 0 ]]; then
    why="installing the package with apt needs root"
    echo "test.sh: skipping the $preset step: $why"
    skipped+=("$preset: $why")
    continue
  fi
  if [[ $preset == windows ]]; then
    # Cross-built and run under Wine; its development services come from the
    # ci build when there is one.
    native=build/dev-win-helper
    [[ -f build/ci/CMakeCache.txt ]] && native=build/ci
    junit+=("$preset=$work/$preset")
    VELNOR_NATIVE_BUILD=$native VELNOR_RESULTS_DIR="$work/$preset" bash scripts/windows-test.sh
    continue
  fi
  if [[ $preset == package ]]; then
    bash scripts/package-test.sh "$PWD/build/ci"
    continue
  fi
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  junit+=("$preset=$work/$preset.junit.xml")
  ctest --preset "$preset" -j 2 --output-junit "$work/$preset.junit.xml"
done
