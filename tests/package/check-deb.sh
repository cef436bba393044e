#!/usr/bin/env bash
# Installs the board package into a fresh Debian armhf root directory with dpkg --root and
# checks what lands there: programs, unit, settings, documentation, permissions, the boot
# link, and that the installed service starts from its settings file. Then the maintainer
# scripts: an administrator's disable survives an upgrade, start and stop go through
# policy-rc.d; removal and purge. Last, lintian.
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
check "unit 644" test "$(mode "$root/lib/systemd/system/kelpo-testing-server.service")" = "644 root:root"
check "settings readable by root only" test "$(mode "$root/etc/default/kelpo-testing-server")" = "600 root:root"
check "settings are a conffile" \
  grep -q '^ /etc/default/kelpo-testing-server [0-9a-f]' <(dpkg-query --root="$root" -s kelpo-testing-server)
wants=$root/etc/systemd/system/multi-user.target.wants/kelpo-testing-server.service
check "enabled at boot" test "$(readlink "$wants")" = /lib/systemd/system/kelpo-testing-server.service

# What an administrator reads: manual pages of both programs (groff finds nothing to warn
# about), the copyright file and the changelog; and the optional strict sandbox.
doc=$root/usr/share/doc/kelpo-testing-server
for page in man8/kelpo-testing-server.8 man1/temp-probe.1; do
  check "manual page $page" bash -c "
    out=\$(zcat '$root/usr/share/man/$page.gz' | groff -man -Tutf8 -ww -z 2>&1) && [ -z \"\$out\" ] ||
      { echo \"\$out\" >&2; false; }"
done
check "copyright file (machine-readable)" grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
check "changelog names this version" \
  test "$(zcat "$doc/changelog.gz" | sed -n '1s/^kelpo-testing-server (\([^)]*\)).*/\1/p')" = "$(dpkg-deb -f "$deb" Version)"
strict=$root/usr/share/kelpo-testing-server/strict-sandbox.conf
check "strict sandbox drop-in shipped" test -f "$strict"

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

unit=$root/lib/systemd/system/kelpo-testing-server.service
key() { sed -n "s/^$1=//p" "$unit"; }
check "unit runs the installed program" test "$(key ExecStart)" = /usr/bin/kelpo-testing-server
check "unit reads the settings file" test "$(key EnvironmentFile)" = /etc/default/kelpo-testing-server
check "unit names its manual page" test "$(key Documentation)" = "man:kelpo-testing-server(8)"
check "restarts on failure only" test "$(key Restart)" = on-failure
check "retired by the end-of-line marker" test "$(key ConditionPathExists)" = '!/etc/kelpo-testing-server/retired'
check "daemons started by tools outlive the service" test "$(key KillMode)" = process
# The tools run as the service's children and inherit every sandbox setting: the default
# unit has none (they live in the optional drop-in).
sandbox_keys='CapabilityBoundingSet|AmbientCapabilities|NoNewPrivileges|RestrictAddressFamilies|DevicePolicy|DeviceAllow|PrivateDevices|ProtectSystem|ProtectHome|ReadOnlyPaths|InaccessiblePaths|ReadWritePaths|PrivateTmp|PrivateNetwork|ProtectKernel[A-Za-z]*|ProtectControlGroups|ProtectClock|ProtectHostname|LockPersonality|SystemCall[A-Za-z]*|Restrict[A-Za-z]*|MemoryDenyWriteExecute|User|DynamicUser'
check "no sandbox setting that reaches the tools" bash -c "! grep -E '^($sandbox_keys)=' '$unit'"
check "strict drop-in keeps the old sandbox" \
  bash -c "grep -q '^ProtectSystem=strict' '$strict' && grep -q '^DevicePolicy=closed' '$strict' && grep -q '^CapabilityBoundingSet=' '$strict'"
# systemd's own reading of the unit, alone and with the strict drop-in: any unknown key or
# bad value is reported. The program is not on this machine's /usr/bin, which is the one
# complaint expected.
verify_dir=$(mktemp -d)
cp "$unit" "$verify_dir/"
verify() {
  local out
  out=$(systemd-analyze verify --man=no "$verify_dir/kelpo-testing-server.service" 2>&1 || true)
  ! grep -v '^kelpo-testing-server.service: Command /usr/bin/kelpo-testing-server is not executable' <<< "$out" | grep .
}
check "unit passes systemd-analyze verify" verify
mkdir "$verify_dir/kelpo-testing-server.service.d"
cp "$strict" "$verify_dir/kelpo-testing-server.service.d/"
check "unit with the strict drop-in passes systemd-analyze verify" verify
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

# The installed unit, drop-in and program under a real systemd (in a container): the tools
# keep working, their daemon outlives the service, the end-of-line marker retires it.
check "unit under systemd (check-unit.sh)" \
  bash "$(dirname "$0")/check-unit.sh" "$unit" "$strict" "$root/usr/bin/kelpo-testing-server" "$emulator"

# An administrator's disable survives an upgrade (the same package installed again runs
# postinst with the old version), and enabling again is kept too.
quiet systemctl --root="$root" disable kelpo-testing-server.service
quiet dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb"
check "a disabled service stays disabled through an upgrade" test ! -L "$wants"
quiet systemctl --root="$root" enable kelpo-testing-server.service
quiet dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb"
check "an enabled service stays enabled through an upgrade" test -L "$wants"

# Start, restart and stop on a running system go through deb-systemd-invoke, which asks
# policy-rc.d first. The installed maintainer scripts are run as on a live system (no
# DPKG_ROOT) in a private mount namespace where systemd seems to run (/run/systemd/system),
# systemctl is a stand-in that records its arguments and policy-rc.d says $1. The unit
# directories and deb-systemd-helper's state are private to the namespace too.
scripts=$root/var/lib/dpkg/info/kelpo-testing-server
invoke() {
  local policy=$1; shift
  local fake
  fake=$(mktemp -d)
  printf '#!/bin/sh\necho "$*" >> %s/calls\ncase "$*" in *is-enabled*) echo enabled ;; *is-active*) exit 3 ;; esac\nexit 0\n' \
    "$fake" > "$fake/systemctl"
  printf '#!/bin/sh\nexit %s\n' "$policy" > "$fake/policy-rc.d"
  chmod 755 "$fake/systemctl" "$fake/policy-rc.d"
  : > "$fake/calls"
  unshare --mount --propagation private bash -c '
    set -e
    fake=$1 unit=$2; shift 2
    over() {  # a writable private layer over a directory of this machine
      mkdir -p "$fake/layer$1/upper" "$fake/layer$1/work"
      mount -t overlay overlay -o "lowerdir=$1,upperdir=$fake/layer$1/upper,workdir=$fake/layer$1/work" "$1"
    }
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
    for d in /etc/systemd/system /var/lib/systemd "$(realpath /lib/systemd/system)" "$(realpath /usr/sbin)"; do
      over "$d"
    done
    cp "$unit" /lib/systemd/system/
    cp "$fake/policy-rc.d" /usr/sbin/policy-rc.d
    export PATH="$fake:$PATH"
    for step in "$@"; do
      # shellcheck disable=SC2086
      DPKG_ROOT= DPKG_MAINTSCRIPT_PACKAGE=kelpo-testing-server $step >/dev/null 2>&1
    done
  ' _ "$fake" "$unit" "$@" || echo "maintainer script failed" >> "$fake/calls"
  grep -E '(^| )(start|restart|stop) |script failed' "$fake/calls" | sed 's/^--quiet //' | tr '\n' ';'
  rm -rf "$fake"
}
check "first installation starts the service" \
  test "$(invoke 0 "$scripts.postinst configure")" = "--system start kelpo-testing-server.service;"
check "an upgrade restarts it" \
  test "$(invoke 0 "$scripts.postinst configure 0.0.9")" = "--system restart kelpo-testing-server.service;"
check "removal stops it" test "$(invoke 0 "$scripts.prerm remove")" = "stop kelpo-testing-server.service;"
check "policy-rc.d forbidding actions is obeyed" \
  test "$(invoke 101 "$scripts.postinst configure" "$scripts.postinst configure 0.0.9" "$scripts.prerm remove")" = ""

quiet dpkg --root="$root" --force-script-chrootless -r kelpo-testing-server
check "removal takes the programs" test ! -e "$root/usr/bin/kelpo-testing-server"
check "removal keeps the settings" test -e "$settings"
quiet dpkg --root="$root" --force-script-chrootless -P kelpo-testing-server
check "purge removes the settings" test ! -e "$settings"
check "purge removes the boot link" bash -c "[ ! -e '$wants' ] && [ ! -L '$wants' ]"
check "purge leaves no unit state" \
  bash -c "[ -z \"\$(find '$root/etc/systemd' '$root/var/lib/systemd' -name 'kelpo-testing-server*' 2>/dev/null)\" ]"

# ---- lintian -------------------------------------------------------------------------
# No error and no warning. Overrides ship in the package, each with its reason
# (packaging/lintian-overrides); informational tags are shown but do not fail.
lintian_out=$(lintian --fail-on none --display-info --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
check "lintian: no errors or warnings" bash -c "! grep -qE '^[EW]: ' <<< \"\$1\"" _ "$lintian_out"

if [ "$failures" -ne 0 ]; then
  echo "package check: $failures failed" >&2
  exit 1
fi
echo "package check: all passed"
