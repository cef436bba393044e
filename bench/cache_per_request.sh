#!/usr/bin/env bash
# What one GET /_ping costs a server in user space when CONNS connections take turns, under
# callgrind's cache simulation: instructions, first-level data and instruction misses, and
# misses of a last level the size of one core's L2 (2 MiB here), per request. Each round
# sends one request on every connection, then reads every answer, so between two requests
# of a connection CONNS - 1 others ran: what a connection touches per request and keeps
# apart from the others (stack, thread-local and heap lines) shows as last-level misses once
# CONNS times it passes the cache. Like instructions_per_request.sh it does not depend on the
# machine's load; the kernel's part is not simulated.
#
#   bench/cache_per_request.sh BINARY [CONNS] [ROUNDS]     (defaults: 256, 10)
#
# The server runs with PORT, USE_MOCK_DATA=1 and KELPO_MODE=release (bench/thread_floor
# ignores them). Two runs, ROUNDS and 3 × ROUNDS rounds: the difference divided by the extra
# requests, so start-up, connecting and shut-down cancel out. Cache sizes: KELPO_I1, KELPO_D1,
# KELPO_LL as valgrind's SIZE,WAYS,LINE (defaults 65536,16,64 / 49152,12,64 / 2097152,16,64).
set -euo pipefail
bin=$(realpath "$1")
conns=${2:-256}
rounds=${3:-10}
# valgrind comes with the benchmark's packages (KELPO_NO_INSTALL=1: install nothing).
[ -n "${KELPO_NO_INSTALL:-}" ] || bash "$(dirname "$0")/../scripts/install-deps.sh" bench
command -v valgrind >/dev/null || { echo "valgrind is needed (scripts/install-deps.sh bench installs it)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/client.py" <<'PY'
import socket, sys, time
port, conns, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
deadline = time.time() + 60
while True:
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("no server on port %d" % port)
        time.sleep(0.05)
req = ("GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(conns)]
for _ in range(rounds):
    for s in socks:
        s.sendall(req)
    for s in socks:
        buf = b""
        while True:
            h = buf.find(b"\r\n\r\n")
            if h >= 0:
                length = 0
                for line in buf[:h].decode("latin-1").split("\r\n")[1:]:
                    if line.lower().startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                if len(buf) >= h + 4 + length:
                    break
            data = s.recv(4096)
            if not data:
                sys.exit("connection closed by the server")
            buf += data
for s in socks:
    s.close()
time.sleep(0.5)  # the connection threads end before the count stops
PY

free_port() {
    python3 -c 'import socket,random
for _ in range(200):
    p=random.randint(20000,32000); s=socket.socket()
    try: s.bind(("127.0.0.1",p)); print(p); break
    except OSError: pass
    finally: s.close()'
}

count() {  # count ROUNDS -> "Ir D1mr D1mw DLmr DLmw I1mr" of the whole run
    local port out pid
    port=$(free_port)
    out="$work/callgrind.$1"
    PORT=$port USE_MOCK_DATA=1 KELPO_MODE=release valgrind --tool=callgrind --cache-sim=yes \
        --I1="${KELPO_I1:-65536,16,64}" --D1="${KELPO_D1:-49152,12,64}" --LL="${KELPO_LL:-2097152,16,64}" \
        --callgrind-out-file="$out" "$bin" "$port" >"$work/log" 2>"$work/err" &
    pid=$!
    python3 "$work/client.py" "$port" "$conns" "$1" || { kill "$pid"; wait "$pid" || true; cat "$work/err" >&2; exit 1; }
    kill -TERM "$pid"
    wait "$pid" || true
    awk '/^events:/ {for (i = 2; i <= NF; i++) col[$i] = i} /^totals:/ {
        print $col["Ir"], $col["D1mr"], $col["D1mw"], $col["DLmr"], $col["DLmw"], $col["I1mr"]; exit }' "$out"
}

read -r a_ir a_d1r a_d1w a_llr a_llw a_i1 <<<"$(count "$rounds")"
read -r b_ir b_d1r b_d1w b_llr b_llw b_i1 <<<"$(count $((3 * rounds)))"
python3 - "$conns" "$((2 * rounds * conns))" "$a_ir $a_d1r $a_d1w $a_llr $a_llw $a_i1" \
    "$b_ir $b_d1r $b_d1w $b_llr $b_llw $b_i1" "$(basename "$bin")" <<'PY'
import sys
conns, n = int(sys.argv[1]), int(sys.argv[2])
a = [int(x) for x in sys.argv[3].split()]
b = [int(x) for x in sys.argv[4].split()]
d = [(y - x) / n for x, y in zip(a, b)]
print("%s, %d connections taking turns: %.0f instructions, %.1f D1 misses, %.1f last-level misses, "
      "%.1f I1 misses per request (callgrind, %d requests)" % (sys.argv[5], conns, d[0], d[1] + d[2], d[3] + d[4], d[5], n))
PY
