#!/usr/bin/env bash
# The benchmarks: builds the release program against a local development
# service (build/bench) and the drivers, a sanitizer build of the soak driver
# (build/bench-asan), starts the development service, the reader rig and a
# display with a tray, runs every scenario and writes bench/results/results.md
# and results.json. Needs root (the rig's namespaces); packages from
# scripts/install-deps.sh (valgrind, Xvfb, trayer among them).
#
#   bash bench/run.sh
#   BENCH_QUICK=1 bash bench/run.sh           shortened runs, to try the bench
#   BENCH_ONLY="cycles memory" bash bench/run.sh
#        scenarios: cycles startup cpu latency read memory soak leaks shutdown idle
#   BENCH_IDLE_SECONDS=S                      each idle run mode's window (120 s)
#   BENCH_BASELINE=PROGRAM                    an earlier build of velnor-bridge for
#                                             the idle and shutdown scenarios' before rows
#   BENCH_BASELINE_LABEL=TEXT                 what to call it (default: baseline)
#   BENCH_PORT=28443                          the service port compiled in
#   BENCH_KEEP=1                              keep the raw results (printed)
# Full runs write bench/results/; shortened or partial ones build/bench/results/.
# A partial run (BENCH_ONLY, not shortened) also puts its rows into the
# recorded bench/results/results.md in place of the ones it measured again.
# The idle scenario has a table of its own, bench/results/idle.md (and
# idle.json), written by any run that is not shortened.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

port=${BENCH_PORT:-28443}
quick=${BENCH_QUICK:-0}
only=" ${BENCH_ONLY:-cycles startup cpu latency read memory soak leaks shutdown idle} "
build=$root/build/bench
asan_build=$root/build/bench-asan
windows_build=$root/build/bench-windows
pki=$build/bench-pki
# A shortened or partial run does not replace the recorded full results.
if ((quick)) || [[ -n ${BENCH_ONLY:-} ]]; then results=$build/results; else results=$root/bench/results; fi
if ((quick)); then idle_results=$build/results; else idle_results=$root/bench/results; fi

die() {
  echo "bench: $*" >&2
  exit 1
}
step() { echo "==== $*"; }
wanted() { [[ $only == *" $1 "* ]]; }

[[ $(id -u) -eq 0 ]] || die "needs root: the reader rig runs pcscd in its own namespaces"
command -v valgrind >/dev/null || die "valgrind is missing (scripts/install-deps.sh)"
[[ -f /usr/include/valgrind/callgrind.h ]] || die "valgrind/callgrind.h is missing (package valgrind)"
command -v Xvfb >/dev/null || die "Xvfb is missing (scripts/install-deps.sh)"
command -v trayer >/dev/null || die "trayer is missing (scripts/install-deps.sh)"

if ((quick)); then
  cycle_runs=1 startup_runs=5 cpu_runs=1 cpu_seconds=20 scans=10 read_trials=8 memory_runs=1
  shutdown_runs=2
  soak_cycles=1000 soak_scans=200 idle_seconds=30 pcscd_seconds=20
else
  cycle_runs=3 startup_runs=20 cpu_runs=3 cpu_seconds=60 scans=40 read_trials=30 memory_runs=3
  shutdown_runs=15
  soak_cycles=10000 soak_scans=2000 idle_seconds=${BENCH_IDLE_SECONDS:-120} pcscd_seconds=60
fi

work=$(mktemp -d /tmp/velnor-bench-XXXXXX)
chmod 700 "$work"
raw=$work/raw
mkdir -p "$raw" "$results" "$idle_results"
service_pid=""

stop_service() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}

