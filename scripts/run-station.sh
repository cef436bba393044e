#!/usr/bin/env bash
# Builds and runs the station server (kelpo-station) on SQLite: the page (station/) and its
# records on http://127.0.0.1:8080/. Records go to station-data/records.db in the current
# directory unless KELPO_STATION_DATA names another directory. Installs what is missing
# first. Settings: see README.md (KELPO_STATION_PORT, KELPO_STATION_BIND, ...);
# STATION_PORT is still taken as the port.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build=${KELPO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kelpo-station
export KELPO_STATION_PORT=${KELPO_STATION_PORT:-${STATION_PORT:-8080}}
exec "$build/kelpo-station"
