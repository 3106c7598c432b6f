#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (local configuration under ASan and
# UBSan) and runs every test: unit, integration, webview and whole-program tests under a private
# Xvfb and a private session bus, then the tests labelled `optimised` against the optimised
# build (build/local, the program alone), then a short run of every fuzzer.
#
#   bash scripts/test.sh            everything
#   LUMRA_SKIP_FUZZ=1 bash scripts/test.sh    without the fuzz smoke run
#   bash scripts/test.sh -R name    extra arguments go to ctest on build/ci (the optimised and
#                                   fuzz runs are then skipped)
set -euo pipefail

LUMRA_SCRIPT=test.sh
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/env.sh
source "$root/scripts/lib/env.sh"
trap lumra_cleanup EXIT
trap 'exit 130' INT TERM
cd "$root"

jobs=$(nproc)
ctest_args=("$@")

lumra_install_packages

# Leak reports while listing tests at build time are not test results.
lumra_log "building build/ci"
ASAN_OPTIONS=detect_leaks=0 lumra_quiet "configure (build/ci)" cmake --preset ci
ASAN_OPTIONS=detect_leaks=0 lumra_build "build (build/ci)" cmake --build --preset ci -j "$jobs"

# The test environment: a fresh home, a private display and a private session bus with an
# unlocked keyring.
tmp=""
lumra_tmpdir tmp
lumra_start_test_desktop "$tmp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

passed=0
failed=0
skipped=0
# Runs ctest in build dir $1 with the remaining arguments, prints the failures and the summary,
# and adds up the counts. A test that did not run counts as failed unless it said that it
# cannot run on this machine (tests/CMakeLists.txt).
run_ctest() {
  local dir=$1 log="$tmp/ctest.log" junit="$tmp/ctest-junit.xml" rc=0 summary
  shift
  rm -f "$junit"
  # The results file keeps whole outputs, so that a skip inside a passing one is seen.
  ctest --test-dir "$dir" --output-on-failure --output-junit "$junit" --test-output-size-passed 1048576 \
    -j "$jobs" "$@" 2>&1 | tee "$log" | lumra_progress "tests ($dir)" &&
    rc=${PIPESTATUS[0]} || rc=${PIPESTATUS[0]}
  # Passing tests' progress lines are noise; everything else (failures, summary) is kept.
  grep -v -E '^(Internal ctest changing into directory|Test project )|^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$)' "$log" |
    cat -s || true
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)
  if [ -n "$summary" ]; then
    local counts
    read -r -a counts <<<"$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' <<<"$summary")"
    failed=$((failed + counts[0]))
    passed=$((passed + counts[1] - counts[0]))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  if [ -f "$junit" ]; then
    local not_run
    read -r -a not_run <<<"$(lumra_not_run "$junit")"
    # ctest counts a skipped test as passed and leaves a disabled one out.
    passed=$((passed - not_run[0] - not_run[1]))
    skipped=$((skipped + not_run[0]))
    if [ "${not_run[1]}" -gt 0 ] || [ "${not_run[2]}" -gt 0 ]; then
      failed=$((failed + not_run[1] + not_run[2]))
      rc=1
    fi
  elif [ -n "$summary" ]; then
    echo "test.sh: ctest wrote no results file; its skips can't be told apart" >&2
    failed=$((failed + 1))
    rc=1
  fi
  return "$rc"
}

# Reads a ctest JUnit file: prints each test that did not run, or that GoogleTest skipped, and
# why, then one line with the counts of the skips that said they cannot run on this machine,
# of the other skips, and of the disabled tests.
lumra_not_run() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET

MARK = "cannot run on this machine: "
declared = other = disabled = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status, name = case.get("status"), case.get("name")
    out = case.findtext("system-out") or ""
    if status == "run" and any(line.startswith("[  SKIPPED ]") for line in out.splitlines()):
        # GoogleTest skipped it, and ctest took that for a pass.
        other += 1
        print(f"test.sh: {name} was skipped without saying it cannot run on this machine:"
              " counted as failed", file=sys.stderr)
    elif status == "disabled":
        disabled += 1
        print(f"test.sh: {name} is disabled: counted as failed", file=sys.stderr)
    elif status == "notrun":
        reasons = [line for line in out.splitlines() if line.startswith(MARK)]
        if reasons:
            declared += 1
            print(f"test.sh: {name} skipped: {reasons[0][len(MARK):]}", file=sys.stderr)
        else:
            other += 1
            skip = case.find("skipped")
            why = skip.get("message") if skip is not None else "no reason"
            print(f"test.sh: {name} did not run ({why}) without saying it cannot run on this"
                  " machine: counted as failed", file=sys.stderr)
print(declared, other, disabled)
PY
}

status=0
if [ ${#ctest_args[@]} -gt 0 ]; then
  ASAN_OPTIONS=detect_leaks=0 run_ctest build/ci --timeout 600 "${ctest_args[@]}" || status=1
else
  # Unit tests keep leak detection; GTK, WebKit and the whole program leave long-lived
  # allocations that LeakSanitizer reports at exit, so the rest runs without it.
  ASAN_OPTIONS=detect_leaks=1 run_ctest build/ci --timeout 600 -L unit || status=1
  ASAN_OPTIONS=detect_leaks=0 run_ctest build/ci --timeout 600 -LE unit || status=1
fi

# The tests labelled `optimised` once more against the optimised build, which allocates
# through glibc as the product does: the sanitizers' allocators hide how it keeps memory.
# Only the program is built there.
if [ ${#ctest_args[@]} -eq 0 ]; then
  lumra_log "building build/local"
  lumra_quiet "configure (build/local)" cmake --preset local
  lumra_quiet "build (build/local)" cmake --build --preset local -j "$jobs" --target lumra
  run_ctest build/local --timeout 600 -L optimised || status=1
fi

# A short run of every fuzzer, in a clang build of its own, when there are fuzz targets.
if [ ${#ctest_args[@]} -eq 0 ] && [ -z "${LUMRA_SKIP_FUZZ:-}" ] &&
   compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  lumra_log "building build/fuzz"
  # libstdc++ 12 offers std::expected only when __cpp_concepts reports complete C++20 concepts;
  # clang 16 has everything std::expected needs but still reports the older value.
  CC=clang-16 CXX=clang++-16 lumra_quiet "configure (build/fuzz)" \
    cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMRA_LOCAL=ON \
    -DLUMRA_FUZZ=ON -DLUMRA_TESTS=OFF -DLUMRA_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
  lumra_build "build (build/fuzz)" cmake --build build/fuzz -j "$jobs" --target fuzz/all
  run_ctest build/fuzz --timeout 300 || status=1
fi

[ "$failed" -eq 0 ] || status=1
if [ "$skipped" -gt 0 ]; then
  echo "tests: $passed passed, $failed failed, $skipped skipped"
else
  echo "tests: $passed passed, $failed failed"
fi
exit "$status"
