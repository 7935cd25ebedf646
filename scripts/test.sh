#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the normal build (core,
# panel, tray, end to end), then the core suite under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and a short fuzz run.
# Then the Debian package: built for a local development service, linted,
# installed with apt, run and removed again (scripts/package-test.sh).
# The Windows build's tests run under Wine 10 before it (scripts/windows-test.sh,
# from a Debian 13 chroot made once under /var/cache/velnor).
# Usage: scripts/test.sh [step ...]   (default: ci asan tsan fuzz windows package
# docs; ci is the dev build with warnings as errors, docs the check that
# README.md and docs/ match the tree)
# As an ordinary user it runs the same, but for the step that needs root
# (package: apt), which it skips and says so. A failed step does not stop
# the run: every step runs, and the run ends with one line per step (passed,
# failed or skipped, with its time), a closing "N passed, N failed" line,
# and every skipped test with its reason, from ctest's JUnit output (and the
# Windows lane's GoogleTest XML). The exit status is 0 only if no step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

steps=("$@")
((${#steps[@]})) || steps=(ci asan tsan fuzz windows package docs)

work=$(mktemp -d)
junit=()
summary=()
passed=0 failed=0
finish() {
  local status=$?
  python3 scripts/list-skips.py "${junit[@]}"
  if ((${#summary[@]})); then
    echo "==== summary ===="
    printf '  %s\n' "${summary[@]}"
    echo "==== $passed passed, $failed failed ===="
  fi
  bash scripts/stop-pids.sh "$work/display.pids"
  rm -rf "$work"
  ((failed == 0)) || exit 1
  exit "$status"
}
trap finish EXIT
# The panel and tray tests need a display with a tray; start one if none.
eval "$(bash scripts/start-display.sh "$work/display.pids")"
export DISPLAY

run_step() {
  local step=$1
  case $step in
  docs)
    # The links, test names and commands the documentation quotes; test
    # names are looked up in the ci build when it is there.
    python3 scripts/check-docs.py --build build/ci
    ;;
  windows)
    # Cross-built and run under Wine; its development services come from the
    # ci build when there is one.
    local native=build/dev-win-helper
    [[ -f build/ci/CMakeCache.txt ]] && native=build/ci
    VELNOR_NATIVE_BUILD=$native VELNOR_RESULTS_DIR="$work/$step" bash scripts/windows-test.sh
    ;;
  package)
    bash scripts/package-test.sh "$PWD/build/ci"
    ;;
  *)
    cmake --preset "$step"
    cmake --build --preset "$step" -j "$(nproc)"
    ctest --preset "$step" -j 2 --output-junit "$work/$step.junit.xml"
    ;;
  esac
}

# "12 min 5 s", "40 s"
duration() {
  local seconds=$1
  if ((seconds >= 60)); then echo "$((seconds / 60)) min $((seconds % 60)) s"; else echo "$seconds s"; fi
}

for step in "${steps[@]}"; do
  echo "==== $step ===="
  # The package's apt install needs root; the rest runs as anyone.
  if [[ $step == package ]] && [[ $(id -u) -ne 0 ]]; then
    why="installing the package with apt needs root"
    echo "test.sh: skipping the $step step: $why"
    summary+=("$(printf '%-8s %-8s (%s)' skipped "$step" "$why")")
    continue
  fi
  case $step in
  windows) junit+=("$step=$work/$step") ;;
  docs | package) ;;
  *) junit+=("$step=$work/$step.junit.xml") ;;
  esac
  began=$SECONDS
  # A subshell of its own, so that a failure ends this step only (set -e
  # holds inside it: it is not part of a condition).
  set +e
  (
    set -e
    run_step "$step"
  )
  status=$?
  set -e
  took=$(duration $((SECONDS - began)))
  if ((status == 0)); then
    passed=$((passed + 1))
    summary+=("$(printf '%-8s %-8s %s' passed "$step" "$took")")
  else
    failed=$((failed + 1))
    summary+=("$(printf '%-8s %-8s %s (status %d)' failed "$step" "$took" "$status")")
    echo "test.sh: the $step step failed (status $status); the remaining steps still run" >&2
  fi
done
