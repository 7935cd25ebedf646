#!/usr/bin/env bash
# scripts/install-deps.sh judged against a stand-in dpkg-query: a package apt
# is busy with counts as there; a missing one, without root or sudo, gives
# the one line root must run, and apt-get is never started.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin"
# Status per package from $work/status ("name status" lines); others installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
pkg=${!#}
status=$(awk -v p="$pkg" '$1 == p { print $2 }' "$STATUS_FILE")
printf '%s' "${status:-installed}"
STUB
printf '#!/bin/bash\necho "apt-get $*" >>"$CALLS_FILE"\n' >"$work/bin/apt-get"
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get"

# Runs the script as an ordinary user with PATH holding the stand-ins and the
# basic tools only (no sudo); prints its standard error, returns its status.
run_unprivileged() {
  : >"$work/calls"
  chmod 666 "$work/calls"
  local as=()
  [[ $(id -u) -eq 0 ]] && as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  mkdir -p "$work/tools"
  for tool in bash awk id; do ln -sf "$(command -v $tool)" "$work/tools/$tool"; done
  "${as[@]}" env -i PATH="$work/bin:$work/tools" STATUS_FILE="$work/status" CALLS_FILE="$work/calls" \
    bash "$script" 2>"$work/stderr" >/dev/null
}

fail() {
  echo "FAIL: $*" >&2
  echo "--- stderr:" >&2
  cat "$work/stderr" >&2
  exit 1
}

# Busy packages are there: nothing to do, nothing asked of root.
printf '%s\n' "cmake triggers-pending" "pcscd half-configured" "curl unpacked" "nsis triggers-awaited" >"$work/status"
run_unprivileged || fail "packages apt is busy with were taken for missing"
[[ ! -s $work/calls ]] || fail "apt-get was started: $(cat "$work/calls")"

# Missing packages without root or sudo: the line to run, a failure, no apt-get.
printf '%s\n' "cmake not-installed" "pcscd config-files" "curl installed" >"$work/status"
if run_unprivileged; then fail "missing packages were reported as success"; fi
grep -qx '.*apt-get install -y --no-install-recommends cmake pcscd' "$work/stderr" ||
  fail "no apt-get line naming exactly the missing packages"
[[ ! -s $work/calls ]] || fail "apt-get was started: $(cat "$work/calls")"
grep -q sudo "$work/stderr" && fail "sudo was mentioned on a machine without it"
echo "install-deps: busy packages kept, missing ones named for root"
