#!/usr/bin/env bash
# A private pcscd with the vsmartcard vpcd reader and velnor-vcard as the tag,
# for CI, the quick start and trials by hand. Runs as root or, through a user
# namespace of its own, as an ordinary user.
#
#   rig.sh start DIR [--no-reader]   namespaces + pcscd; prints the export line
#   rig.sh card DIR --uid 04A22B1C [--sw 6300] [--short] [--delay-ms N]
#   rig.sh remove-card DIR
#   rig.sh restart DIR [--no-reader] a reader attach/detach for pcscd
#   rig.sh stop DIR
#   (each also takes --bin-dir BUILD_DIR/tests/rig, where velnor-vcard is)
#
# pcscd's socket is fixed under /run/pcscd, so pcscd runs in its own mount
# namespace with DIR bound over /run/pcscd (the socket is DIR/pcscd.comm), and
# in its own network namespace, where vpcd's port listens on nothing outside.
# Without root, the namespaces are owned by a user namespace in which the
# user is mapped to root; entering them joins that user namespace too.
# DIR keeps: pid (namespace holder), pcscd_pid, vcard_pid, vpcd_port, logs.
# pcscd polls its readers about every 400 ms: after start, card or restart,
# clients wait for the reader or card they expect rather than sleeping.
# velnor-vcard is taken from --bin-dir DIR (any subcommand), else
# $VELNOR_VCARD, else PATH, else the newest build under the project's build/.
set -euo pipefail

PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)

die() {
  echo "rig.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# True while PID runs and is not a zombie (orphans may wait for a reaper).
running() {
  local state
  [[ -n $1 && -r /proc/$1/stat ]] || return 1
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [[ -n $state && $state != Z ]]
}

# True while PID runs one of the programs COMMS names (an extended regex;
# nsenter or sh before their exec), so a recycled PID is never taken for ours.
alive() {
  running "$1" || return 1
  [[ $(cat "/proc/$1/comm" 2>/dev/null) =~ ^($2)$ ]]
}

pid_of() { cat "$dir/$1" 2>/dev/null || true; }

# Root owns the namespaces directly; anyone else owns them through a user
# namespace, which entering them must join as well.
user_ns=() enter_user=()
if [[ $(id -u) -ne 0 ]]; then user_ns=(--user --map-root-user) enter_user=(--user --preserve-credentials); fi

# SIGTERM, a wait of up to 5 s, then SIGKILL; only the PID recorded in FILE.
end_process() {
  local file=$1 comm=$2 pid i
  pid=$(pid_of "$file")
  if alive "$pid" "$comm"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 250; i++)); do
      alive "$pid" "$comm" || break
      sleep 0.02
    done
    if alive "$pid" "$comm"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$dir/$file"
}

# Polls CONDITION (a command) every 20 ms for up to SECONDS.
wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 50; i++)); do
    if "$@"; then return 0; fi
    sleep 0.02
  done
  return 1
}

holder_pid() {
  local pid
  pid=$(pid_of pid)
  alive "$pid" "sleep" || die "no rig running in $dir (start it first)"
  echo "$pid"
}

vpcd_driver() {
  local driver
  driver=$(dpkg -L vsmartcard-vpcd 2>/dev/null | grep '/libifdvpcd\.so$' | head -n1 || true)
  [[ -n $driver ]] || driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
  [[ -e $driver ]] || die "vsmartcard-vpcd's driver is not installed (scripts/install-deps.sh)"
  echo "$driver"
}

