#!/usr/bin/env bash
# Sanitizer stage: the unit tests (label "unit": the parsers and decoders, the web layer and
# its binding, the handlers, the station's domain rules) built with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC, the "asan" preset, leaks checked at exit), then the tests labelled "concurrency"
# built with ThreadSanitizer (the "tsan" preset: only those tests and the service binary are
# built). Any sanitizer report fails the stage, also one from a child process whose exit
# status a test did not look at: reports are written to files and counted at the end.
#
#   KELPO_ASAN_BUILD_DIR, KELPO_TSAN_BUILD_DIR  build directories (build-asan, build-tsan)
#   KELPO_CMAKE_ARGS                            extra arguments for the configure steps
set -euo pipefail
cd "$(dirname "$0")/../.."
asan=${KELPO_ASAN_BUILD_DIR:-build-asan}
tsan=${KELPO_TSAN_BUILD_DIR:-build-tsan}
jobs=$(nproc)
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT

check_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    head -c 20000 "$reports"/* >&2
    exit 1
  fi
}

# shellcheck disable=SC2086
cmake --preset asan -B "$asan" ${KELPO_CMAKE_ARGS:-} >/dev/null
# The programs' end-to-end and load tests are left to the native run: the fuzz stage runs
# every parser of outside input under the same sanitizers, and the whole suite under them
# cost more CPU than every other stage together.
cmake --build "$asan" --target unit_tests -- -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan:detect_stack_use_after_return=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" -L '^unit$'
check_reports

# shellcheck disable=SC2086
cmake --preset tsan -B "$tsan" ${KELPO_CMAKE_ARGS:-} >/dev/null
cmake --build "$tsan" --target concurrency_tests -- -j "$jobs"
# The 64-bit kernel's wider address randomisation can clash with the sanitizer's fixed
# memory layout: run without it.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
  setarch "$(uname -m)" -R ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -L concurrency
check_reports
echo "sanitizer stage: clean"