cleanup() {
  stop_service
  if [[ -f $work/rig/pid ]]; then bash tests/rig/rig.sh stop "$work/rig" >/dev/null 2>&1 || true; fi
  bash scripts/stop-pids.sh "$work/display.pids"
  # The prefix's own server, which this run started.
  if [[ -n ${WINEPREFIX:-} ]]; then "$root/scripts/wine10/bin/wineserver" -k 2>/dev/null || true; fi
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then
    echo "raw results kept in $work/raw"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# ---- Builds (before any timing, so that compiling does not disturb it) ----
step "Release build in build/bench"
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DVELNOR_SERVER=https://localhost:$port")
cmake -S bench -B "$build" "${configure[@]}" >"$work/configure.log" || die "configure failed: $work/configure.log"
ninja -C "$build" -j2 velnor-devservice >"$work/build.log" || die "build failed: $work/build.log"
# The program is built against the bench service's CA, so the PKI comes first.
"$build/velnor/devservice/velnor-devservice" --state-dir "$pki" --init-only >/dev/null
gui=ON gui_why=""
cmake "$build" -DVELNOR_CA_BUNDLE="$pki/ca.pem" -DVELNOR_BUILD_GUI=ON >>"$work/configure.log"
if ! ninja -C "$build" -j2 >>"$work/build.log" 2>&1; then
  # The tray and the panel are optional parts; the rest is measured without them.
  gui=OFF
  gui_why="the tray and panel did not build: $(grep -m1 -E 'error' "$work/build.log" || echo 'see the build log')"
  echo "bench: $gui_why; building without them" >&2
  cmake "$build" -DVELNOR_BUILD_GUI=OFF >>"$work/configure.log"
  ninja -C "$build" -j2 >>"$work/build.log" 2>&1 || die "build failed: $work/build.log"
fi
program=$build/velnor/src/app/velnor-bridge
bench_bridge=$build/velnor-bench-bridge
bench_program=$build/velnor-bench-program
bench_read=$build/velnor-bench-read
vcard_dir=$build/velnor/tests/rig

# The Windows program for the idle scenario's Wine row: cross-built for the
# bench's service, run by Wine 10 from the chroot the Windows tests use, in
# a prefix of this run (made here, before any timing).
wine_args=()
if wanted idle; then
  step "Windows build in build/bench-windows, Wine 10 prefix"
  if ! wine_root=$(bash scripts/wine10-chroot.sh 2>>"$work/wine.log"); then
    wine_args=(--wine-why "no Wine 10 chroot: $(tail -n1 "$work/wine.log")")
  elif ! {
    cmake -S . -B "$windows_build" -G Ninja --toolchain "$root/cmake/toolchain-mingw64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DVELNOR_BUILD_GUI=OFF -DVELNOR_BUILD_TESTS=OFF \
      -DVELNOR_BUILD_DEVSERVICE=OFF "-DVELNOR_SERVER=https://localhost:$port" \
      -DVELNOR_CA_BUNDLE="$pki/ca.pem" && ninja -C "$windows_build" -j2 velnor-bridge
  } >>"$work/wine.log" 2>&1; then
    wine_args=(--wine-why "the Windows program did not build: $(grep -m1 error "$work/wine.log")")
  else
    export VELNOR_WINE10_ROOT=$wine_root WINEPREFIX=$work/wine-prefix WINEDEBUG=-all
    wine_tools=$root/scripts/wine10/bin
    mkdir -p "$WINEPREFIX"
    "$wine_tools/wineserver" -p
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine_tools/wineboot" -i >>"$work/wine.log" 2>&1
    wine_args=(--wine "$wine_tools/wine" --wine-prefix "$WINEPREFIX"
      --wine-program "$windows_build/src/app/velnor-bridge.exe")
  fi
fi

if wanted leaks; then
  step "AddressSanitizer build of the soak driver in build/bench-asan"
  cmake -S bench -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELNOR_BUILD_GUI=OFF \
    -DVELNOR_BENCH_ONLY_SOAK=ON "-DCMAKE_CXX_FLAGS=-fsanitize=address -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address >>"$work/configure.log"
  ninja -C "$asan_build" -j2 velnor-bench-bridge >>"$work/build.log" 2>&1 ||
    die "sanitizer build failed: $work/build.log"
fi

# ---- The reader rig: a private pcscd with the virtual reader and a card ----
step "Reader rig"
eval "$(bash tests/rig/rig.sh start "$work/rig" --bin-dir "$vcard_dir")"
export PCSCLITE_CSOCK_NAME
bash tests/rig/rig.sh card "$work/rig" --uid 04A22B1C --bin-dir "$vcard_dir"

start_service() {
  "$build/velnor/devservice/velnor-devservice" --state-dir "$pki" --port "$port" \
    >"$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^Listening' "$work/service.log" && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.05
  done
  die "the development service did not start: $(cat "$work/service.log")"
}

# The bridge makes only its state directory, inside a home that exists.
mkdir -p "$work/driver-home"
service=(--server "https://localhost:$port" --service-ca "$pki/ca.pem" --home "$work/driver-home")

# ---- The drivers of single passes, against the service in its own process ----
# One service for all of them: the drivers register once and keep the token.
if wanted cycles || wanted soak || wanted leaks; then start_service; fi

# ---- 1. Instructions per idle poll cycle (callgrind) ----
if wanted cycles; then
  step "1. Instructions per idle poll cycle"
  cat /etc/ssl/certs/ca-certificates.crt "$pki/ca.pem" >"$work/system-plus-dev-ca.pem"
  for store in model file devca; do
    wrap=()
    case $store in
      model) trust=(--trust "$work/system-plus-dev-ca.pem") ;;
      devca) trust=(--trust "$pki/ca.pem") ;;
      file)
        trust=(--trust system)
        # libcurl's default CA file, with the development CA appended, seen
        # only by this process.
        # shellcheck disable=SC2016 # expanded by the inner shell
        wrap=(unshare --mount --propagation private -- sh -c
          'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"'
          "$work/system-plus-dev-ca.pem")
        ;;
    esac
    for run in $(seq 1 "$cycle_runs"); do
      out=$raw/cycles-$store-$run
      "${wrap[@]}" valgrind --tool=callgrind --instr-atstart=no \
        --callgrind-out-file="$out.callgrind.%p" \
        "$bench_bridge" cycles "${service[@]}" "${trust[@]}" --cycles 60 --warmup 5 \
        --out "$out.json" 2>"$out.log" || die "callgrind run failed: $(grep -v "^==" "$out.log" | tail -5)"
    done
  done