find_vcard() {
  local found
  if [[ -n ${VELNOR_VCARD:-} ]]; then
    [[ -x $VELNOR_VCARD ]] || die "VELNOR_VCARD is not an executable: $VELNOR_VCARD"
    echo "$VELNOR_VCARD"
    return
  fi
  if found=$(command -v velnor-vcard); then
    echo "$found"
    return
  fi
  # shellcheck disable=SC2012 # build directories have plain names
  found=$(ls -t "$project"/build/*/tests/rig/velnor-vcard 2>/dev/null | head -n1 || true)
  [[ -n $found ]] || die "velnor-vcard not found: build it (ninja velnor-vcard) or set VELNOR_VCARD"
  echo "$found"
}

pcscd_ready() { [[ -S $dir/pcscd.comm ]] || ! running "$(pid_of pcscd_pid)"; }
holder_ready() { { [[ -e $dir/ns_ready ]] && alive "$(pid_of pid)" "sleep"; } || ! running "$(pid_of pid)"; }
vcard_started() { alive "$1" "velnor-vcard" || ! running "$1"; }

start_pcscd() {
  local config=$dir/readers mode=with holder
  case ${1:-} in
    "") ;;
    --no-reader) config=$dir/no-readers mode=without ;;
    *) usage ;;
  esac
  holder=$(holder_pid)
  # Left by a pcscd killed hard; a new one refuses to start over them.
  rm -f "$dir/pcscd.comm" "$dir/pcscd.pid"
  echo "$mode" >"$dir/reader"
  nsenter --target "$holder" "${enter_user[@]}" --mount --net -- pcscd -f --config "$config" \
    >>"$dir/pcscd.log" 2>&1 </dev/null &
  echo $! >"$dir/pcscd_pid"
  wait_for 10 pcscd_ready || true
  if ! alive "$(pid_of pcscd_pid)" "pcscd" || [[ ! -S $dir/pcscd.comm ]]; then
    die "pcscd did not come up; see $dir/pcscd.log"
  fi
}

cmd_start() {
  local port driver
  if ((${#user_ns[@]})) && ! unshare "${user_ns[@]}" --mount --net true 2>/dev/null; then
    die "cannot make user, mount and network namespaces here (run as root, or allow" \
      "unprivileged user namespaces: sysctl kernel.unprivileged_userns_clone=1)"
  fi
  command -v pcscd >/dev/null || die "pcscd is not installed (scripts/install-deps.sh)"
  if alive "$(pid_of pid)" "sleep|sh|unshare"; then die "a rig already runs in $dir"; fi
  driver=$(vpcd_driver)
  mkdir -p "$dir/readers" "$dir/no-readers"
  chmod 700 "$dir"
  # Every rig has its own network namespace, so any port is free in it.
  port=$((20000 + 2 * (RANDOM % 20000)))
  echo "$port" >"$dir/vpcd_port"
  cat >"$dir/readers/vpcd" <<EOF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:$port
LIBPATH      $driver
CHANNELID    $port
EOF
  rm -f "$dir/ns_ready"
  # The directory is passed as $1, never pasted into the script.
  # shellcheck disable=SC2016
  unshare "${user_ns[@]}" --mount --net --propagation private -- sh -c '
    ip link set lo up && mount -t tmpfs -o mode=0755 velnor-rig /run && mkdir /run/pcscd &&
    mount --bind "$1" /run/pcscd && : > /run/pcscd/ns_ready && exec sleep infinity' \
    velnor-rig "$dir" >>"$dir/holder.log" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  wait_for 10 holder_ready || true
  alive "$(pid_of pid)" "sleep" || die "the namespaces did not come up; see $dir/holder.log"
  start_pcscd "$@"
  printf 'export PCSCLITE_CSOCK_NAME=%q\n' "$dir/pcscd.comm"
}

vcard_connected() {
  grep -q . <<<"$(nsenter --target "$1" "${enter_user[@]}" --net -- ss -Htn state established "( dport = :$2 )")"
}

cmd_card() {
  local holder port vcard pid
  holder=$(holder_pid)
  port=$(pid_of vpcd_port)
  vcard=$(find_vcard)
  "$vcard" --check --port "$port" "$@" || die "bad card options"
  end_process vcard_pid "velnor-vcard|nsenter"
  nsenter --target "$holder" "${enter_user[@]}" --net -- "$vcard" --port "$port" "$@" \
    >>"$dir/vcard.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/vcard_pid"
  # With a reader, vpcd takes the connection at once; pcscd notices the card
  # at its next poll (about 400 ms), so clients still wait for the card.
  if [[ $(pid_of reader) == with ]]; then
    wait_for 10 vcard_connected "$holder" "$port" || true
  fi
  wait_for 5 vcard_started "$pid" || true
  alive "$pid" "velnor-vcard" || die "velnor-vcard ended; see $dir/vcard.log"
}

cmd_remove_card() { end_process vcard_pid "velnor-vcard|nsenter"; }

cmd_restart() {
  holder_pid >/dev/null
  end_process pcscd_pid "pcscd|nsenter"
  start_pcscd "$@"
}

cmd_stop() {
  end_process vcard_pid "velnor-vcard|nsenter"
  end_process pcscd_pid "pcscd|nsenter"
  end_process pid "sleep|sh|unshare"
  rm -f "$dir/ns_ready" "$dir/pcscd.comm" "$dir/pcscd.pid" "$dir/reader"
}

(($# >= 2)) || usage
command=$1
dir=$2
shift 2
# --bin-dir (any subcommand) names the build directory holding velnor-vcard.
args=()
while (($#)); do
  if [[ $1 == --bin-dir ]]; then
    (($# >= 2)) || usage
    VELNOR_VCARD=$2/velnor-vcard
    shift 2
  else
    args+=("$1")
    shift
  fi
done
set -- "${args[@]}"
[[ $command != start ]] || mkdir -p "$dir"
[[ -d $dir ]] || die "no such directory: $dir"
dir=$(cd "$dir" && pwd)
# The socket path must fit a Unix socket address.
((${#dir} + 11 < 108)) || die "DIR is too long for a socket path: $dir"

case $command in
  start) cmd_start "$@" ;;
  card) cmd_card "$@" ;;
  remove-card) cmd_remove_card ;;
  restart) cmd_restart "$@" ;;
  stop) cmd_stop ;;
  *) usage ;;
esac
