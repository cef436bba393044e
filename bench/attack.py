#!/usr/bin/env python3
"""Hostile clients against the service on loopback, for bench.py's node-attack part.

  attack.py attack KIND PORT --conns N --seconds S [--source 127.0.0.1]
      KIND is slowloris (request heads never finished), slowbody (a body announced by
      Content-Length and trickled) or slowread (requests for a large answer, read at a
      crawl). Keeps N connections open or opening for S seconds, each reopened when the
      service closes it, then closes them all. Prints one JSON line of counts.

  attack.py probe PORT --seconds S [--source 127.0.0.2] [--every 0.1] [--limit 1.0]
      A well-behaved client: GET /_ping on a new connection every EVERY seconds for S
      seconds. Prints one JSON line: requests, those answered 200 within LIMIT seconds, the
      slowest answer.

Standard library only; every loop is bounded by the run's deadline.
"""

import argparse
import asyncio
import json
import random
import resource
import socket
import sys
import time

# One request's answer is large: the dummy-endpoint setting echoes its address, and "<" is
# written back as \u003c, so 48 KiB of body make an answer of about 288 KiB.
LARGE_BODY = b'{"ID":"' + b"<" * (48 * 1024) + b'"}'
LARGE_REQUEST = (b"POST /configurations/bleset HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                 b"Content-Length: " + str(len(LARGE_BODY)).encode() + b"\r\n\r\n" + LARGE_BODY)
SLOW_BODY_HEAD = (b"POST /configurations/bleset HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 65536\r\n\r\n")
SLOWLORIS_HEAD = b"GET /_ping HTTP/1.1\r\nHost: bench\r\n"


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Counts:
    def __init__(self):
        self.opened = 0
        self.failed_connects = 0
        self.closed_by_server = 0
        self.answered = 0  # connections on which the service sent anything (an answer or a refusal)
        self.open_now = 0
        self.open_peak = 0


async def hold(kind, port, source, deadline, counts, interval):
    """One attacking connection slot: connect, misbehave until the service closes the
    connection or the run ends, then connect again."""
    loop = asyncio.get_running_loop()
    while loop.time() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if kind == "slowread":
            # A small receive window: the answer cannot sit in the client's buffers.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.bind((source, 0))
            await asyncio.wait_for(loop.sock_connect(s, ("127.0.0.1", port)), max(0.01, deadline - loop.time()))
        except (OSError, asyncio.TimeoutError):
            counts.failed_connects += 1
            s.close()
            await asyncio.sleep(0.05)
            continue
        counts.opened += 1
        counts.open_now += 1
        counts.open_peak = max(counts.open_peak, counts.open_now)
        try:
            await misbehave(kind, s, loop, deadline, counts, interval)
        except OSError:
            counts.closed_by_server += 1
        finally:
            counts.open_now -= 1
            s.close()
        # Reopen at once, as an attacker does, but give the loop a turn.
        await asyncio.sleep(0.01)


async def misbehave(kind, s, loop, deadline, counts, interval):
    if kind == "slowloris":
        await loop.sock_sendall(s, SLOWLORIS_HEAD)
        trickle = b"X-Wait: 1\r\n"
    elif kind == "slowbody":
        await loop.sock_sendall(s, SLOW_BODY_HEAD)
        trickle = b" "
    else:
        await loop.sock_sendall(s, LARGE_REQUEST)
        trickle = None
    # First trickle at a random moment, so the connections do not move in step.
    wait = random.uniform(0.2, interval)
    while loop.time() < deadline:
        try:
            got = await asyncio.wait_for(loop.sock_recv(s, 64 if trickle is None else 4096),
                                         min(wait, max(0.01, deadline - loop.time())))
        except asyncio.TimeoutError:
            got = None
        if got == b"":
            counts.closed_by_server += 1
            return
        if got:
            counts.answered += 1
            if trickle is not None:
                # A refusal: nothing more to hold on this connection.
                return
            # Reading at a crawl: 64 bytes each interval.
            await asyncio.sleep(min(interval, max(0.0, deadline - loop.time())))
            wait = 0.01
            continue
        if trickle is not None:
            await loop.sock_sendall(s, trickle)
        wait = interval


async def attack(kind, port, conns, seconds, source, interval):
    raise_nofile()
    loop = asyncio.get_running_loop()
    counts = Counts()
    deadline = loop.time() + seconds
    tasks = [asyncio.create_task(hold(kind, port, source, deadline, counts, interval)) for _ in range(conns)]
    await asyncio.gather(*tasks, return_exceptions=True)
    return counts


def probe(port, seconds, source, every, limit):
    """GET /_ping on a new connection at each tick; a late tick starts at once."""
    total = within = 0
    slowest = 0.0
    failures = {}
    start = time.monotonic()
    tick = start
    while tick < start + seconds:
        now = time.monotonic()
        if tick > now:
            time.sleep(tick - now)
        t0 = time.monotonic()
        status = None
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind((source, 0))
                s.settimeout(limit)
                s.connect(("127.0.0.1", port))
                s.sendall(b"GET /_ping HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                data = b""
                while time.monotonic() - t0 < limit:
                    s.settimeout(max(0.001, limit - (time.monotonic() - t0)))
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                if data.startswith(b"HTTP/1.1 200 ") and data.endswith(b'{"status":"OK"}'):
                    status = 200
                else:
                    status = data[:12].decode(errors="replace") or "closed"
        except socket.timeout:
            status = "timeout"
        except OSError as e:
            status = type(e).__name__
        took = time.monotonic() - t0
        total += 1
        if status == 200 and took <= limit:
            within += 1
        else:
            failures[str(status)] = failures.get(str(status), 0) + 1
        slowest = max(slowest, took)
        tick = max(tick + every, time.monotonic())
    return {"requests": total, "within": within, "slowest_ms": round(slowest * 1000, 1), "failures": failures}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    a = sub.add_parser("attack")
    a.add_argument("kind", choices=("slowloris", "slowbody", "slowread"))
    a.add_argument("port", type=int)
    a.add_argument("--conns", type=int, default=2500)
    a.add_argument("--seconds", type=float, default=25)
    a.add_argument("--source", default="127.0.0.1")
    a.add_argument("--interval", type=float, default=5.0, help="seconds between trickled bytes or reads")
    p = sub.add_parser("probe")
    p.add_argument("port", type=int)
    p.add_argument("--seconds", type=float, default=25)
    p.add_argument("--source", default="127.0.0.2")
    p.add_argument("--every", type=float, default=0.1)
    p.add_argument("--limit", type=float, default=1.0)
    args = ap.parse_args()
    if args.what == "attack":
        c = asyncio.run(attack(args.kind, args.port, args.conns, args.seconds, args.source, args.interval))
        print(json.dumps({"opened": c.opened, "failed_connects": c.failed_connects,
                          "closed_by_server": c.closed_by_server, "answered": c.answered, "open_peak": c.open_peak}))
    else:
        print(json.dumps(probe(args.port, args.seconds, args.source, args.every, args.limit)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
