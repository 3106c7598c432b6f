#!/usr/bin/env bash
# Builds build/tsan (the local configuration under ThreadSanitizer) and runs the tests that
# exercise threads: the worker pool, single-flight and cloud tests, the page-call stress test
# and the long-use whole-program test, under a private Xvfb, session bus and keyring. A manual
# check, too slow for every run; run it in a private network namespace:
#
#   unshare --net bash -c 'ip link set lo up && bash scripts/tsan.sh'
#
# Reports whose stacks lie entirely in GTK, GLib, WebKit or libcurl (not instrumented) are
# silenced by tests/tsan.supp. Each run's output is kept in build/tsan/tsan-logs/.
set -euo pipefail

LUMRA_SCRIPT=tsan.sh
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/env.sh
source "$root/scripts/lib/env.sh"
trap lumra_cleanup EXIT
trap 'exit 130' INT TERM
cd "$root"

lumra_install_packages
lumra_log "building build/tsan"
lumra_quiet "configure (build/tsan)" cmake --preset tsan
lumra_quiet "build (build/tsan)" cmake --build --preset tsan -j "$(nproc)" --target lumra \
  web_unit_test state_unit_test lumra_cloud_unit_tests lumra_cloud_integration_tests \
  webview_channel_stress_test

tmp=""
lumra_tmpdir tmp
mkdir -m 700 "$tmp/home" "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" LANG=C.UTF-8
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME WAYLAND_DISPLAY || true
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
lumra_start_xvfb "$tmp"
lumra_start_session_bus
lumra_start_keyring
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp second_deadlock_stack=1 history_size=7"
# GLib 2.74's slice allocator reuses memory between threads through its own free lists, which
# the sanitizer cannot follow; plain malloc and free it can.
export G_SLICE=always-malloc

logs=build/tsan/tsan-logs
rm -rf "$logs"
mkdir -p "$logs"
status=0
# Runs one test command, its output in $logs/$1.log; a failure or any report fails the run.
run() {
  local name=$1 rc=0 start reports
  shift
  start=$SECONDS
  "$@" >"$logs/$name.log" 2>&1 || rc=$?
  reports=$(grep -c -E '^(WARNING|ERROR): ThreadSanitizer' "$logs/$name.log" || true)
  lumra_log "$name: exit $rc, $reports reports, $((SECONDS - start)) s"
  if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ]; then status=1; fi
}

run web_unit build/tsan/tests/unit/web/web_unit_test
run state_unit build/tsan/tests/unit/state/state_unit_test
run cloud_unit build/tsan/tests/unit/cloud/lumra_cloud_unit_tests
run cloud_integration build/tsan/tests/integration/cloud/lumra_cloud_integration_tests
run channel_stress build/tsan/tests/webview/core/webview_channel_stress_test
run long_use /usr/bin/python3 tests/program/run.py --binary build/tsan/src/lumra \
  --build-dir build/tsan test_long_use
exit "$status"
