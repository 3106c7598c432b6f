# shellcheck shell=bash
# Shared helpers of scripts/*.sh: packages, a private X display, a private session bus, the
# keyring, and cleaning up whatever was started. Source it; it defines functions only.
# Everything a helper starts is stopped by lumra_cleanup (install it with `trap lumra_cleanup EXIT`).

# The Debian packages the build, the tests, the benchmarks and the local run need.
LUMRA_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsecret-1-dev libcurl4-openssl-dev
  libssl-dev libsodium-dev libbrotli-dev nlohmann-json3-dev libsimdjson-dev libgtest-dev libx11-dev libxext-dev
  xvfb xauth xdotool x11-utils xcompmgr openbox dbus dbus-x11 gnome-keyring libglib2.0-bin
  python3 python3-dbusmock libayatana-appindicator3-1 xdg-utils desktop-file-utils
  openssl curl minisign
  # libFuzzer: clang 16 is the first Debian 12 clang whose C++ library support covers std::expected.
  clang clang-16 libclang-rt-16-dev libclang-rt-14-dev
)

LUMRA_PIDS=()      # processes to stop at exit, in the order started
LUMRA_TMPDIRS=()   # folders to remove at exit

lumra_log() { printf '%s: %s\n' "${LUMRA_SCRIPT:-lumra}" "$*" >&2; }
lumra_die() { lumra_log "$*"; exit 1; }

# Runs a command as root: directly when we are root, else through sudo.
lumra_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    lumra_die "need root or sudo to run: $*"
  fi
}

# Installs the packages of LUMRA_PACKAGES that dpkg does not list as installed; no apt at all
# when none is missing. One dpkg-query answers for all of them (it names each package it
# knows, once per architecture, and is silent about those it has never heard of).
lumra_install_packages() {
  local missing=() pkg name status
  local -A installed=()
  while read -r name status; do
    [ "${status:0:2}" = "ii" ] && installed[$name]=1
  done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${LUMRA_PACKAGES[@]}" 2>/dev/null || true)
  for pkg in "${LUMRA_PACKAGES[@]}"; do
    [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  lumra_log "installing ${missing[*]}"
  local log
  log=$(mktemp)
  if ! lumra_apt "$log" update -q || ! lumra_apt "$log" install -y -q "${missing[@]}"; then
    cat "$log" >&2
    rm -f "$log"
    lumra_die "package installation failed"
  fi
  rm -f "$log"
}

# How long lumra_apt waits for another apt or dpkg to let go of the package lock, and how
# often it tries again (seconds).
LUMRA_APT_LOCK_WAIT=${LUMRA_APT_LOCK_WAIT:-1800}
LUMRA_APT_LOCK_POLL=${LUMRA_APT_LOCK_POLL:-2}

# Runs apt-get as root with the arguments after $1, its output added to the log file $1.
# While another apt or dpkg holds the package lock it waits, saying so once, and tries again.
lumra_apt() {
  local log=$1 out said="" deadline=""
  shift
  out=$(mktemp)
  while :; do
    if lumra_as_root env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get "$@" </dev/null >"$out" 2>&1; then
      cat "$out" >>"$log"
      rm -f "$out"
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$out"; then
      cat "$out" >>"$log"
      rm -f "$out"
      return 1
    fi
    # The wait starts at the first refusal, however long that try took, and is counted in
    # microseconds: a slow try or a second that ticks over never cuts it short.
    if [ -z "$deadline" ]; then
      deadline=$(($(lumra_now_us) + $(lumra_seconds_to_us "$LUMRA_APT_LOCK_WAIT")))
    elif [ "$(lumra_now_us)" -ge "$deadline" ]; then
      cat "$out" >>"$log"
      rm -f "$out"
      return 1
    fi
    if [ -z "$said" ]; then
      local holder
      holder=$(grep -oE 'held by process [0-9]+( \([^)]*\))?' "$out" | head -n 1)
      lumra_log "waiting for another apt or dpkg to finish (the package lock is ${holder:-held})"
      said=1
    fi
    sleep "$LUMRA_APT_LOCK_POLL"
  done
}

# The wall clock in whole microseconds.
lumra_now_us() {
  local now=${EPOCHREALTIME/[.,]/}
  printf '%s' "$((10#$now))"
}

# A count of seconds ("30", "1.5") in whole microseconds.
lumra_seconds_to_us() {
  local whole=${1%%.*} frac=""
  [ "$whole" != "$1" ] && frac=${1#*.}
  frac=${frac}000000
  printf '%s' "$((10#${whole:-0} * 1000000 + 10#${frac:0:6}))"
}

# Runs a command with its output in a log file; prints the log only when the command fails.
lumra_quiet() {
  local what=$1 log
  shift
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    lumra_die "$what failed"
  fi
  rm -f "$log"
}

# Configures a build folder unless it is configured already (a configured folder reconfigures
# itself when a CMake file changes, as its build runs). $1: what to call it, $2: the folder,
# the rest: the configure command.
lumra_configure() {
  local what=$1 dir=$2
  shift 2
  [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ] && return 0
  lumra_quiet "$what" "$@"
}

# How often lumra_build says where the build is when nobody watches a terminal (seconds).
LUMRA_PROGRESS_EVERY=${LUMRA_PROGRESS_EVERY:-15}

# Runs a build (or any command that prints ninja's "[done/total]" lines, or ctest's
# "done/total Test" lines) with its whole output in a log, and shows how far it has come: on a
# terminal, one status line rewritten in place; else a line at most every
# LUMRA_PROGRESS_EVERY seconds, also while one step runs long. When the command fails its log
# is printed in full after the progress, and the script ends.
lumra_build() {
  local what=$1 log status
  shift
  log=$(mktemp)
  # Both branches read the command's own status (set -e and pipefail may be on or off).
  "$@" 2>&1 | tee "$log" | lumra_progress "$what" && status=${PIPESTATUS[0]} || status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    rm -f "$log"
    lumra_die "$what failed"
  fi
  rm -f "$log"
}

# Reads a command's output and reports its progress as lumra_build describes.
lumra_progress() {
  local what=$1 line rc at="" said=$SECONDS tty=""
  [ -t 2 ] && tty=1
  while :; do
    IFS= read -r -t 5 line
    rc=$?
    if [ "$rc" -eq 0 ]; then
      if [[ $line =~ ^\[([0-9]+/[0-9]+)\]\ (.*)$ ]] || [[ $line =~ ^\ *([0-9]+/[0-9]+)\ Test\ +(.*)$ ]]; then
        at=${BASH_REMATCH[1]}
        if [ -n "$tty" ]; then
          local shown="$what: [$at] ${BASH_REMATCH[2]}" width=${COLUMNS:-100}
          printf '\r\033[K%s' "${shown:0:width-1}" >&2
        elif [ $((SECONDS - said)) -ge "$LUMRA_PROGRESS_EVERY" ]; then
          lumra_log "$what: [$at]"
          said=$SECONDS
        fi
      fi
    elif [ "$rc" -gt 128 ]; then
      # Nothing new for a while: one step runs long.
      if [ -z "$tty" ] && [ $((SECONDS - said)) -ge "$LUMRA_PROGRESS_EVERY" ]; then
        lumra_log "$what: ${at:+[$at] }still running"
        said=$SECONDS
      fi
    else
      break
    fi
  done
  [ -n "$tty" ] && printf '\r\033[K' >&2
  return 0
}

# Makes a temporary folder, removed at exit, and stores its path in the variable named $1.
lumra_tmpdir() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/lumra.XXXXXX")
  LUMRA_TMPDIRS+=("$dir")
  printf -v "$1" '%s' "$dir"
}

# Starts Xvfb on a free display (it picks the number itself), waits until it answers and
# exports DISPLAY. $1: a folder for its files.
lumra_start_xvfb() {
  local dir=$1 n i
  : >"$dir/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 </dev/null &
  LUMRA_PIDS+=($!)
  for i in $(seq 1 200); do
    n=$(tr -dc '0-9' <"$dir/xvfb.display")
    if [ -n "$n" ] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
      export DISPLAY=":$n"
      return 0
    fi
    kill -0 "${LUMRA_PIDS[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/xvfb.log" >&2
  lumra_die "Xvfb did not start"
}

# Starts a private session bus with the current environment (set HOME first: services it
# activates inherit it) and exports DBUS_SESSION_BUS_ADDRESS.
lumra_start_session_bus() {
  local out address pid
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 </dev/null) ||
    lumra_die "dbus-daemon did not start"
  address=$(sed -n 1p <<<"$out")
  pid=$(sed -n 2p <<<"$out")
  if [ -z "$address" ] || [ -z "$pid" ]; then lumra_die "dbus-daemon gave no address"; fi
  LUMRA_PIDS+=("$pid")
  LUMRA_BUS_PID=$pid
  export DBUS_SESSION_BUS_ADDRESS="$address"
}

