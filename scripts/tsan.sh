#!/usr/bin/env bash
# Builds build/tsan (the local configuration under ThreadSanitizer) and runs the tests that
# exercise threads: the worker pool, single-flight and cloud tests, the page-call stress test
# and the long-use whole-program test, under a private Xvfb, session bus and keyring. A manual
# check, too slow for every run; run it in a private network namespace:
#
#   unshare --net bash -c 'ip link set lo up && bash scripts/tsan.sh'
#
# Races inside GTK, GLib, WebKit and the other libraries that are not instrumented are left
# out (see tests/tsan.supp). Each run's output is kept in build/tsan/tsan-logs/.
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
  webview_core_test webview_channel_stress_test

tmp=""
lumra_tmpdir tmp
lumra_start_test_desktop "$tmp"
# Races inside the libraries that are not instrumented are theirs (see tests/tsan.supp).
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp ignore_noninstrumented_modules=1 second_deadlock_stack=1 history_size=7"
# GLib 2.74's slice allocator reuses memory between threads through its own free lists, which
# the sanitizer cannot follow; plain malloc and free it can.
export G_SLICE=always-malloc

logs=build/tsan/tsan-logs
rm -rf "$logs"
mkdir -p "$logs"
status=0
# Runs one test command for at most $2 seconds (0: no limit; the program tests bound every
# wait themselves), its output in $logs/$1.log; a failure, a time-out or any report fails the
# run.
run() {
  local name=$1 limit=$2 rc=0 start reports
  shift 2
  start=$SECONDS
  if [ "$limit" -gt 0 ]; then
    timeout -k 10 "$limit" "$@" >"$logs/$name.log" 2>&1 || rc=$?
  else
    "$@" >"$logs/$name.log" 2>&1 || rc=$?
  fi
  reports=$(grep -c -E '^(WARNING|ERROR): ThreadSanitizer' "$logs/$name.log" || true)
  lumra_log "$name: exit $rc$([ "$rc" -eq 124 ] && echo ' (timed out)'), $reports reports, $((SECONDS - start)) s"
  if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ]; then status=1; fi
}

run web_unit 300 build/tsan/tests/unit/web/web_unit_test
run state_unit 300 build/tsan/tests/unit/state/state_unit_test
run cloud_unit 300 build/tsan/tests/unit/cloud/lumra_cloud_unit_tests
run cloud_integration 600 build/tsan/tests/integration/cloud/lumra_cloud_integration_tests
run webview_core 600 build/tsan/tests/webview/core/webview_core_test
# JavaScriptCore stops the main thread for its collector with a signal; under GCC 12's
# ThreadSanitizer that hand-shake can hang (the thread is left with every signal blocked), so
# the stress test is bounded in time and a hung program fails its test's next wait.
run channel_stress 600 build/tsan/tests/webview/core/webview_channel_stress_test
run long_use 0 /usr/bin/python3 tests/program/run.py --binary build/tsan/src/lumra \
  --build-dir build/tsan test_long_use
exit "$status"