fi

# ---- 7. Soak, release and sanitizer builds ----
leak_exit=""
if wanted soak || wanted leaks; then
  soak=("${service[@]}" --trust "$pki/ca.pem" --cycles "$soak_cycles" --scans "$soak_scans")
  if wanted soak; then
    step "7. Soak: $soak_cycles cycles, $soak_scans scans"
    "$bench_bridge" soak "${soak[@]}" --out "$raw/soak.json" 2>"$raw/soak.log" ||
      die "soak failed: $(tail -5 "$raw/soak.log")"
  fi
  if wanted leaks; then
    step "7. Soak under AddressSanitizer with leak detection"
    set +e
    ASAN_OPTIONS=detect_leaks=1 "$asan_build/velnor-bench-bridge" soak "${soak[@]}" \
      --out "$raw/soak-asan.json" 2>"$raw/soak-asan.log"
    leak_exit=$?
    set -e
  fi
fi
stop_service

# ---- The real program, against a development service inside the driver ----
program_args=(--program "$program" --pki "$pki" --port "$port" --work "$work")
if wanted startup; then
  step "6. Start-up, $startup_runs runs"
  "$bench_program" startup "${program_args[@]}" --runs "$startup_runs" --out "$raw/startup.json"
fi
if wanted cpu; then
  step "2. CPU while idle, $cpu_runs x $cpu_seconds s"
  "$bench_program" cpu "${program_args[@]}" --runs "$cpu_runs" --seconds "$cpu_seconds" \
    --out "$raw/cpu.json"
fi
if wanted latency; then
  step "3. Scan latency, $scans scans"
  "$bench_program" latency "${program_args[@]}" --scans "$scans" --out "$raw/latency.json"
