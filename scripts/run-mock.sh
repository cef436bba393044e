#!/usr/bin/env bash
# Builds and runs the service in mock mode on a development machine (port 3000 unless PORT
# is set). Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${KELPO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kelpo-testing-server
export USE_MOCK_DATA=${USE_MOCK_DATA-1}
exec "$build/kelpo-testing-server"
