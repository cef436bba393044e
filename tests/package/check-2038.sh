#!/usr/bin/env bash
# The service past 2038: runs the real program in mock mode with its wall clock set to
# 2040-07-01 12:00:00 UTC (tests/fakes/late_clock.c, preloaded; under qemu-user through
# QEMU_SET_ENV) in the zone Europe/Berlin, where summer time then applies, and checks the
# clock endpoint's "time", the Date header, the request log line and the process log lines.
#
# usage: check-2038.sh PROGRAM LATE_CLOCK_LIBRARY [EMULATOR]   (EMULATOR e.g. qemu-arm)
set -euo pipefail
program=$(realpath "$1")
late_clock=$(realpath "$2")
emulator=${3:-}
target=2224756800  # 2040-07-01 12:00:00 UTC
offset=$((target - $(date +%s)))
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
if [ -n "$emulator" ]; then
  (cd "$work" && exec env PORT="$port" USE_MOCK_DATA=1 KELPO_MODE=debug TZ=Europe/Berlin \
    QEMU_SET_ENV="LD_PRELOAD=$late_clock,KELPO_WALL_CLOCK_OFFSET=$offset" \
    "$emulator" "$program" >"$work/stdout" 2>"$work/stderr") &
else
  (cd "$work" && exec env PORT="$port" USE_MOCK_DATA=1 KELPO_MODE=debug TZ=Europe/Berlin \
    LD_PRELOAD="$late_clock" KELPO_WALL_CLOCK_OFFSET="$offset" \
    "$program" >"$work/stdout" 2>"$work/stderr") &
fi
pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/_ping" && break
  sleep 0.1
done
curl -s --max-time 20 -D "$work/headers" -o "$work/body" "http://127.0.0.1:$port/test/time" || true
# The request log line follows the answer.
for _ in $(seq 50); do
  grep -q '/test/time' "$work/stdout" && break
  sleep 0.1
done
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

python3 - "$work" "$target" <<'PY'
import email.utils, json, re, sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
work, target = sys.argv[1], int(sys.argv[2])
read = lambda name: open(f"{work}/{name}", encoding="utf-8", errors="replace").read()
berlin = ZoneInfo("Europe/Berlin")
failures = 0

def check(what, ok, shown):
    global failures
    print(("ok: " if ok else "FAIL: ") + what + ("" if ok else f" (got {shown!r})"))
    failures += not ok

try:
    answered = json.loads(read("body"))["time"]
except Exception:
    answered = None
# The clock runs on from the target while the program starts (slowly under emulation).
check("GET /test/time answers a time after 2038", isinstance(answered, int) and target <= answered <= target + 300,
      read("body"))
if not isinstance(answered, int):
    sys.exit(1)
near = lambda t: abs(t - answered) <= 2

date = re.search(r"^Date: (.*?)\r?$", read("headers"), re.M)
when = email.utils.parsedate_to_datetime(date.group(1)).timestamp() if date and date.group(1) else None
check("Date header names the same instant", when is not None and near(when) and " 2040 " in date.group(1),
      date.group(0) if date else read("headers"))

local = lambda text, form: datetime.strptime(text, form).replace(tzinfo=berlin).timestamp()
line = next((l for l in read("stdout").splitlines() if "/test/time" in l), "")
m = re.search(r"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d) \|", line)
check("request log line carries the local time (CEST) of the request",
      m is not None and near(local(m.group(1), "%Y/%m/%d - %H:%M:%S")) and m.group(1).startswith("2040/07/01 - 14:"), line)

lines = [l for l in read("stderr").splitlines() if re.match(r"\d{4}/", l)]
stamps = [re.match(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ", l) for l in lines]
ok = bool(lines) and all(s is not None and target <= local(s.group(1), "%Y/%m/%d %H:%M:%S") <= answered + 2 for s in stamps)
check(f"process log lines ({len(lines)}) carry the local time of 2040", ok, lines[:3])
print("2038 check: " + ("all passed" if not failures else f"{failures} failed"))
sys.exit(1 if failures else 0)
PY
