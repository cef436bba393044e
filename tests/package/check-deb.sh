#!/usr/bin/env bash
# Installs the board package into a fresh Debian armhf root directory with dpkg --root and
# checks what lands there: programs, unit, settings, permissions, the boot link, and that
# the installed service starts from its settings file. Then removes and purges it.
#
# usage: check-deb.sh PACKAGE.deb [EMULATOR]   (EMULATOR runs the armhf service, e.g. qemu-arm)
set -euo pipefail
deb=$(realpath "$1")
emulator=${2:-qemu-arm}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# An empty dpkg database for an armhf board. dpkg is the host's (amd64), so armhf is added
# as an architecture of that root. The board's C library is not in this root, hence
# --force-depends; the one dependency is checked below instead. Maintainer scripts run
# outside the root with DPKG_ROOT set, as for any image built from outside.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: > "$root/var/lib/dpkg/status"
dpkg --root="$root" --add-architecture armhf
quiet() { "$@" >"$root.log" 2>&1 || { cat "$root.log" >&2; rm -f "$root.log"; return 1; }; rm -f "$root.log"; }
quiet dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb"

check "package is armhf" test "$(dpkg-deb -f "$deb" Architecture)" = armhf
check "depends on the C library only" test "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= 2.36)"
check "installed and configured" \
  test "$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' kelpo-testing-server)" = "ii "

mode() { stat -c '%a %U:%G' "$1"; }
check "service program 755" test "$(mode "$root/usr/bin/kelpo-testing-server")" = "755 root:root"
check "temp-probe program 755" test "$(mode "$root/usr/bin/temp-probe")" = "755 root:root"
check "unit 644" test "$(mode "$root/usr/lib/systemd/system/kelpo-testing-server.service")" = "644 root:root"
check "settings readable by root only" test "$(mode "$root/etc/default/kelpo-testing-server")" = "600 root:root"
check "settings are a conffile" \
  grep -q '^ /etc/default/kelpo-testing-server [0-9a-f]' <(dpkg-query --root="$root" -s kelpo-testing-server)
check "enabled at boot" test "$(readlink "$root/etc/systemd/system/multi-user.target.wants/kelpo-testing-server.service")" \
  = /usr/lib/systemd/system/kelpo-testing-server.service

# The development stand-in of the sensor library never goes onto a board.
check "no sensor library in the package" test -z "$(dpkg-deb -c "$deb" | grep -i 'pexo\|standin\|\.so' || true)"

