#!/usr/bin/env bash
# Installs the Debian packages of the named groups; each command installs only what it uses.
# Idempotent: packages already present are skipped, and apt is not touched at all when
# everything is installed. Runs as root (or through sudo when available).
#
#   install-deps.sh [GROUP...]
#
#   build          the service and temp-probe: compiler, CMake, Ninja, the service's libraries
#                  (scripts/run-mock.sh)
#   station        the station server, kelpo-station: build, and its databases' client
#                  libraries, libsodium and Chart.js (scripts/run-station.sh)
#   test           the native test suite: build, station, GoogleTest, curl, PostgreSQL 15,
#                  clang (fuzzing), clang-format and clang-tidy, and ccache, through which the
#                  package stage's build takes the test build's objects
#   bench          make bench and the per-request cost commands: build, station, wrk, valgrind,
#                  lld, Google Benchmark, PostgreSQL 15
#   board          the board build: build, the armhf cross compiler, the armhf libraries through
#                  multiarch (the armhf architecture is added to dpkg once), qemu-user to run
#                  the armhf programs here, lld, and the package checks' tools
#   package        the station server's Debian package (scripts/build-station.sh) and its
#                  checks: build, station, dpkg-shlibdeps (dpkg-dev) and file, with which the
#                  package's library dependencies are found; ccache, through which the package
#                  stage's second build takes the first's objects; lintian, groff and systemd
#                  (systemd-analyze, the unit run under it); curl and python3, with which the
#                  check talks to the installed server
#   station-tests  the station side's tests: Debian's chromium, and Debian's nodejs and npm
#                  when the machine has no node or npm command (a node installed from
#                  elsewhere is kept, and must be 18 or later)
#
# No group: build, station, test and station-tests, what scripts/test.sh needs (the format
# check reads the page's JavaScript with node); its board stage installs board itself.
# --board and --station, the older spellings, install board or station-tests with the rest.
set -euo pipefail

usage() {
  echo "usage: $0 [build|station|test|bench|board|package|station-tests]..." >&2
  exit 2
}
groups=()
for arg in "$@"; do
  case "$arg" in
    build | station | test | bench | board | package | station-tests) groups+=("$arg") ;;
    --board) groups+=(build station test board) ;;
    --station) groups+=(build station test station-tests) ;;
    *) usage ;;
  esac
done
[ ${#groups[@]} -gt 0 ] || groups=(build station test station-tests)

board=0
station_tests=0
packages=(
  # toolchain
  g++ cmake ninja-build pkgconf make
  # the service's libraries
  libboost-dev nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev libmsgpack-cxx-dev libre2-dev
)
station_packages=(
  # the station server: its databases, the supervisor passphrase hash (Argon2id), the
  # chart library the page loads, and OpenSSL for HTTPS (openssl: the tests' certificates)
  libsqlite3-dev libpq-dev libsodium-dev libjs-chart.js libssl-dev openssl
)
for group in "${groups[@]}"; do
  case "$group" in
    build) ;;
    station) packages+=("${station_packages[@]}") ;;
    test)
      packages+=(
        "${station_packages[@]}"
        # tests; ccache, which lets later builds of the same sources take their objects
        libgtest-dev libgmock-dev curl util-linux procps iproute2 python3 tzdata ccache
        # the station server's PostgreSQL tests (a server started by the tests themselves)
        postgresql-15
        # fuzzing and sanitizers
        clang libclang-rt-14-dev
        # formatting check (scripts/check-format.sh) and naming check (.clang-tidy)
        clang-format clang-tidy
      ) ;;
    bench)
      packages+=(
        "${station_packages[@]}"
        # load generation, the per-request costs under callgrind (instructions, cache) and
        # the link-order list (scripts/link-order.sh), the ordered link (KELPO_LINK_ORDER)
        wrk valgrind lld
        # the micro-benchmarks; the station store's benchmark on PostgreSQL
        libbenchmark-dev postgresql-15 curl util-linux procps python3
      ) ;;
    board)
      board=1
      packages+=(
        g++-arm-linux-gnueabihf qemu-user lld python3
        # the board's C library for the emulator: loader and libc from one release
        libc6:armhf
        libboost-dev:armhf libpugixml-dev:armhf libre2-dev:armhf libyaml-cpp0.7:armhf
        # the unit tests built for the board
        libgtest-dev:armhf libgmock-dev:armhf
        # the package checks: systemd (systemd-analyze, the unit under a real systemd), lintian,
        # hardening-check
        systemd lintian groff-base devscripts
      ) ;;
    package)
      packages+=("${station_packages[@]}" dpkg-dev file ccache lintian groff-base systemd curl python3) ;;
    station-tests)
      station_tests=1
      packages+=(chromium)
      # Only by command: a node from another source (whose package carries its own npm) stays,
      # and Debian's npm would not install beside it.
      if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        packages+=(nodejs npm)
      fi ;;
  esac
done
# Each package once, in the order first named.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')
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
  [ "$station_tests" = 1 ] || return 0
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
