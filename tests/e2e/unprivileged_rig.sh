#!/usr/bin/env bash
# Runs a few rig tests the way an ordinary user's run takes them, so that
# path keeps working where the suite runs as root (CI). As root, the tests
# run in a user namespace of their own whose only user (1000 in it) is root
# outside: they have no capability in the host's namespaces and a user ID
# other than 0, so the rig and the network isolation take the ordinary
# user's way (user namespaces of their own), while the build tree stays
# readable wherever the clone lies. An ordinary user runs them as they are.
# Fails when a test skips or none ran: a rig that cannot start is a failure.
# Usage: unprivileged_rig.sh GTEST_FILTER TEST_PROGRAM ...
set -euo pipefail
(($# >= 2)) || {
  echo "usage: $0 GTEST_FILTER TEST_PROGRAM ..." >&2
  exit 2
}
filter=$1
shift
as_user=()
if [[ $(id -u) -eq 0 ]]; then as_user=(unshare --user --map-user=1000 --map-group=1000 --); fi
for program in "$@"; do
  echo "==== $(basename "$program") --gtest_filter=$filter ===="
  # The test program is exec'd by unshare: a time-out's signal reaches it.
  status=0
  output=$("${as_user[@]}" "$program" --gtest_filter="$filter" 2>&1) || status=$?
  printf '%s\n' "$output"
  ((status == 0)) || exit "$status"
  if grep -q '^\[  SKIPPED \]' <<<"$output"; then
    echo "unprivileged_rig.sh: a test skipped; without root the rig must run" >&2
    exit 1
  fi
  if ! grep -Eq '^\[  PASSED  \] [1-9]' <<<"$output"; then
    echo "unprivileged_rig.sh: no test matched $filter" >&2
    exit 1
  fi
done
