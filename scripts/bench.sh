#!/usr/bin/env bash
# `make bench`: release build in build-bench/, then the whole benchmark run (bench/bench.py):
# GET /_ping beside the peer servers, the mock-mode endpoints, start-up, memory, device-tool
# requests in real mode, the micro-benchmarks, the station server's store (bench/station_bench)
# and the service under hostile load (natively and the board's build under qemu-arm).
# The report goes to bench/results/.
# Arguments are passed to bench/bench.py (try --help). Not part of the test suite.
#
# Environment: KELPO_PEERS (path of peers.sh, default ../shared/bench/peers.sh beside the
# repository), KELPO_BENCH_BUILD_DIR (default build-bench), KELPO_BENCH_CMAKE_ARGS (extra
# configure arguments), KELPO_NO_INSTALL=1 (install nothing).
set -euo pipefail
cd "$(dirname "$0")/.."
install=()
if [ "${KELPO_NO_INSTALL:-}" = "" ]; then
  bash scripts/install-deps.sh bench
  # wrk, nginx, Go and Express for the peers: peers.sh installs what is missing.
  install=(--peers-install)
fi
build=${KELPO_BENCH_BUILD_DIR:-build-bench}
# The service as the package ships it: release, the C++ runtime and the libraries linked in,
# the C library shared (KELPO_STATIC_LINK). A fully static build (C library included) is
# measured beside it as a reference.
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELPO_STATIC_LINK=ON -DKELPO_STATIC=OFF \
  -DKELPO_LINK_ORDER=ON -DKELPO_BUILD_BENCH=ON -DKELPO_BUILD_TESTS=OFF ${KELPO_BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target kelpo-testing-server hot_paths_bench ble_registry_bench spawn_loop thread_floor \
  station_bench kelpo-station
# shellcheck disable=SC2086
cmake -S . -B "$build-static" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELPO_STATIC=ON -DKELPO_LINK_ORDER=ON \
  -DKELPO_BUILD_BENCH=OFF -DKELPO_BUILD_TESTS=OFF ${KELPO_BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build-static" --target kelpo-testing-server
# The board's service (build-armhf/), attacked under the emulator beside the native one, when
# the cross compiler and the emulator are installed (scripts/install-deps.sh board).
if command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null; then
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf --target kelpo-testing-server
fi
exec python3 bench/bench.py --build "$build" --reference-binary "$build-static/kelpo-testing-server" \
  "${install[@]}" "$@"