# Stops the services our bus started on its own (activated by tests), before the bus goes.
lumra_stop_bus_peers() {
  local name pid
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                  --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':[0-9.]*'" | tr -d "'"); do
    pid=$(lumra_bus_name_pid "$name")
    if [ -n "$pid" ] && [ "$pid" != "$LUMRA_BUS_PID" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  return 0
}

# The process id behind a name on the session bus, or nothing.
lumra_bus_name_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p' || true
}

# Starts gnome-keyring's Secret Service on the current bus with an unlocked login collection,
# so that nothing run later meets an unlock prompt.
lumra_start_keyring() {
  local pid i
  echo -n lumra | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
    lumra_die "gnome-keyring-daemon did not start"
  for i in $(seq 1 100); do
    pid=$(lumra_bus_name_pid org.freedesktop.secrets)
    if [ -n "$pid" ]; then
      LUMRA_PIDS+=("$pid")
      return 0
    fi
    sleep 0.05
  done
  lumra_die "the keyring did not claim org.freedesktop.secrets"
}

# Whether a process runs (a zombie that nobody reaps counts as ended).
lumra_alive() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Stops what the helpers started, newest first, then removes the temporary folders.
lumra_cleanup() {
  local i pid
  set +e  # a failed step must not leave the rest running
  [ -n "${LUMRA_BUS_PID:-}" ] && lumra_stop_bus_peers
  LUMRA_BUS_PID=
  for ((i = ${#LUMRA_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${LUMRA_PIDS[i]}
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 1 40); do
      lumra_alive "$pid" || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  LUMRA_PIDS=()
  for i in "${LUMRA_TMPDIRS[@]}"; do
    rm -rf "$i"
  done
  LUMRA_TMPDIRS=()
}
