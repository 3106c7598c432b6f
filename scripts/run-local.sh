#!/usr/bin/env bash
# Installs what is missing, builds the local configuration (build/local), starts the stand-in
# planner on https://*.lumra.localhost:8443 and opens the program. The stand-in stops when the
# program ends. Arguments go to the program (for example --hidden).
#
# Without a display (no DISPLAY, no WAYLAND_DISPLAY) the program runs on a private X server and
# session bus (tests/support/desktop.py), which is only useful to see that it starts; run it on
# a desktop to use it.
set -euo pipefail

LUMRA_SCRIPT=run-local.sh
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/env.sh
source "$root/scripts/lib/env.sh"
trap lumra_cleanup EXIT
trap 'exit 130' INT TERM
cd "$root"

lumra_install_packages
# Only the program: the tests and benchmarks of this configuration are built by their own
# commands (scripts/test.sh, cmake --build --preset local).
lumra_log "building build/local/src/lumra"
lumra_configure "configure (build/local)" build/local cmake --preset local
lumra_build "build (build/local)" cmake --build --preset local --target lumra

port=8443
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  lumra_die "port $port is taken (another stand-in planner?); the local build expects it free"
fi
tmp=""
lumra_tmpdir tmp
/usr/bin/python3 tests/support/standin.py --build-dir build/local --port "$port" \
  --ready-file "$tmp/devserver.ready" >"$tmp/devserver.log" 2>&1 </dev/null &
LUMRA_PIDS+=($!)
for _ in $(seq 1 100); do
  [ -s "$tmp/devserver.ready" ] && break
  kill -0 "${LUMRA_PIDS[-1]}" 2>/dev/null || { cat "$tmp/devserver.log" >&2; lumra_die "the stand-in planner did not start"; }
  sleep 0.05
done
[ -s "$tmp/devserver.ready" ] || lumra_die "the stand-in planner did not start"
lumra_log "stand-in planner on https://api.lumra.localhost:$port and https://app.lumra.localhost:$port"

program=build/local/src/lumra
status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$program" "$@" || status=$?
else
  lumra_log "no display here (DISPLAY is not set): running the program on a private X server"
  lumra_log "and session bus, where nobody can see it; run this script on a desktop session to"
  lumra_log "use the program; stop it with Ctrl+C"
  /usr/bin/python3 tests/support/desktop.py --display --bus -- "$program" "$@" || status=$?
fi
exit "$status"
