# shellcheck shell=bash
# Shared helpers of scripts/*.sh: packages, builds, a private desktop (X display, session bus,
# keyring), and cleaning up whatever was started. Source it; it defines functions only.
# Everything a helper starts is stopped by lumra_cleanup (install it with `trap lumra_cleanup EXIT`).

# The Debian packages the build, the tests, the benchmarks and the local run need.
LUMRA_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsecret-1-dev libcurl4-openssl-dev
  libssl-dev libsodium-dev libbrotli-dev nlohmann-json3-dev libsimdjson-dev libgtest-dev libx11-dev libxext-dev
  xvfb xauth xdotool x11-utils xcompmgr openbox dbus dbus-x11 gnome-keyring libglib2.0-bin
  python3 python3-dbusmock libayatana-appindicator3-1 xdg-utils desktop-file-utils
  openssl curl minisign
  # The tree's format (.clang-format), checked by a unit test.
  clang-format-14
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

# The root of the source tree.
LUMRA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Starts a private desktop in the background (tests/support/desktop.py, which says what each
# option starts), waits until it answers and exports the variables that lead to it (DISPLAY,
# DBUS_SESSION_BUS_ADDRESS). $1: a folder for its files; the rest: desktop.py's options. Set
# HOME first: services the bus activates inherit it. lumra_cleanup ends it, and it ends by
# itself with this shell.
lumra_start_desktop() {
  local dir=$1 line fd ready=""
  shift
  mkfifo "$dir/desktop.out"
  /usr/bin/python3 "$LUMRA_ROOT/tests/support/desktop.py" --logs "$dir" "$@" \
    >"$dir/desktop.out" 2>"$dir/desktop.log" </dev/null &
  LUMRA_PIDS+=($!)
  exec {fd}<"$dir/desktop.out"
  while IFS= read -r -u "$fd" line; do
    if [ -z "$line" ]; then
      ready=1
      break
    fi
    export "${line?}"
  done
  exec {fd}<&-
  if [ -z "$ready" ]; then
    cat "$dir/desktop.log" >&2
    lumra_die "the private desktop did not start"
  fi
}

# The test environment: a fresh HOME and XDG_RUNTIME_DIR in the folder $1, no other XDG
# folders, and a private desktop (an X server, a session bus and an unlocked keyring) there.
# Tests that need a different bus or keyring start their own.
lumra_start_test_desktop() {
  local dir=$1
  mkdir -m 700 "$dir/home" "$dir/runtime"
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" LANG=C.UTF-8
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME WAYLAND_DISPLAY || true
  # Keep the accessibility bus and dconf out of the private bus.
  export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  lumra_start_desktop "$dir" --display --bus --keyring
}

# Whether a process runs (a zombie that nobody reaps counts as ended).
lumra_alive() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Stops what the helpers started, newest first, then removes the temporary folders.
lumra_cleanup() {
  local i pid
  set +e  # a failed step must not leave the rest running
  for ((i = ${#LUMRA_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${LUMRA_PIDS[i]}
    kill "$pid" 2>/dev/null || continue
    # A private desktop ends its parts first.
    for _ in $(seq 1 200); do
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
