#!/usr/bin/env bash
# Runs the service's unit under a real systemd and checks that it never breaks what the
# device image's tools do, and that the end-of-line marker retires it.
#
# This machine's systemd is started as PID 1 of a private container (its own PID, mount,
# network, IPC, host name and cgroup namespaces) on an overlay of this machine's root: the
# machine itself is not touched, the service listens on the container's own loopback. In
# it the unit is installed with the service program, and a stand-in of the mode toggle
# script at /etc/toggle_access_point.sh does what an image's script does: writes under
# /etc and /data, opens a device node and starts a daemon. Then:
#   - the default unit: the toggle works, the daemon outlives /finalize/ (status 0, no
#     restart), a failing toggle (status 1) is restarted after 2 s;
#   - the end-of-line marker /etc/kelpo-testing-server/retired: neither a start nor the
#     restart after a failure runs the service; removing it brings the service back;
#   - the optional strict drop-in: costs exactly what it documents (read-only /etc, the
#     device refused, the service ends with status 1).
#
# usage: check-unit.sh UNIT STRICT_DROP_IN SERVICE_PROGRAM [EMULATOR]
#   e.g. check-unit.sh packaging/kelpo-testing-server.service packaging/strict-sandbox.conf \
#          build-armhf/kelpo-testing-server qemu-arm
# Needs root, unshare, overlayfs, cgroup2 and systemd (installed by install-deps.sh board).
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
unit_file=$(realpath "$1")
strict_file=$(realpath "$2")
program=$(realpath "$3")
emulator=${4:-}
[ -z "$emulator" ] || emulator=$(command -v "$emulator")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

. "$(dirname "$0")/container.sh"
container_init

# The service's files in the container's root ($up, the overlay's upper layer).
mkdir -p "$up/etc/default" "$up/usr/bin" \
  "$up/data/network" "$up/usr/local/lib/kelpo-check"
cp "$unit_file" "$unit_dir/kelpo-testing-server.service"
cp "$strict_file" "$up/usr/local/lib/kelpo-check/strict-sandbox.conf"
cp "$program" "$up/usr/bin/kelpo-testing-server"
if [ -n "$emulator" ]; then
  # Only the program's start changes: the emulator runs it.
  mkdir -p "$up/etc/systemd/system/kelpo-testing-server.service.d"
  printf '[Service]\nExecStart=\nExecStart=%s /usr/bin/kelpo-testing-server\n' "$emulator" \
    > "$up/etc/systemd/system/kelpo-testing-server.service.d/emulator.conf"
fi
printf 'PORT=3000\nKELPO_MODE=release\nKELPO_WIFI_PASSPHRASE=quillpen58\nUSE_MOCK_DATA=1\n' \
  > "$up/etc/default/kelpo-testing-server"
chmod 600 "$up/etc/default/kelpo-testing-server"
# The mode toggle script of an image: every step is recorded in /run/kelpo-check/tool.log
# (and the script fails when one fails). /run/kelpo-check/fail makes it fail on purpose.
cat > "$up/etc/toggle_access_point.sh" <<'EOF'
#!/bin/sh
log=/run/kelpo-check/tool.log
status=0
step() {
  what=$1; shift
  if err=$("$@" 2>&1); then echo "$what: ok" >> "$log"; else echo "$what: $err" >> "$log"; status=1; fi
}
step "write /etc" sh -c "mkdir -p /etc/hostapd && echo 'mode $1' > /etc/hostapd/kelpo-mode"
step "write /data" sh -c "echo 'mode $1' > /data/network/kelpo-mode"
step "open device" sh -c 'exec 3<>/dev/net/tun'
step "start daemon" sh -c 'setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > /run/kelpo-check/daemon.pid'
if [ "$1" = on ]; then touch /tmp/in-hotspot-mode; else rm -f /tmp/in-hotspot-mode; fi
[ ! -e /run/kelpo-check/fail ] || status=1
exit $status
EOF
chmod 755 "$up/etc/toggle_access_point.sh"
container_boot
inside mkdir -p /run/kelpo-check

