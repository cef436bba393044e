#!/usr/bin/env bash
# A simulated node for station development: the real service binary in real mode, inside a
# private mount namespace where the node's tools and files sit at their absolute paths.
# Needs root (for the namespace). State lives in SIM_DIR (default build/sim-device):
#   state/sn           the serial number the programming script last stored
#   state/signal       what iw reports: a level such as -52, "off" (Not connected.) or
#                      "fail" (iw exits 1, which ends the service)
#   state/iw-delay     seconds iw takes to answer (default 0)
#   state/events.log   one line per tool call (hciconfig, toggle, reboot, ...)
#   state/network/     the supplicant configuration the service appends to
#
# usage: sim-device.sh [run]            build, then serve on PORT (default 3001, beside a
#                                       mock service on 3000)
#        sim-device.sh signal VALUE     set what iw reports (running or not)
#        sim-device.sh delay SECONDS    make iw slow
# SIM_NO_BUILD=1 skips the build; KELPO_BUILD_DIR names the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELPO_BUILD_DIR:-$root/build}
sim=${SIM_DIR:-$build/sim-device}
state=$sim/state

case "${1:-run}" in
  signal)
    mkdir -p "$state"
    printf '%s\n' "${2:?usage: sim-device.sh signal -52|off|fail}" >"$state/signal"
    exit 0
    ;;
  delay)
    mkdir -p "$state"
    printf '%s\n' "${2:?usage: sim-device.sh delay SECONDS}" >"$state/iw-delay"
    exit 0
    ;;
  run) ;;
  *)
    echo "usage: sim-device.sh [run|signal VALUE|delay SECONDS]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "sim-device.sh needs root for its private mount namespace" >&2
  exit 1
fi
if [ "${SIM_NO_BUILD:-}" = "" ]; then
  bash "$root/scripts/install-deps.sh" build
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" >/dev/null
  else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPO_BUILD_TESTS=OFF \
      -DKELPO_BUILD_BENCH=OFF -DKELPO_BUILD_STATION=OFF >/dev/null
  fi
  cmake --build "$build" --target kelpo-testing-server
fi
binary=$build/kelpo-testing-server

mkdir -p "$state/network"
[ -e "$state/sn" ] || echo 100200300 >"$state/sn"
[ -e "$state/signal" ] || echo -52 >"$state/signal"
[ -e "$state/iw-delay" ] || echo 0 >"$state/iw-delay"
stage=$sim/stage
rm -rf "$stage"
mkdir -p "$stage/usr/bin" "$stage/usr/sbin" "$stage/usr/local/sbin" "$stage/etc" "$stage/data"
ln -s "$state/network" "$stage/data/network"

# tool NAME BODY: an executable shell script at the path NAME below the stage.
tool() {
  printf '#!/bin/sh\n# Simulated device tool.\nstate=%s\n%s\n' "$state" "$2" >"$stage$1"
  chmod 755 "$stage$1"
}
tool /usr/bin/pexo_id 'echo "pexo_id" >>"$state/events.log"
echo "KTV6-$(cat "$state/sn")"'
# As the real tool: the passphrase as second argument or, without it, on standard input;
# the block carries it as a comment line beside the derived key (here a plain hash).
tool /usr/local/sbin/wpa_passphrase 'echo "wpa_passphrase $1" >>"$state/events.log"
[ $# -ge 1 ] || { echo "usage: wpa_passphrase <ssid> [passphrase]" >&2; exit 1; }
if [ $# -ge 2 ]; then pass=$2; else echo "# reading passphrase from stdin"; IFS= read -r pass || true; fi
n=$(printf %s "$pass" | wc -c)
[ "$n" -ge 8 ] && [ "$n" -le 63 ] || { echo "Passphrase must be 8..63 characters"; exit 1; }
printf "network={\n\tssid=\"%s\"\n\t#psk=\"%s\"\n\tpsk=%s\n}\n" "$1" "$pass" "$(printf %s "$1$pass" | sha256sum | cut -c1-64)"'
tool /usr/local/sbin/iw 'echo "iw $*" >>"$state/events.log"
sleep "$(cat "$state/iw-delay" 2>/dev/null || echo 0)"
signal=$(cat "$state/signal")
case "$signal" in
  fail) echo "command failed: No such device (-19)" >&2; exit 1 ;;
  off) printf "Not connected."; exit 0 ;;
esac
printf "Connected to 02:1a:11:f0:5c:21 (on wlan0)\n\tSSID: Kestro_Cellular\n\tfreq: 2427\n\tsignal: %s dBm\n\ttx bitrate: 65.0 MBit/s\n" "$signal"'
tool /etc/toggle_access_point.sh 'echo "toggle $1" >>"$state/events.log"
case "$1" in
  on) : >/tmp/in-hotspot-mode ;;
  off) rm -f /tmp/in-hotspot-mode ;;
  *) echo "usage: toggle_access_point.sh on|off" >&2; exit 1 ;;
esac'
# The reboot ends the service (its parent); the loop below starts it again, as after a boot.
tool /usr/local/sbin/reboot 'echo "reboot" >>"$state/events.log"
: >"$state/reboot-requested"
kill -TERM "$PPID"'
cp "$stage/usr/local/sbin/reboot" "$stage/usr/sbin/reboot"
# A board with one adapter: hci0 goes down, hci1 does not exist.
tool /usr/local/sbin/hciconfig 'echo "hciconfig $*" >>"$state/events.log"
[ "$1" = hci0 ] || { echo "Can'"'"'t get device info: No such device" >&2; exit 1; }'
cp "$stage/usr/local/sbin/hciconfig" "$stage/usr/bin/hciconfig"
cat >"$stage/etc/kestro_version" <<'VERSION'
pexo-node version: 01.04.02.1130
	commit: 5d41402abc4b2a76b9719d911017c592ae1b6e8a
	built by sim-agent on 2026-12-01 08:00:00 UTC
	env:
	board: sim
VERSION
# The programming script runs from the service's working directory: the sim directory.
cat >"$sim/kelpo_sn_prog.sh" <<SCRIPT
#!/bin/sh
# Simulated serial-number programming: stores digits only, prints the stored number.
echo "kelpo_sn_prog \$1" >>"$state/events.log"
case "\$1" in
  ''|*[!0-9]*) echo "refusing serial number '\$1': digits only" >&2; exit 1 ;;
esac
printf '%s\n' "\$1" >"$state/sn"
echo "\$1 programmed"
SCRIPT
chmod 755 "$sim/kelpo_sn_prog.sh"

pid=""
stop() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  exit 130
}
trap stop INT TERM
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PORT=${PORT:-3001}
unset USE_MOCK_DATA
echo "simulated device on port $PORT, state in $state" >&2
while true; do
  unshare --mount --propagation private -- /bin/sh "$root/tests/e2e/fakeroot.sh" "$stage" "$sim" "$binary" &
  pid=$!
  status=0
  wait "$pid" || status=$?
  pid=""
  if [ -e "$state/reboot-requested" ]; then
    rm -f "$state/reboot-requested"
    echo "simulated reboot" >&2
    sleep 1
    continue
  fi
  exit "$status"
done
