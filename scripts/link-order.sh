#!/usr/bin/env bash
# Regenerates cmake/link-order.txt: every function the service runs while it starts and
# answers a station's usual requests (mock mode), as callgrind counts them, busiest first.
# The link puts these functions side by side (lld --symbol-ordering-file, see
# KELPO_LINK_ORDER), so the running service touches a few hundred KiB of code instead of
# pages spread over the whole program: less resident memory and less read from flash.
# A stale list only costs locality; symbols it names that no longer exist are ignored.
#
#   scripts/link-order.sh [BINARY]   (default: build-bench/kelpo-testing-server)
#
# The board's list, cmake/link-order-armhf.txt, is made from this machine's list and the
# board program's own symbols (callgrind does not run the board's code under qemu-user):
#
#   scripts/link-order.sh --board [ARMHF_BINARY]   (default: build-armhf/kelpo-testing-server)
#
# C++ names differ between the two targets where a type's width does (std::size_t is
# unsigned long here and unsigned int there; std::int64_t is long and long long), and the
# compiler's clones (.constprop, .isra, ...) need not match. Both sides' names are
# demangled, those integer types written alike and clone suffixes dropped; each listed
# function then names every board function that reads the same, in the list's order.
# Functions of the C library (shared on the board) and names with no counterpart drop out.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --board ]; then
  board=$(realpath "${2:-build-armhf/kelpo-testing-server}")
  python3 - cmake/link-order.txt "$board" >cmake/link-order-armhf.txt <<'PY'
import re, subprocess, sys
listed, board = sys.argv[1:]

def demangled(names):
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True, check=True)
    return out.stdout.splitlines()

def key(name):
    name = re.sub(r" \[clone [^]]*\]", "", name)
    name = re.sub(r"\b(\d+)(?:ull|ul|ll|u|l)\b", r"\1", name)
    name = re.sub(r"\bunsigned (?:long long|long|int)\b", "UINT", name)
    name = re.sub(r"\b(?:long long|long|int)\b", "SINT", name)
    return name

syms = subprocess.run(["readelf", "-s", "-W", board], capture_output=True, text=True, check=True).stdout
functions = sorted({f[7].split("@")[0] for f in (l.split() for l in syms.splitlines())
                    if len(f) >= 8 and f[3] == "FUNC" and f[6] != "UND"})
by_key = {}
for mangled, readable in zip(functions, demangled(functions)):
    by_key.setdefault(key(readable), []).append(mangled)
names = [l.strip() for l in open(listed) if l.strip()]
seen = set()
for readable in demangled(names):
    for mangled in by_key.get(key(readable), []):
        if mangled not in seen:
            seen.add(mangled)
            print(mangled)
PY
  echo "cmake/link-order-armhf.txt: $(wc -l <cmake/link-order-armhf.txt) functions" >&2
  exit 0
fi
bin=$(realpath "${1:-build-bench/kelpo-testing-server}")
# valgrind comes with the benchmark's packages (KELPO_NO_INSTALL=1: install nothing).
[ -n "${KELPO_NO_INSTALL:-}" ] || bash scripts/install-deps.sh bench
command -v valgrind >/dev/null || { echo "valgrind is needed (scripts/install-deps.sh bench installs it)" >&2; exit 2; }
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

port=$(python3 -c 'import socket,random
for _ in range(200):
    p=random.randint(20000,32000); s=socket.socket()
    try: s.bind(("127.0.0.1",p)); print(p); break
    except OSError: pass
    finally: s.close()')
(cd "$work" && PORT=$port USE_MOCK_DATA=1 exec valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/out" "$bin" >"$work/log" 2>"$work/err") &
pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 300); do
  curl -s -o /dev/null "$base/_ping" && break
  sleep 0.1
done
json=(-H 'Content-Type: application/json')
for _ in 1 2 3; do
  curl -s -o /dev/null "$base/_ping"
  curl -s -o /dev/null "$base/sn"
  curl -s -o /dev/null "$base/fw"
  curl -s -o /dev/null "$base/test/wifi"
  curl -s -o /dev/null "$base/test/temp"
  curl -s -o /dev/null "$base/test/time"
  curl -s -o /dev/null "$base/configurations/connectivity"
  curl -s -o /dev/null "${json[@]}" --data '{"ID":"C2:B6:48:17:48:A8"}' "$base/configurations/bleset"
  curl -s -o /dev/null "${json[@]}" --data '{"ID":"C2:B6:48:17:48:A8"}' "$base/test/ble"
  curl -s -o /dev/null --data 'ID=C2:B6:48:17:48:A8' "$base/configurations/bleset"
  curl -s -o /dev/null -X OPTIONS -H 'Origin: http://station' "$base/sn"
  curl -s -o /dev/null "$base/nowhere"
done
kill -TERM "$pid"
wait "$pid" || true
[ -s "$work/out" ] || { cat "$work/err" >&2; exit 1; }

# Every function the profile names, by self cost, busiest first.
python3 - "$work/out" >cmake/link-order.txt <<'PY'
import re, sys
names, cost, current, after_call = {}, {}, None, False
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if line.startswith("fn="):
        m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
        if m:
            if m.group(2):
                names[m.group(1)] = m.group(2)
            current = names.get(m.group(1))
        else:
            current = line[3:].strip()
        cost.setdefault(current, 0)
    elif line.startswith("cfn="):
        # Names are defined where they first appear, often as a call's target.
        m = re.match(r"cfn=\((\d+)\) (.*)", line.rstrip("\n"))
        if m:
            names[m.group(1)] = m.group(2)
            cost.setdefault(m.group(2), 0)
    elif line.startswith("calls="):
        after_call = True  # the next cost line is the call's inclusive cost
    elif current and (line[:1].isdigit() or line[:1] in "+-*"):
        parts = line.split()
        if after_call:
            after_call = False
        elif len(parts) >= 2 and parts[1].isdigit():
            cost[current] = cost.get(current, 0) + int(parts[1])
for name, _ in sorted(cost.items(), key=lambda kv: -kv[1]):
    if name and not name.startswith("0x") and " " not in name:
        print(name)
PY
echo "cmake/link-order.txt: $(wc -l <cmake/link-order.txt) functions" >&2
