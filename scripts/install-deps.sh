#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, and apt is not touched at all when
# everything is installed. Runs as root (or through sudo when available).
#
# --board also installs what the board build needs: the armhf cross compiler, the armhf
# libraries through multiarch (the armhf architecture is added to dpkg once), and qemu-user
# to run the armhf programs on this machine; and lintian for the package check.
#
# --station installs what the station side's tests need: Debian's chromium, and Debian's
# nodejs and npm when the machine has no node or npm command (a node installed from
# elsewhere is kept, and must be 18 or later).
set -euo pipefail

board=0
station=0
for arg in "$@"; do
  case "$arg" in
    --board) board=1 ;;
    --station) station=1 ;;
    *) echo "usage: $0 [--board] [--station]" >&2; exit 2 ;;
  esac
done

packages=(
  # toolchain (lld: the link that orders the service's functions, KELPO_LINK_ORDER)
  g++ cmake ninja-build pkgconf make lld
  # libraries
  libboost-dev nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev libmsgpack-cxx-dev libre2-dev
  # the station server: its databases and the chart library the page loads
  libsqlite3-dev libpq-dev libjs-chart.js
  # the station server: the supervisor passphrase hash (Argon2id)
  libsodium-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl wrk util-linux procps iproute2 python3 tzdata
  # the station server's PostgreSQL tests (a server started by the tests themselves)
  postgresql-15
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # formatting check (scripts/check-format.sh) and naming check (.clang-tidy)
  clang-format clang-tidy
)
if [ "$board" = 1 ]; then
  packages+=(
    g++-arm-linux-gnueabihf qemu-user
    # the board's C library for the emulator: loader and libc from one release
    libc6:armhf
    libboost-dev:armhf libpugixml-dev:armhf libre2-dev:armhf libyaml-cpp0.7:armhf
    # the unit tests built for the board
    libgtest-dev:armhf libgmock-dev:armhf
    # the package checks: systemd (systemd-analyze, the unit under a real systemd), lintian,
    # hardening-check
    systemd lintian groff-base devscripts
  )
fi
if [ "$station" = 1 ]; then
  packages+=(chromium)
  # Only by command: a node from another source (whose package carries its own npm) stays,
  # and Debian's npm would not install beside it.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi
if [ "${KELPO_DEPS_EXTRA:-}" != "" ]; then
  # shellcheck disable=SC2206
  packages+=(${KELPO_DEPS_EXTRA})
fi

# Development packages that cannot be installed for two architectures at once (installing the
# armhf one would remove the host's) are unpacked into a side directory for the cross build
# instead: cmake/armhf-linux-gnueabihf.cmake searches it.
side_root=/opt/kelpo-armhf
side_packages=(libyaml-cpp-dev)
unpack_side_packages() {
  local p version stamp dir
  for p in "${side_packages[@]}"; do
    version=$(apt-cache policy "$p:armhf" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
      $SUDO apt-get update -qq
      version=$(apt-cache policy "$p:armhf" | sed -n 's/^ *Candidate: //p')
    fi
    stamp="$side_root/.stamp-$p"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
      continue
    fi
    echo "unpacking $p:armhf $version into $side_root" >&2
    dir=$(mktemp -d)
    chown _apt "$dir" 2>/dev/null || chmod 777 "$dir"
    (cd "$dir" && apt-get download -qq "$p:armhf=$version")
    $SUDO mkdir -p "$side_root"
    $SUDO dpkg-deb -x "$dir"/*.deb "$side_root"
    # The shared library itself comes from its runtime package (multiarch-installable): put
    # links to its files beside the development files.
    local so f
    for so in "$side_root"/usr/lib/arm-linux-gnueabihf/*.so; do
      for f in /usr/lib/arm-linux-gnueabihf/"${so##*/}".*; do
        [ -e "$f" ] && $SUDO ln -sfn "$f" "$side_root/usr/lib/arm-linux-gnueabihf/${f##*/}"
      done
    done
    echo "$version" | $SUDO tee "$stamp" >/dev/null
    rm -rf "$dir"
  done
}

# A package named without an architecture must be installed for this machine's (or for all):
# the armhf build of a development package would otherwise pass for it.
native_arch=$(dpkg --print-architecture)
installed() {
  local want=$1 arch
  case "$want" in
    *:*) dpkg-query -W -f='${Status}\n' "$want" 2>/dev/null | grep -q '^install ok installed$' ;;
    *)
      for arch in "$native_arch" all; do
        dpkg-query -W -f='${Status}\n' "$want:$arch" 2>/dev/null | grep -q '^install ok installed$' && return 0
      done
      return 1 ;;
  esac
}
missing=()
for p in "${packages[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
  fi
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
# The station tools (tools/station-tests/package.json) run on Debian 12's node 18 and later.
check_node() {
  [ "$station" = 1 ] || return 0
  local major
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [ "$major" -lt 18 ]; then
    echo "install-deps: node $(node --version 2>/dev/null || echo '(none)') found; the station tools need node 18 or later" >&2
    exit 1
  fi
}
if [ ${#missing[@]} -eq 0 ]; then
  if [ "$board" = 1 ]; then
    unpack_side_packages
  fi
  check_node
  exit 0
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if [ "$board" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [ "$board" = 1 ]; then
  unpack_side_packages
fi
check_node