# What the board must provide: its C library for the service; the sensor library and the
# C library for temp-probe. Nothing is looked up in a build directory.
needed() { readelf -d -W "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' '; }
for p in kelpo-testing-server temp-probe; do
  check "$p is 32-bit ARM hard-float" \
    bash -c "readelf -h '$root/usr/bin/$p' | grep -q 'Machine: *ARM' && readelf -h '$root/usr/bin/$p' | grep -q 'hard-float'"
  check "$p has no search path" test -z "$(readelf -d "$root/usr/bin/$p" | grep -E 'RPATH|RUNPATH' || true)"
  check "$p is stripped" test -z "$(readelf -S "$root/usr/bin/$p" | grep -E '\.symtab|\.debug_' || true)"
done
# The declared glibc is at least what the programs' symbol versions ask for.
glibc_needed=$(for p in kelpo-testing-server temp-probe; do
  readelf -V -W "$root/usr/bin/$p" | grep -o 'GLIBC_[0-9.]*' ; done | sed 's/GLIBC_//' | sort -V | tail -1)
glibc_declared=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
check "declared glibc $glibc_declared covers the programs' $glibc_needed" \
  dpkg --compare-versions "$glibc_declared" ge "$glibc_needed"
check "service needs the C library only" \
  test "$(needed "$root/usr/bin/kelpo-testing-server")" = "ld-linux-armhf.so.3 libc.so.6 libm.so.6 "
# (The loader too: on 32-bit ARM it holds the stack protector's guard.)
check "temp-probe needs the sensor library and the C library" \
  test "$(needed "$root/usr/bin/temp-probe")" = "ld-linux-armhf.so.3 libc.so.6 libpexo_sensors.so "

unit=$root/usr/lib/systemd/system/kelpo-testing-server.service
key() { sed -n "s/^$1=//p" "$unit"; }
check "unit runs the installed program" test "$(key ExecStart)" = /usr/bin/kelpo-testing-server
check "unit reads the settings file" test "$(key EnvironmentFile)" = /etc/default/kelpo-testing-server
check "restarts on failure only" test "$(key Restart)" = on-failure
check "I2C bus device allowed, nothing else" \
  test "$(key DevicePolicy) / $(key DeviceAllow)" = "closed / /dev/i2c-2 rw"
check "HCI capabilities granted" bash -c "grep -q '^CapabilityBoundingSet=.*CAP_NET_RAW' '$unit' && grep -q '^CapabilityBoundingSet=.*CAP_NET_ADMIN' '$unit'"
check "Bluetooth sockets allowed" bash -c "grep -q '^RestrictAddressFamilies=.*AF_BLUETOOTH' '$unit'"
check "supplicant file writable" bash -c "grep -qE '^ReadWritePaths=.*(-/data|/data/network)( |$)' '$unit'"
check "hotspot marker visible (no private /tmp)" bash -c "! grep -q '^PrivateTmp=yes' '$unit'"
# systemd's own reading of the unit: any unknown key or bad value is reported. The program
# is not on this machine's /usr/bin, which is the one complaint expected.
verify_dir=$(mktemp -d)
cp "$unit" "$verify_dir/"
check "unit passes systemd-analyze verify" bash -c "
  systemd-analyze verify '$verify_dir/kelpo-testing-server.service' 2>&1 |
    grep -v '^kelpo-testing-server.service: Command /usr/bin/kelpo-testing-server is not executable' |
    { ! grep .; }"
rm -rf "$verify_dir"

settings=$root/etc/default/kelpo-testing-server
value() { sed -n "s/^$1=//p" "$settings"; }
check "PORT 3000" test "$(value PORT)" = 3000
check "release mode" test "$(value KELPO_MODE)" = release
check "factory passphrase" test "$(value KELPO_WIFI_PASSPHRASE)" = quillpen58
check "mock mode off (USE_MOCK_DATA not set)" bash -c "! grep -q '^ *USE_MOCK_DATA' '$settings'"

# The installed service, started with exactly the settings file's environment, in a
# private network namespace (so port 3000 is its own): it answers on port 3000 in real
# mode, where the serial number comes from the (absent) identity tool, not a sample.
started=$(unshare --net bash -c '
  ip link set lo up
  env -i PATH=/usr/bin:/bin $(grep -E "^[A-Z_]+=" "$1") $2 "$3" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    if curl -s -o /dev/null http://127.0.0.1:3000/_ping; then break; fi
    sleep 0.1
  done
  printf "%s|%s" "$(curl -s --max-time 10 http://127.0.0.1:3000/_ping)" "$(curl -s --max-time 10 http://127.0.0.1:3000/sn)"
  kill "$pid"; wait "$pid" 2>/dev/null || true
' _ "$settings" "$emulator" "$root/usr/bin/kelpo-testing-server")
check "installed service answers on port 3000 from its settings" \
  test "${started%%|*}" = '{"status":"OK"}'
if [ "${started#*|}" = "404 page not found" ]; then
  echo "skip: real mode not checked: this build has no serial-number route"
else
  check "installed service runs in real mode" bash -c "[[ '${started#*|}' == *'error - fix regex'* ]]"
fi

quiet dpkg --root="$root" --force-script-chrootless -r kelpo-testing-server
check "removal takes the programs and the boot link" \
  bash -c "[ ! -e '$root/usr/bin/kelpo-testing-server' ] && [ ! -e '$root/etc/systemd/system/multi-user.target.wants/kelpo-testing-server.service' ]"
check "removal keeps the settings" test -e "$settings"
quiet dpkg --root="$root" --force-script-chrootless -P kelpo-testing-server
check "purge removes the settings" test ! -e "$settings"

if [ "$failures" -ne 0 ]; then
  echo "package check: $failures failed" >&2
  exit 1
fi
echo "package check: all passed"
