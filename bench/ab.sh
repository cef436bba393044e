#!/usr/bin/env bash
# A/B of servers answering GET /_ping, alternated round by round so that a change in the
# machine's load falls on all of them alike: req/s, p99, the CPU time the server spent per
# request, and (with perf) the context switches on the server CPUs per request.
#
#   bench/ab.sh [--conns N] [--rounds N] [--duration S] [--cpus LIST] '[NAME::]COMMAND' ...
#
# Each COMMAND runs under bash -c with PORT exported, pinned to --cpus (default 0,1); wrk runs
# on the other CPUs. Example, the service before and after a change, and the design's floor:
#   bench/ab.sh --conns 64 'before::USE_MOCK_DATA=1 exec /tmp/before' \
#     'after::USE_MOCK_DATA=1 exec build-bench/kelpo-testing-server' \
#     'floor::exec build-bench/bench/thread_floor'
set -euo pipefail
conns=64 rounds=3 duration=4 cpus=0,1
while [ $# -gt 0 ]; do
  case "$1" in
    --conns) conns=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [options] 'COMMAND' ..." >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is needed" >&2; exit 2; }
wrk_cpus=$(python3 -c "import os; s={int(c) for c in '$cpus'.split(',')}; print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in s))")
threads=$(( conns < 2 ? 1 : 2 ))
have_perf=0
perf stat -a -C "$cpus" -e context-switches -- true >/dev/null 2>&1 && have_perf=1
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port/_ping"
# utime + stime of the server and its child processes (nginx's workers, say), in ticks.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0) ))
  done
  echo "$total"
}

measure() {  # [NAME::]COMMAND -> one table row
  local name=$1 cmd=$1
  if [[ $1 == *::* ]]; then name=${1%%::*}; cmd=${1#*::}; fi
  PORT=$port taskset -c "$cpus" bash -c "$cmd" >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "$url" && break; sleep 0.05; done
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d1 "$url" >/dev/null
  local before after cs=""
  before=$(cpu_ticks "$pid")
  if [ $have_perf = 1 ]; then
    perf stat -a -C "$cpus" -x, -e context-switches -o "$work/perf" -- \
      taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"$duration" --latency "$url" >"$work/wrk"
    cs=$(cut -d, -f1 "$work/perf" | grep -E '^[0-9]+$' | head -1)
  else
    taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"$duration" --latency "$url" >"$work/wrk"
  fi
  after=$(cpu_ticks "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  python3 - "$work/wrk" "$before" "$after" "${cs:-}" "$name" "$duration" <<'PY'
import re, sys, os
text = open(sys.argv[1]).read()
n = int(re.search(r"(\d+) requests in", text).group(1))
p99 = re.search(r"^\s*99%\s+(\S+)", text, re.M).group(1)
tick = os.sysconf("SC_CLK_TCK")
cpu_us = (float(sys.argv[3]) - float(sys.argv[2])) / tick * 1e6 / max(n, 1)
cs = "%.2f" % (int(sys.argv[4]) / max(n, 1)) if sys.argv[4] else "-"
print("| %s | %d | %s | %.2f | %s |" % (sys.argv[5], n / float(sys.argv[6]), p99, cpu_us, cs))
PY
}

echo "conns $conns, $rounds rounds of $duration s, servers on CPUs $cpus, wrk on $wrk_cpus"
for r in $(seq "$rounds"); do
  echo
  echo "round $r"
  echo "| server | req/s | p99 | server CPU µs/req | switches/req |"
  echo "|---|---|---|---|---|"
  for cmd in "$@"; do measure "$cmd"; sleep 0.3; done
done
