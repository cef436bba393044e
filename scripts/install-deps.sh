#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, and apt is not touched at all when
# everything is installed. Runs as root (or through sudo when available).
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkgconf make
  # libraries
  libboost-dev nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev libmsgpack-cxx-dev libre2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl wrk util-linux procps iproute2 python3 tzdata
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
)
if [ "${KELPO_DEPS_EXTRA:-}" != "" ]; then
  # shellcheck disable=SC2206
  packages+=(${KELPO_DEPS_EXTRA})
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
