#!/usr/bin/env bash
# User-space instructions the service spends per request, counted by callgrind: the
# difference between a run answering N+1 requests and one answering 1, divided by N, so
# start-up and shut-down cancel out. Unlike req/s it does not depend on the machine's load.
#
#   bench/instructions_per_request.sh BINARY [PATH] [N]     (defaults: /_ping, 2000)
#
# Requests go one after another on one keep-alive connection to 127.0.0.1, mock mode.
set -euo pipefail
bin=$(realpath "$1")
path=${2:-/_ping}
n=${3:-2000}
# valgrind comes with the benchmark's packages (KELPO_NO_INSTALL=1: install nothing).
[ -n "${KELPO_NO_INSTALL:-}" ] || bash "$(dirname "$0")/../scripts/install-deps.sh" bench
command -v valgrind >/dev/null || { echo "valgrind is needed (scripts/install-deps.sh bench installs it)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/client.py" <<'PY'
import socket, sys, time
port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
deadline = time.time() + 30
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("no server on port %d" % port)
        time.sleep(0.05)
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: probe/1\r\nAccept: */*\r\n\r\n" % (path, port)).encode()
buf = b""
for _ in range(n):
    s.sendall(req)
    while True:
        h = buf.find(b"\r\n\r\n")
        if h >= 0:
            length = 0
            for line in buf[:h].decode("latin-1").split("\r\n")[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if len(buf) >= h + 4 + length:
                buf = buf[h + 4 + length:]
                break
        data = s.recv(65536)
        if not data:
            sys.exit("connection closed by the service")
        buf += data
s.close()
PY

# A port below the ephemeral range, free now.
free_port() {
    python3 -c 'import socket,random
for _ in range(200):
    p=random.randint(20000,32000); s=socket.socket()
    try: s.bind(("127.0.0.1",p)); print(p); break
    except OSError: pass
    finally: s.close()'
}

count() {  # count REQUESTS -> total instructions of the service
    local port out pid
    port=$(free_port)
    out="$work/callgrind.$1"
    PORT=$port USE_MOCK_DATA=1 valgrind --tool=callgrind --callgrind-out-file="$out" "$bin" \
        >"$work/log" 2>"$work/err" &
    pid=$!
    python3 "$work/client.py" "$port" "$1" "$path" || { kill "$pid"; wait "$pid" || true; cat "$work/err" >&2; exit 1; }
    kill -TERM "$pid"
    wait "$pid" || true
    awk '/^(summary|totals):/ {print $2; exit}' "$out"
}

one=$(count 1)
many=$(count $((n + 1)))
echo "GET $path: $(( (many - one) / n )) instructions per request (callgrind, $n requests)"
