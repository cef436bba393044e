#!/usr/bin/env bash
# The board build: builds both programs, the package and the unit tests for armhf, runs the
# unit tests through qemu-user, runs the end-to-end test executables of the native build
# against the armhf programs through qemu-user, and installs the package into a Debian armhf
# root directory. KELPO_NATIVE_BUILD_DIR names the native build.
set -euo pipefail
cd "$(dirname "$0")/../.."
native=$(realpath "${KELPO_NATIVE_BUILD_DIR:-build}")
bash scripts/build-board.sh
board=$(realpath build-armhf)

# Unit tests built for the board, run through the emulator (CMAKE_CROSSCOMPILING_EMULATOR).
# The end-to-end and temp-probe tests are run below from the native build instead: an armhf
# test program under qemu-user cannot start the armhf programs it tests.
# Only the tests that run in their own process: the end-to-end test programs are not built
# here (see below).
cmake --build "$board" -j "${KELPO_JOBS:-$(nproc)}" --target unit_tests concurrency_tests kelpo_late_clock
# The names of the tests whose command matches a regular expression, as a ctest filter.
testsRunBy() {
  ctest --test-dir "$1" --show-only=json-v1 | python3 -c '
import json, re, sys
names = [t["name"] for t in json.load(sys.stdin)["tests"]
         if re.search(sys.argv[1], " ".join(t.get("command", [])))]
print("^(" + "|".join(re.escape(n) for n in names) + ")$" if names else "^$")' "$2"
}
# Tests of the real binaries: those of tests/e2e/** and the temp-probe tests.
realBinaryTests=$(testsRunBy "$board" '/tests/(e2e|probe)/')
KELPO_EMULATOR=qemu-user ctest --test-dir "$board" -L '^(unit|concurrency)$' -E "$realBinaryTests" -j "$(nproc)" \
  --output-on-failure
# Again with the wall clock at 2040-07-01 12:00:00 UTC (tests/fakes/late_clock.c, preloaded by
# the emulator), for the code that reads or prints it: timestamps, the log, the web layer's
# dates and the BLE registry's ages. Not the child-process tests: the host programs they start
# would inherit the armhf preload, and the loader's complaint would land in their output.
QEMU_SET_ENV="LD_PRELOAD=$board/tests/fakes/libkelpo_late_clock.so,KELPO_WALL_CLOCK_OFFSET=$((2224756800 - $(date +%s)))" \
  KELPO_EMULATOR=qemu-user ctest --test-dir "$board" \
  -R "$(testsRunBy "$board" '/tests/(timestamp|platform/sys|platform/web|api/handler/ble)/')" -E '^RunProcess\.' \
  -j "$(nproc)" --output-on-failure

export KELPO_BUILD_DIR=$native
export KELPO_SOURCE_DIR=$PWD
export KELPO_SERVER_BINARY=$board/kelpo-testing-server
export KELPO_SERVER_WRAPPER=qemu-arm
export KELPO_PROBE_BINARY=$board/temp-probe
export KELPO_PROBE_STANDIN_DIR=$board/standin
export KELPO_PROBE_WRAPPER=qemu-arm

# The same executables as the native run's tests of the real binaries: those of tests/e2e/**
# (end-to-end, concurrency, load) and the temp-probe tests.
executablesOf() {
  ctest --test-dir "$native" --show-only=json-v1 | python3 -c '
import json, re, sys
print("\n".join(sorted({t["command"][0] for t in json.load(sys.stdin)["tests"]
                        if re.search(sys.argv[1], t["command"][0])})))' "$1"
}
mapfile -t executables < <(executablesOf '/tests/(e2e|probe)/' | grep -v '/load/')
# Load tests run one at a time, each executable whole, after the others (as in the native run).
mapfile -t serial < <(executablesOf '/tests/e2e/load/')

# Run directly (not through ctest, which would count a failed suite set-up as skipped), in
# shards side by side; each shard writes its own report.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# At most 4: each shard is a test program, an emulated service and its tools, and the
# tests' waits are bounded.
shards=$(nproc)
[ "$shards" -gt 4 ] && shards=4
pids=()
for exe in "${executables[@]}"; do
  name=$(basename "$exe")
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
      timeout 600 "$exe" --gtest_output="xml:$reports/$name-$i.xml" >"$reports/$name-$i.log" 2>&1 &
    pids+=($!)
  done
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for exe in "${serial[@]}"; do
  name=$(basename "$exe")
  timeout 900 "$exe" --gtest_output="xml:$reports/$name.xml" >"$reports/$name.log" 2>&1 || status=1
done
if [ "$status" -ne 0 ]; then
  for log in "$reports"/*.log; do
    if grep -q '\[  FAILED  \]\|Failure' "$log" || ! grep -q '\[  PASSED  \]' "$log"; then
      echo "---- ${log##*/}" >&2
      cat "$log" >&2
    fi
  done
fi

# Totals, and every test skipped here with its reason.
python3 - "$reports" <<'PY'
import glob, sys, xml.etree.ElementTree as ET
passed = failed = skipped = 0
for f in sorted(glob.glob(sys.argv[1] + "/*.xml")):
    for case in ET.parse(f).iter("testcase"):
        name = case.get("classname") + "." + case.get("name")
        if case.find("failure") is not None:
            failed += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            skipped += 1
            why = case.find("skipped")
            message = (why.get("message") or "") if why is not None else ""
            print("skipped under emulation:", name, "-", (message.strip().splitlines() or [""])[-1])
        else:
            passed += 1
print(f"armhf under qemu-user: {passed} passed, {failed} failed, {skipped} skipped")
PY
[ "$status" -eq 0 ] || exit 1

# The programs as built: Debian's hardening, 64-bit time entry points only, and how much of
# the board's link-order list the link placed; the native build's service beside them.
LINK_ORDER=cmake/link-order-armhf.txt bash tests/package/check-binaries.sh "$board/kelpo-testing-server"
bash tests/package/check-binaries.sh "$board/temp-probe" "$native/kelpo-testing-server"
# And as packaged (stripped, so without the per-unit flags from the debug information).
packaged=$(mktemp -d)
trap 'rm -rf "$reports" "$packaged"' EXIT
dpkg-deb -x "$(ls "$board"/kelpo-testing-server_*_armhf.deb)" "$packaged"
bash tests/package/check-binaries.sh "$packaged/usr/bin/kelpo-testing-server" "$packaged/usr/bin/temp-probe"
# The board's service with its wall clock in 2040.
bash tests/package/check-2038.sh "$board/kelpo-testing-server" "$board/tests/fakes/libkelpo_late_clock.so" qemu-arm

bash tests/package/check-deb.sh "$(ls "$board"/kelpo-testing-server_*_armhf.deb)" qemu-arm
