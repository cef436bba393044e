#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the formatting, builds, runs the suite
# under CTest, then the further stages in scripts/test.d/ (other builds of the same tree),
# in name order.
# Arguments are passed to the native ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything but the board's packages (its stage installs them): node and npm among them, which
# the format check (the page's JavaScript) and the station stages need.
bash scripts/install-deps.sh
bash scripts/check-format.sh
build=${KELPO_BUILD_DIR:-build}
# Through the compiler cache: the package stage builds the station's sources again with the
# same flags and takes these objects (paths relative to the tree, the build directory not
# part of the key).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
# Tests and the station on, whatever a run command configured in the same directory before.
# The benchmarks are built by their own command (make bench), not here.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPO_WERROR=ON -DKELPO_BUILD_TESTS=ON \
  -DKELPO_BUILD_BENCH=OFF -DKELPO_BUILD_STATION=ON "${launcher[@]}" >/dev/null
cmake --build "$build"
jobs=$(nproc)
# The end-to-end tests record the answers they read here; a later stage checks them.
rm -rf "$build/e2e-answers" "$build/station-answers"
# The test command installs PostgreSQL: a PostgreSQL test that cannot start one fails here.
KELPO_POSTGRES_REQUIRED=1 ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
echo "== native build and tests done at ${SECONDS} s" >&2
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== ${stage##*/}" >&2
  KELPO_NATIVE_BUILD_DIR="$build" bash "$stage"
  echo "== ${stage##*/} done at ${SECONDS} s" >&2
done
# The CPU time of everything run (user, then system; the shell's line first, its children's
# second): what a CI machine with few cores pays.
times >&2
