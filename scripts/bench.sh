#!/usr/bin/env bash
# `make bench`: release build in build-bench/, then the whole benchmark run (bench/bench.py):
# GET /_ping beside the peer servers, the mock-mode endpoints, start-up, memory, device-tool
# requests in real mode and the micro-benchmarks. The report goes to bench/results/.
# Arguments are passed to bench/bench.py (try --help). Not part of the test suite.
#
# Environment: KELPO_PEERS (path of peers.sh, default ../shared/bench/peers.sh beside the
# repository), KELPO_BENCH_BUILD_DIR (default build-bench), KELPO_BENCH_CMAKE_ARGS (extra
# configure arguments), KELPO_NO_INSTALL=1 (install nothing).
set -euo pipefail
cd "$(dirname "$0")/.."
install=()
if [ "${KELPO_NO_INSTALL:-}" = "" ]; then
  bash scripts/install-deps.sh
  # wrk, nginx, Go and Express for the peers: peers.sh installs what is missing.
  install=(--peers-install)
fi
build=${KELPO_BENCH_BUILD_DIR:-build-bench}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELPO_BUILD_BENCH=ON -DKELPO_BUILD_TESTS=OFF \
  ${KELPO_BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target kelpo-testing-server hot_paths_bench ble_registry_bench spawn_loop
exec python3 bench/bench.py --build "$build" "${install[@]}" "$@"
