#!/usr/bin/env bash
# scripts/quickstart.sh's build part, with a stand-in cmake that keeps a
# cache as CMake does and stand-in programs in the build directory: a first
# quick start configures (once for the service, once more for its CA), and a
# second one, with nothing changed, runs no configure, only the builds.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
for file in scripts/quickstart.sh scripts/install-deps.sh tests/rig/rig.sh; do
  mkdir -p "$(dirname "$tree/$file")"
  cp "$source_dir/$file" "$tree/$file"
done
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
build="$tree/build/quickstart-$port"

mkdir "$work/bin"
printf '#!/bin/sh\nprintf installed\n' >"$work/bin/dpkg-query"
# Records each call; a configure adds its -D settings to the cache with the
# types CMake gives them.
cat >"$work/bin/cmake" <<'STUB'
#!/bin/bash
echo "cmake $*" >>"$CALLS_FILE"
[[ $1 == -S ]] || exit 0
build=$4
mkdir -p "$build"
for word; do
  [[ $word == -D* ]] || continue
  setting=${word#-D} name=${setting%%=*}
  case $name in
  VELNOR_CA_BUNDLE) type=FILEPATH ;; VELNOR_BUILD_TESTS) type=BOOL ;; *) type=STRING ;;
  esac
  sed -i "/^$name:/d" "$build/CMakeCache.txt" 2>/dev/null || true
  echo "$name:$type=${setting#*=}" >>"$build/CMakeCache.txt"
done
STUB
# The programs the build would make: a service that makes its CA and says it
# listens, a reader that is attached, a bridge that ends at once.
mkdir -p "$build/devservice" "$build/tools" "$build/src/app"
cat >"$build/devservice/velnor-devservice" <<'STUB'
#!/bin/bash
state=$2
if [[ $3 == --init-only ]]; then : >"$state/ca.pem"; exit 0; fi
echo "Listening on https://localhost:$4"
exec sleep 600
STUB
printf '#!/bin/sh\nexit 0\n' >"$build/tools/velnor-list-readers"
printf '#!/bin/sh\necho "bridge ran"\n' >"$build/src/app/velnor-bridge"
chmod 755 "$work/bin/"* "$build/devservice/velnor-devservice" "$build/tools/velnor-list-readers" \
  "$build/src/app/velnor-bridge"
mkdir -m 700 "$tree/.devservice"

quickstart() {
  : >"$work/calls"
  (cd "$tree" && env PATH="$work/bin:$PATH" CALLS_FILE="$work/calls" VELNOR_DEV_PORT="$port" \
    bash scripts/quickstart.sh </dev/null >"$work/out" 2>&1) || {
    cat "$work/out"
    echo "FAIL: the quick start failed"
    exit 1
  }
  grep -q '^bridge ran$' "$work/out" || { cat "$work/out"; echo "FAIL: the bridge did not run"; exit 1; }
}
configures() { grep -c '^cmake -S' "$work/calls" || true; }

quickstart
[[ $(configures) -eq 2 ]] || { cat "$work/calls"; echo "FAIL: a first quick start did not configure twice"; exit 1; }
grep -q "^cmake -S . -B $build .*-DVELNOR_CA_BUNDLE=$tree/.devservice/ca.pem" "$work/calls" ||
  { cat "$work/calls"; echo "FAIL: the bridge was not configured for the service's CA"; exit 1; }

quickstart
if [[ $(configures) -ne 0 ]]; then
  cat "$work/calls"
  echo "FAIL: a quick start with an up-to-date build ran CMake's configure"
  exit 1
fi
[[ $(grep -c '^cmake --build' "$work/calls") -eq 2 ]] ||
  { cat "$work/calls"; echo "FAIL: the builds did not run"; exit 1; }
echo "quickstart: configured once for each setting, not again when up to date"