svc=kelpo-testing-server.service
show() { inside systemctl show -P "$1" "$svc"; }
answers() { inside curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" 2>/dev/null || true; }
serving() { [ "$(answers http://127.0.0.1:3000/_ping)" = 200 ]; }
tool_log() { inside cat /run/kelpo-check/tool.log 2>/dev/null || true; }
daemon_alive() { local pid; pid=$(inside cat /run/kelpo-check/daemon.pid) && inside kill -0 "$pid"; }

inside systemctl daemon-reload
inside systemctl start "$svc"
check "default unit: the service starts and serves" wait_for 30 serving

# The toggle: /etc, /data, a device and a daemon, all as the image wants them.
check "default unit: hotspot toggle answers 200" test "$(answers -X POST http://127.0.0.1:3000/configurations/hotspot)" = 200
expected_log=$'write /etc: ok\nwrite /data: ok\nopen device: ok\nstart daemon: ok'
check "default unit: the tool writes /etc and /data, opens the device, starts its daemon" \
  test "$(tool_log)" = "$expected_log"
check "default unit: the tool's files are written" \
  test "$(inside cat /etc/hostapd/kelpo-mode /data/network/kelpo-mode)" = $'mode on\nmode on'
check "default unit: the tool's daemon runs" daemon_alive

# Finalize: status 0, no restart, the daemon lives on.
answers http://127.0.0.1:3000/finalize/ >/dev/null
ended() { [ "$(show ActiveState)" = inactive ]; }
check "default unit: finalize ends the service" wait_for 10 ended
check "default unit: finalize is a success (status $(show ExecMainStatus))" test "$(show Result)/$(show ExecMainStatus)" = success/0
sleep 3
check "default unit: not restarted after finalize" test "$(show ActiveState)/$(show NRestarts)" = inactive/0
check "default unit: the tool's daemon outlives the service" daemon_alive

# A failing toggle (status 1): restarted after 2 s.
inside systemctl start "$svc"
wait_for 30 serving || true
inside touch /run/kelpo-check/fail
answers -X POST http://127.0.0.1:3000/configurations/wifi >/dev/null
restarted() { [ "$(show NRestarts)/$(show ActiveState)" = 1/active ]; }
check "default unit: a fatal tool failure is restarted" wait_for 30 restarted
check "default unit: serving again after the restart" wait_for 30 serving

# End of line: with the marker, the restart after a failure and every start are skipped.
inside mkdir -p /etc/kelpo-testing-server
inside touch /etc/kelpo-testing-server/retired
answers -X POST http://127.0.0.1:3000/configurations/wifi >/dev/null
# The restart comes 2 s after the failure; its condition check fails.
skipped() { [ "$(show ActiveState)/$(show ConditionResult)" = inactive/no ]; }
check "retired: the restart after a failure does not run the service" wait_for 30 skipped
inside systemctl start "$svc"
check "retired: a start does not run the service" skipped
check "retired: nothing answers on port 3000" test "$(answers http://127.0.0.1:3000/_ping)" = 000
check "retired: the journal says why" bash -c "grep -qF 'unmet condition check (ConditionPathExists=!/etc/kelpo-testing-server/retired)' <<< \"\$1\"" \
  _ "$(inside journalctl -b --no-pager -u "$svc" 2>&1)"
inside rm -f /run/kelpo-check/fail /etc/kelpo-testing-server/retired
inside systemctl start "$svc"
check "marker removed: the service starts again" wait_for 30 serving
inside systemctl stop "$svc"

# The strict drop-in costs what it says: /etc read-only, the device refused, status 1.
inside mkdir -p "/etc/systemd/system/$svc.d"
inside cp /usr/local/lib/kelpo-check/strict-sandbox.conf "/etc/systemd/system/$svc.d/"
inside systemctl daemon-reload
inside rm -f /run/kelpo-check/tool.log
inside systemctl start "$svc"
wait_for 30 serving || true
check "strict drop-in: the toggle fails and the service ends" \
  test "$(answers -X POST http://127.0.0.1:3000/configurations/hotspot)" = 000
check "strict drop-in: /etc is read-only for the tool" bash -c "grep -q '^write /etc: .*Read-only file system' <<< \"\$1\"" _ "$(tool_log)"
check "strict drop-in: the device is refused" bash -c "grep -q '^open device: .*Operation not permitted' <<< \"\$1\"" _ "$(tool_log)"
check "strict drop-in: /data stays writable" bash -c "grep -q '^write /data: ok' <<< \"\$1\"" _ "$(tool_log)"
check "strict drop-in: the service ended with status 1" test "$(show ExecMainStatus)" = 1
inside systemctl stop "$svc"

if [ "$failures" -ne 0 ]; then
  echo "---- the service's journal" >&2
  inside journalctl -b --no-pager -u "$svc" >&2 || true
  echo "unit check: $failures failed" >&2
  exit 1
fi
echo "unit check: all passed"
