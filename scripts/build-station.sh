#!/usr/bin/env bash
# Builds the station server's Debian package for this machine (Debian 12, amd64):
#   build-station/kelpo-station_<version>_amd64.deb
# The program in it looks for its data and page files where the package puts them
# (KELPO_STATION_INSTALLED). Further cmake arguments make other builds of it, e.g. the
# package stage's newer release with a test-only migration, in KELPO_STATION_BUILD_DIR:
#   KELPO_STATION_BUILD_DIR=build-station-next scripts/build-station.sh \
#     -DKELPO_STATION_TEST_MIGRATION=ON -DKELPO_STATION_VERSION=0.1.0+next1
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package
build=${KELPO_STATION_BUILD_DIR:-build-station}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Builds in other directories (another version's) share the cached objects: paths are
  # taken relative to the tree, and the build directory is not part of the key.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPO_WERROR=ON \
  -DKELPO_BUILD_TESTS=OFF -DKELPO_BUILD_BENCH=OFF -DKELPO_BUILD_STATION=ON -DKELPO_PACKAGE=station -DKELPO_STATION_INSTALLED=ON \
  "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" --target kelpo-station -j "${KELPO_JOBS:-$(nproc)}"
(cd "$build" && cpack >/dev/null)
ls "$build"/kelpo-station_*_amd64.deb
