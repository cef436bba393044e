#!/usr/bin/env bash
# Checks the station server's package as an administrator meets it: lintian, the sandbox's
# exposure by systemd-analyze security, and then, under this machine's systemd as PID 1 of
# a private container (container.sh), the whole life of an installation:
#   - dpkg -i: the system user, the unit enabled and started by the package, serving the
#     page from /usr/share/kelpo-station and Debian's chart library; a record stored through
#     the API into /var/lib/kelpo-station;
#   - the secrets as credentials: a root-only supervisor hash file reaches the service (a
#     guarded change is taken) and never its environment; a certificate and key make it
#     serve HTTPS;
#   - backup while serving, restore refused while it runs, restore once stopped;
#   - an upgrade to NEXT (a build with one more migration): the records intact, a copy of
#     the old file kept, the migration applied once; going back to the older package is
#     refused as a downgrade;
#   - purge: unit, settings and secrets gone, the records kept.
#
# usage: check-station.sh PACKAGE.deb NEXT.deb
# Needs root, unshare, overlayfs, cgroup2, systemd and lintian (install-deps.sh package).
set -euo pipefail
[ $# -eq 2 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
deb=$(realpath "$1")
next=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }
# The container runs this machine's programs: the check's tools must be here.
for tool in lintian systemd-analyze groff strings unshare nsenter setpriv runuser curl python3 openssl; do
  command -v "$tool" >/dev/null || { echo "check-station.sh: no $tool here (scripts/install-deps.sh package)" >&2; exit 1; }
done
version=$(dpkg-deb -f "$deb" Version)
next_version=$(dpkg-deb -f "$next" Version)