fi
if wanted shutdown; then
  step "9. SIGTERM to exit, $shutdown_runs runs per case"
  baseline=()
  if [[ -n ${BENCH_BASELINE:-} ]]; then
    baseline=(--baseline-program "$BENCH_BASELINE" --baseline-label "${BENCH_BASELINE_LABEL:-baseline}")
  fi
  python3 bench/bench_shutdown.py shutdown --program "$program" "${baseline[@]}" \
    --devservice "$build/velnor/devservice/velnor-devservice" --state-dir "$pki" --port "$port" \
    --runs "$shutdown_runs" --out "$raw/shutdown.json"
fi
if wanted memory; then
  step "5. Resident memory"
  tray=(--tray no --tray-why "the tray and panel are not built: $gui_why")
  if [[ $gui == ON ]]; then
    # A display of our own with a tray host, whatever DISPLAY says.
    eval "$(env -u DISPLAY bash scripts/start-display.sh "$work/display.pids")"
    export DISPLAY
    tray=(--tray yes)
  fi
  "$bench_program" memory "${program_args[@]}" --runs "$memory_runs" "${tray[@]}" \
    --out "$raw/memory.json"
fi

# ---- 8. Idle cost per run mode, beside the Python yardstick ----
if wanted idle; then
  step "8. Idle cost per run mode, $idle_seconds s each, beside the Python yardstick"
  /usr/bin/python3 -c 'import requests, smartcard' 2>/dev/null ||
    die "python3-requests or python3-pyscard is missing (scripts/install-deps.sh)"
  baseline=()
  if [[ -n ${BENCH_BASELINE:-} ]]; then
    baseline=(--baseline-program "$BENCH_BASELINE" --baseline-label "${BENCH_BASELINE_LABEL:-baseline}")
  fi
  start_service
  python3 bench/idle.py --program "$program" "${baseline[@]}" "${wine_args[@]}" \
    --server "https://localhost:$port" \
    --ca "$pki/ca.pem" --pcscd-pid "$(cat "$work/rig/pcscd_pid")" --seconds "$idle_seconds" \
    --pcscd-seconds "$pcscd_seconds" --work "$work" --out "$raw/idle.json" ||
    die "the idle scenario failed"
  stop_service
fi

# ---- 4. Panel read latency, on a rig of its own ----
if wanted read; then
  step "4. Panel read latency, $read_trials trials"
  "$bench_read" --trials "$read_trials" --out "$raw/read.json"
fi

# ---- Report ----
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ -n $(git status --porcelain -- src cmake CMakeLists.txt 2>/dev/null) ]]; then commit+=" + local changes"; fi
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
python3 - "$work/meta.json" "$commit" "$(nproc) x ${cpu_model:-unknown CPU}" "$quick" "$gui_why" <<'EOF'
import datetime, json, sys
path, commit, machine, quick, gui_why = sys.argv[1:]
notes = [gui_why] if gui_why else []
json.dump({"date": datetime.date.today().isoformat(), "commit": commit, "machine": machine,
           "quick": quick == "1", "notes": notes}, open(path, "w"))
EOF
leak_args=()
[[ -n $leak_exit ]] && leak_args=(--leak-exit "$leak_exit")
python3 bench/report.py --raw "$raw" --meta "$work/meta.json" "${leak_args[@]}" \
  --markdown "$results/results.md" --json "$results/results.json"
cat "$results/results.md"
echo
echo "bench: the table is in $results/results.md (raw figures: $results/results.json)"
# A partial full-length run brings its rows into the recorded table.
if ! ((quick)) && [[ -n ${BENCH_ONLY:-} ]] && [[ -f $root/bench/results/results.json ]]; then
  python3 bench/report.py --raw "$raw" --meta "$work/meta.json" "${leak_args[@]}" \
    --update "$root/bench/results/results.json" --only "$BENCH_ONLY" \
    --markdown "$root/bench/results/results.md" --json "$root/bench/results/results.json"
  echo "bench: its rows are now in $root/bench/results/results.md"
fi
if [[ -f $raw/idle.json ]]; then
  python3 bench/report.py idle --raw-file "$raw/idle.json" --meta "$work/meta.json" \
    --markdown "$idle_results/idle.md" --json "$idle_results/idle.json"
  cat "$idle_results/idle.md"
  echo "bench: the idle table is in $idle_results/idle.md"
fi
