#!/usr/bin/env bash
# Builds and runs the station server (kelpo-station) on SQLite: the page (station/) and its
# records on http://127.0.0.1:8080/. Records go to station-data/records.db in the current
# directory unless KELPO_STATION_DATA names another directory. Installs what building and
# running it needs first. Settings: see README.md (KELPO_STATION_PORT, KELPO_STATION_BIND,
# ...); STATION_PORT is still taken as the port.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" station
build=${KELPO_BUILD_DIR:-$root/build}
if [ -f "$build/CMakeCache.txt" ]; then
  # A build directory made before keeps its settings; the station server is built in it.
  cmake -S "$root" -B "$build" -DKELPO_BUILD_STATION=ON >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPO_BUILD_TESTS=OFF \
    -DKELPO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target kelpo-station
export KELPO_STATION_PORT=${KELPO_STATION_PORT:-${STATION_PORT:-8080}}
exec "$build/kelpo-station"