# ---- the package as built ---------------------------------------------------------------
lintian_out=$(lintian --fail-on none --display-info --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
check "lintian: no errors or warnings" bash -c "! grep -qE '^[EW]: ' <<< \"\$1\"" _ "$lintian_out"
depends=$(dpkg-deb -f "$deb" Depends)
check "depends on Debian's libraries and chart library ($depends)" \
  bash -c "for p in libjs-chart.js libsqlite3-0 libpq5 libsodium23 libc6; do grep -q \"\\(^\\|, \\)\$p\\( \\|,\\|\$\\)\" <<< \"\$1\" || exit 1; done" _ "$depends"
check "bundles no chart library" test -z "$(dpkg-deb -c "$deb" | grep -i 'chart' || true)"
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
check "the program carries no build-tree path" \
  test -z "$(strings "$unpacked/usr/bin/kelpo-station" | grep -F "$(cd "$here/../.." && pwd)" || true)"
check "manual page kelpo-station(8)" bash -c "
  out=\$(zcat '$unpacked/usr/share/man/man8/kelpo-station.8.gz' | groff -man -Tutf8 -ww -z 2>&1) && [ -z \"\$out\" ] ||
    { echo \"\$out\" >&2; false; }"
exposure=$(systemd-analyze security --offline=yes --no-pager "$unpacked/lib/systemd/system/kelpo-station.service" 2>&1 |
  sed -n 's/.*Overall exposure level for kelpo-station.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $exposure"
check "sandbox exposure $exposure <= 2.0" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }'
rm -rf "$unpacked"

# ---- installed under systemd --------------------------------------------------------------
. "$here/container.sh"
container_init
mkdir -p "$up/var/tmp/kelpo-check" "$up/usr/sbin"
# A machine that boots: the package's scripts may start and stop services (an image
# builder's policy-rc.d on this machine says no).
printf '#!/bin/sh\nexit 0\n' > "$up/usr/sbin/policy-rc.d"
chmod 755 "$up/usr/sbin/policy-rc.d"
cp "$deb" "$up/var/tmp/kelpo-check/kelpo-station.deb"
cp "$next" "$up/var/tmp/kelpo-check/kelpo-station-next.deb"
container_boot
export sd_pid
export -f inside

# The unit's sandbox needs namespaces of its own. In a chroot (a clean root on a CI runner)
# the kernel makes no user namespace (unshare(2): EPERM), and systemd cannot start the unit
# (status 217/USER). Only a setting whose namespace this container cannot make is dropped,
# by a drop-in, and the run says which.
relaxed=()
for ns_setting in user:PrivateUsers ipc:PrivateIPC uts:ProtectHostname; do
  if ! err=$(inside unshare "--${ns_setting%%:*}" true 2>&1); then
    echo "note: no ${ns_setting%%:*} namespace in this container ($err): the unit runs with ${ns_setting#*:}=no" >&2
    relaxed+=("${ns_setting#*:}=no")
  fi
done
if [ ${#relaxed[@]} -gt 0 ]; then
  inside mkdir -p /etc/systemd/system/kelpo-station.service.d
  printf '[Service]\n' >"$scratch/relaxed.conf"
  printf '%s\n' "${relaxed[@]}" >>"$scratch/relaxed.conf"
  inside tee /etc/systemd/system/kelpo-station.service.d/50-container.conf <"$scratch/relaxed.conf" >/dev/null
  inside systemctl daemon-reload
fi

svc=kelpo-station.service
base=http://127.0.0.1:8080
show() { inside systemctl show -P "$1" "$svc"; }
get() { inside curl -s --max-time 10 "$@" 2>/dev/null || true; }
status_of() { inside curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" 2>/dev/null || true; }
health() { get "$base/api/health"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read() or "{}").get(sys.argv[1], ""))' "$1"; }
serving() { [ "$(status_of "$base/api/health")" = 200 ]; }
# Reads and writes of records need a login: the check's own supervisor, made once the package is
# installed. Sessions live in the server's memory, so each call logs in anew.
jar=/var/tmp/kelpo-check/cookies
csrf=
login() {
  csrf=$(get -c "$jar" -H 'Content-Type: application/json' --data '{"name":"line-check","pin":"24682468"}' \
    "$base/api/login" | field csrf)
}
records() {
  login
  get -b "$jar" "$base/api/records?limit=1000" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])' 2>/dev/null || echo none
}
post_record() {  # post_record ID SERIAL: the HTTP status
  local body
  login
  body=$(printf '{"id":"%s","serial":"%s","station":"line-1","operator":"ann","work_order":"WO-7","node_address":"127.0.0.1:3000","firmware":"01.04.02.1130","sn_read":"%s","sn_programmed":"","limit_set":{"name":"default","version":1},"started_at":"2026-12-17T10:00:00Z","ended_at":"2026-12-17T10:01:00Z","verdict":"PASS","steps":[]}' "$1" "$2" "$2")
  status_of -X POST -b "$jar" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' --data "$body" \
    "$base/api/records"
}
journal() { inside journalctl -b --no-pager -u "$svc" 2>&1; }
# Why the service does not answer: its state and journal, and what a request meets. In full
# once (the journal holds every start so far), then the state only.
explained=0
explain() {
  echo "---- systemctl status $svc" >&2
  inside systemctl status --no-pager --full "$svc" >&2 || true
  if [ "$explained" = 0 ]; then
    echo "---- its journal" >&2
    journal >&2 || true
    echo "---- GET $base/api/health" >&2
    inside curl -sS -o /dev/null -w '%{http_code}\n' --max-time 10 "$base/api/health" >&2 || true
    echo "----" >&2
  fi
  explained=1
}
# check_serving WHAT COMMAND...: a check of the running service, explained when it fails.
check_serving() {
  local before=$failures
  check "$@"
  [ "$failures" = "$before" ] || explain
}
as_station() { inside runuser -u kelpo-station -- "$@"; }

inside dpkg -i /var/tmp/kelpo-check/kelpo-station.deb >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }
check "installed and configured" test "$(inside dpkg-query -W -f='${db:Status-Abbrev}' kelpo-station)" = "ii "
printf '24682468\n' | as_station kelpo-station user add --name line-check --role supervisor >/dev/null 2>&1 ||
  fail "the check's user could not be added (kelpo-station user add)"
check "its own system user" bash -c "[[ \"\$1\" == kelpo-station:x:*:*::/var/lib/kelpo-station:/usr/sbin/nologin || \"\$1\" == kelpo-station:x:*:*:*:/var/lib/kelpo-station:/usr/sbin/nologin ]]" \
  _ "$(inside getent passwd kelpo-station)"
check "enabled at boot by the package" test "$(inside systemctl is-enabled "$svc")" = enabled
check_serving "started by the package and serving" wait_for 30 serving
check "runs as the system user" test "$(show User)" = kelpo-station
check "health names version $version" test "$(health | field version)" = "$version"
check "the page from /usr/share/kelpo-station" \
  test "$(get "$base/" | sha256sum)" = "$(inside cat /usr/share/kelpo-station/index.html | sha256sum)"
check "the chart library is Debian's file" \
  test "$(get "$base/vendor/chart.js" | sha256sum)" = "$(inside cat /usr/share/javascript/chart.js/chart.min.js | sha256sum)"
check "a record is stored (201)" test "$(post_record rec-00000001 100200301)" = 201
check "the records are in /var/lib/kelpo-station, the service user's only" \
  test "$(inside stat -c '%U %a' /var/lib/kelpo-station /var/lib/kelpo-station/records.db | tr '\n' ' ')" = "kelpo-station 700 kelpo-station 600 "

# Secrets: a root-only file, handed over as a credential, never in the environment.
hash=$(printf 'line supervisor 7\n' | inside /usr/bin/kelpo-station --hash-passphrase)
inside sh -c "umask 077 && printf '%s\n' '$hash' > /etc/kelpo-station/supervisor-hash"
inside systemctl restart "$svc"
wait_for 30 serving || true
limit_set='{"name":"bench-2","passphrase":"line supervisor 7","limits":{"wifi":{"kind":"range","low":-70,"high":-10}}}'
check "the supervisor hash reaches the service as a credential" \
  test "$(status_of -X POST -H 'Content-Type: application/json' --data "$limit_set" "$base/api/limit-sets")" = 201
environment=$(inside cat "/proc/$(show MainPID)/environ" | tr '\0' '\n')
check "and not through its environment" \
  bash -c "grep -q '^CREDENTIALS_DIRECTORY=' <<< \"\$1\" && ! grep -q argon2 <<< \"\$1\"" _ "$environment"
check "the credential's file stays root's" test "$(inside stat -c '%U %a' /etc/kelpo-station/supervisor-hash)" = "root 600"

# HTTPS: a certificate and its key as the credentials tls-cert and tls-key.
inside sh -c 'set -e; cd /var/tmp/kelpo-check
  gen() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "$@" 2>/dev/null; }
  gen -x509 -keyout ca.key -out ca.pem -days 2 -subj "/CN=Package check CA"
  gen -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
  printf "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n" > ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
    -out server.pem 2>/dev/null
  umask 077; cat server.pem > /etc/kelpo-station/tls-cert; cat server.key > /etc/kelpo-station/tls-key'
inside systemctl restart "$svc"
serving_https() { [ "$(status_of --cacert /var/tmp/kelpo-check/ca.pem https://127.0.0.1:8080/api/health)" = 200 ]; }
check_serving "with the credentials tls-cert and tls-key it serves HTTPS" wait_for 30 serving_https
check "and plain HTTP on its port is told to use HTTPS" test "$(status_of "$base/api/health")" = 400
check "the key's file stays root's" test "$(inside stat -c '%U %a' /etc/kelpo-station/tls-key)" = "root 600"
inside sh -c ': > /etc/kelpo-station/tls-cert; : > /etc/kelpo-station/tls-key'
inside systemctl restart "$svc"
check_serving "emptied again, plain HTTP" wait_for 30 serving

# Backup while serving; restore only once stopped.
check "backup as root is refused (it would leave root's files in the data)" \
  bash -c "[[ \"\$(inside kelpo-station backup /var/lib/kelpo-station/x.db 2>&1)\" == *'runuser -u kelpo-station'* ]]"
check "backup while serving" as_station env KELPO_STATION_DATA=/var/lib/kelpo-station kelpo-station backup /var/lib/kelpo-station/copy.db
check "a record after the backup is stored" test "$(post_record rec-00000002 100200302)" = 201
check "restore while serving is refused" \
  bash -c "[[ \"\$1\" == *'the station server is running'* ]]" _ "$(as_station kelpo-station restore /var/lib/kelpo-station/copy.db 2>&1 || true)"
inside systemctl stop "$svc"
check "restore once stopped" as_station kelpo-station restore /var/lib/kelpo-station/copy.db
inside systemctl start "$svc"
check_serving "serving after the restore" wait_for 30 serving
check "the restored records are those of the backup (1)" test "$(records)" = 1
check "the records replaced are kept" bash -c "inside sh -c 'ls /var/lib/kelpo-station/backups/records-*-before-restore.db' >/dev/null"
check "a record after the restore is stored" test "$(post_record rec-00000003 100200303)" = 201

# Upgrade to a release with one more migration.
schema_before=$(health | field schema_version)
inside dpkg -i /var/tmp/kelpo-check/kelpo-station-next.deb >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i NEXT"; }
upgraded() { [ "$(health | field version)" = "$next_version" ]; }
check_serving "the upgrade restarts the service with $next_version" wait_for 30 upgraded
check "the migration is applied ($schema_before -> $((schema_before + 1)))" test "$(health | field schema_version)" = $((schema_before + 1))
check "records intact through the upgrade (2)" test "$(records)" = 2
migration_copies() { inside sh -c 'ls /var/lib/kelpo-station/backups/ | grep -c -- "-schema-'"$schema_before"'\.db$"' || true; }
check "a copy of the old file was made before migrating" test "$(migration_copies)" = 1
inside systemctl restart "$svc"
wait_for 30 serving || true
check "a restart migrates nothing again (no second copy)" test "$(migration_copies)/$(health | field schema_version)" = "1/$((schema_before + 1))"
check "a record after the upgrade is stored" test "$(post_record rec-00000004 100200304)" = 201

# Back to the older package: its program refuses the newer database.
inside dpkg -i /var/tmp/kelpo-check/kelpo-station.deb >"$scratch/dpkg.log" 2>&1 || true
downgrade_named() { journal | grep -q 'refusing to start: .*this is a downgrade'; }
check "the older release refuses the newer records as a downgrade" wait_for 30 downgrade_named
check "and does not serve them" test "$(status_of "$base/api/health")" = 000

# Purge: the package's files, settings and secrets go; the records stay.
inside dpkg -P kelpo-station >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -P"; }
check "purge removes the program and the unit" \
  bash -c "! inside test -e /usr/bin/kelpo-station && ! inside test -e /lib/systemd/system/kelpo-station.service"
check "purge removes the settings and the secrets" bash -c "! inside test -e /etc/kelpo-station"
check "purge keeps the records" inside test -s /var/lib/kelpo-station/records.db
check "nothing serves after purge" test "$(status_of "$base/api/health")" = 000

if [ "$failures" -ne 0 ]; then
  [ "$explained" = 1 ] || explain
  echo "station package check: $failures failed" >&2
  exit 1
fi
echo "station package check: all passed"
