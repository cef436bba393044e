#!/usr/bin/env bash
# Builds and runs the service in mock mode on a development machine (port 3000 unless PORT
# is set). Installs what building the service needs first, and nothing more: the tests and
# the station server install theirs in their own commands.
#
# Mock mode still takes the machine's Bluetooth adapters down (hciconfig hci0 down, hci1
# down) and opens the first one for itself, as on the board: on a machine with Bluetooth
# that turns its adapter off until it is brought up again (hciconfig hci0 up).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
build=${KELPO_BUILD_DIR:-build}
if [ -f "$build/CMakeCache.txt" ]; then
  # A build directory made before (by the test command, say) keeps its settings.
  cmake -S . -B "$build" >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPO_BUILD_TESTS=OFF \
    -DKELPO_BUILD_BENCH=OFF -DKELPO_BUILD_STATION=OFF >/dev/null
fi
cmake --build "$build" --target kelpo-testing-server
export USE_MOCK_DATA=${USE_MOCK_DATA-1}
exec "$build/kelpo-testing-server"
