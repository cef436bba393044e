#!/usr/bin/env python3
"""The service's benchmark run: GET /_ping side by side with the peer servers, the mock-mode
endpoints, start-up time, resident memory, the device-tool request rate against a plain spawn
loop, and the micro-benchmarks. Writes one dated markdown report.

Called by scripts/bench.sh after a release build; see --help. Standard library only.
"""

import argparse
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PAUSES_MS = 300.0  # the two pauses before the adapters are taken down
IDENTITY_TOOL = "/usr/bin/pexo_id"
SERIAL = "00123456"


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def cpu_list(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        elif part:
            out.append(int(part))
    return out


def free_port():
    """A free port below the usual ephemeral range, so that wrk's own client ports never
    take it between this check and the server's bind."""
    import random
    for _ in range(200):
        port = random.randint(20000, 31000)
        try:
            with socket.socket() as s:
                s.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path, timeout=1.0):
    """Status code of one GET on a new connection, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
            return (int(m.group(1)), data.split(b"\r\n\r\n", 1)[-1]) if m else (None, b"")
    except OSError:
        return (None, b"")


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def pss_kb(pid):
    """Proportional set size: private pages whole, shared ones divided among their users."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def source_commit():
    """The commit of the source tree for the report, or why there is none."""
    try:
        commit = subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty"], capture_output=True,
                                text=True, check=False).stdout.strip()
    except FileNotFoundError:
        print("bench.py: git is not installed: the report names no commit", file=sys.stderr)
        return "unknown (no git)"
    return commit or "unknown (not a git checkout)"


def threads_of(pid):
    return status_kb(pid, "Threads")


class Server:
    """The service as a child process pinned to the server CPUs; output kept in files."""

    def __init__(self, args, port, env_extra=None, unset=(), stage=None, path_first=None, binary=None, wrapper=(),
                 nofile=None):
        self.port = port
        binary = str(binary or args.binary)
        self.work = tempfile.mkdtemp(prefix="kelpo-bench.")
        env = dict(os.environ)
        for k in ("USE_MOCK_DATA", "KELPO_MODE", *unset):
            env.pop(k, None)
        env["PORT"] = str(port)
        env["KELPO_MODE"] = "release"  # as the package's unit runs it
        if path_first:
            env["PATH"] = path_first + ":" + env.get("PATH", "/usr/bin:/bin")
        env.update(env_extra or {})
        argv = [*wrapper, binary]
        if stage:
            argv = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                    str(REPO / "tests/e2e/fakeroot.sh"), stage, self.work, *wrapper, binary]
        cpus = set(cpu_list(args.cpus))
        self.out = open(os.path.join(self.work, "stdout"), "wb")
        self.err = open(os.path.join(self.work, "stderr"), "wb")
        self.t0 = time.perf_counter()
        def prepare():
            os.sched_setaffinity(0, cpus)
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen(argv, env=env, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                     cwd=self.work, preexec_fn=prepare)
        self.pid = self.proc.pid

    def wait_ready(self, limit=10.0, poll=0.001):
        """Milliseconds from launch to the first 200 on GET /_ping."""
        deadline = time.perf_counter() + limit
        while time.perf_counter() < deadline:
            code, _ = http_get(self.port, "/_ping", timeout=0.5)
            if code == 200:
                return (time.perf_counter() - self.t0) * 1000.0
            if self.proc.poll() is not None:
                raise RuntimeError(f"service ended during start-up: {self.stderr()[-2000:]}")
            time.sleep(poll)
        raise RuntimeError("service did not answer 200 on /_ping in time")

    def stderr(self):
        return Path(self.work, "stderr").read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.out.close()
        self.err.close()
        subprocess.run(["rm", "-rf", self.work], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def to_ms(v):
    n = float(re.match(r"[\d.]+", v).group(0))
    if v.endswith("us"):
        return n / 1000.0
    if v.endswith("ms"):
        return n
    if v.endswith("s"):
        return n * 1000.0
    return n


def wrk(args, port, path, conns, duration, script=None, scheme="http"):
    threads = min(2, conns)
    argv = ["timeout", "-k", "5", str(duration + 20), "taskset", "-c", args.wrk_cpus, "wrk", f"-t{threads}",
            f"-c{conns}", f"-d{duration}s", "--timeout", "2s", "--latency"]
    if script:
        argv += ["-s", script]
    argv.append(f"{scheme}://127.0.0.1:{port}{path}")
    out = subprocess.run(argv, capture_output=True, text=True, check=False).stdout
    res = {"rps": None, "p50": None, "p99": None, "errors": 0}
    m = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    if m:
        res["rps"] = float(m.group(1))
    for pct, key in (("50%", "p50"), ("99%", "p99")):
        m = re.search(rf"^\s+{pct}\s+(\S+)", out, re.M)
        if m:
            res[key] = to_ms(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        res["errors"] += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        res["errors"] += int(m.group(1))
    return res


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=0):
    if v is None:
        return "–"
    return f"{v:,.{digits}f}".replace(",", " ")


def verdict(ok):
    return "–" if ok is None else ("met" if ok else "**missed**")


# ------------------------------------------------------------------ GET /_ping with peers

def ping_rounds(args, tmp):
    """Runs peers.sh ROUNDS times; returns {(server, conns): [row per round]}."""
    rows = {}
    notes = []
    for r in range(args.rounds):
        raw = os.path.join(tmp, f"peers-{r}.tsv")
        md = os.path.join(tmp, f"peers-{r}.md")
        port = free_port()
        cmd = f"USE_MOCK_DATA=1 KELPO_MODE=release exec '{args.binary}'"
        argv = ["bash", str(args.peers), "--cpus", args.cpus, "--duration", str(args.duration),
                "--target", "kelpo", cmd, str(port), "--raw", raw, "--out", md,
                # A fresh range each round: the default one may be held by another run on this machine.
                "--port-base", str(free_port())]
        if args.thread_floor.exists():
            argv[-6:-6] = ["--target", "thread-floor", f"exec '{args.thread_floor}'", str(free_port())]
        if args.reference_binary:
            argv[-6:-6] = ["--target", "kelpo-static",
                           f"USE_MOCK_DATA=1 KELPO_MODE=release exec '{args.reference_binary}'", str(free_port())]
        if args.peers_install and r == 0:
            argv.append("--install")
        if args.peers_only:
            argv += ["--only", args.peers_only]
        log(f"peers round {r + 1}/{args.rounds}")
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=False, timeout=3600)
        if not os.path.exists(raw):
            notes.append(f"round {r + 1}: peers.sh wrote no figures")
            continue
        with open(raw) as f:
            header = f.readline().rstrip("\n").split("\t")
            for line in f:
                rec = dict(zip(header, line.rstrip("\n").split("\t")))
                rec["round"] = r
                rows.setdefault((rec["server"], int(rec["conns"])), []).append(rec)
        if r == 0:
            with open(md) as f:
                notes.append("First round as peers.sh printed it:\n\n" + f.read().strip())
    return rows, notes


def num(rec, key):
    try:
        v = float(rec[key])
        return v
    except (KeyError, ValueError):
        return None


def ping_report(args, rows):
    conns = sorted({c for (_, c) in rows})
    servers = []
    for (s, _) in rows:
        if s not in servers:
            servers.append(s)
    lines = ["## GET /_ping, side by side", "",
             f"Servers pinned to CPUs {args.cpus}, wrk on {args.wrk_cpus}; {args.rounds} rounds of "
             f"{args.duration} s per connection count; medians over the rounds. Ratios are taken within each "
             "round (same run), then the median of the ratios is shown.", ""]
    head = "| server | check | start ms | idle RSS MiB | peak RSS MiB |" + "".join(f" c{c} req/s | c{c} p99 ms |" for c in conns) + " errors |"
    lines += [head, "|" + "---|" * (head.count("|") - 1)]
    for s in servers:
        first = rows[(s, conns[0])][0]
        cells = [s, first.get("check", ""), fmt(med([num(r, "start_ms") for r in rows[(s, conns[0])]])),
                 fmt(med([num(r, "idle_rss_kb") for r in rows[(s, conns[0])]]) and med([num(r, "idle_rss_kb") for r in rows[(s, conns[0])]]) / 1024, 1),
                 fmt(med([num(r, "peak_hwm_kb") for r in rows[(s, conns[0])]]) and med([num(r, "peak_hwm_kb") for r in rows[(s, conns[0])]]) / 1024, 1)]
        errors = 0
        for c in conns:
            recs = rows.get((s, c), [])
            cells += [fmt(med([num(r, "req_per_s") for r in recs])), fmt(med([num(r, "p99_ms") for r in recs]), 2)]
            errors += sum(int(num(r, "errors") or 0) for r in recs)
        cells.append(str(errors))
        lines.append("| " + " | ".join(cells) + " |")

    def ratio(a, b, c, key="req_per_s"):
        # Paired by round: a server missing from one round leaves that round out.
        rb = {y["round"]: y for y in rows.get((b, c), [])}
        vals = []
        for x in rows.get((a, c), []):
            y = rb.get(x["round"])
            if y is None:
                continue
            vx, vy = num(x, key), num(y, key)
            if vx is not None and vy:
                vals.append(vx / vy)
        return med(vals)

    lines += ["", "Ratios of the service (kelpo) to its peers, median of per-round ratios:", "",
              "| conns | ×nginx-1w | ×nginx-2w | ×go-nethttp | ×node-http | ×thread-floor | p99 ×nginx-2w | "
              "thread-floor ×nginx-2w |", "|---|---|---|---|---|---|---|---|"]
    ratios = {}
    keys = ("nginx-1w", "nginx-2w", "go-nethttp", "node-http", "thread-floor")
    for c in conns:
        ratios[c] = {p: ratio("kelpo", p, c) for p in keys}
        ratios[c]["p99"] = ratio("kelpo", "nginx-2w", c, "p99_ms")
        ratios[c]["floor"] = ratio("thread-floor", "nginx-2w", c)
        lines.append(f"| {c} | " + " | ".join(fmt(ratios[c][k], 2) for k in (*keys, "p99", "floor")) + " |")
    lines += ["", "kelpo is the service as the package ships it (C++ runtime and libraries linked in, the C "
              "library shared; release mode, request log to a file). thread-floor (bench/thread_floor.cpp) is the "
              "design's ceiling: one blocking thread per connection that only reads the head and sends the fixed "
              "answer, without parsing, routing or request log."]
    if any(s == "kelpo-static" for (s, _) in rows):
        lines += ["", "The fully static build (C library included) as a reference, same rounds:", "",
                  "| conns | kelpo-static ×thread-floor | kelpo-static ×kelpo |", "|---|---|---|"]
        for c in conns:
            ratios[c]["static-floor"] = ratio("kelpo-static", "thread-floor", c)
            lines.append(f"| {c} | {fmt(ratios[c]['static-floor'], 2)} | {fmt(ratio('kelpo-static', 'kelpo', c), 2)} |")
    return lines, ratios, rows


# ------------------------------------------------------------------ mock endpoints, memory, start-up

def write_lua(tmp):
    path = os.path.join(tmp, "bleset.lua")
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.body = \'{"ID":"C2:B6:48:17:48:A8"}\'\n'
                'wrk.headers["Content-Type"] = "application/json"\n')
    return path


def mock_endpoints(args, tmp):
    lua = write_lua(tmp)
    results = {}
    notes = []
    with Server(args, free_port(), {"USE_MOCK_DATA": "1"}) as srv:
        srv.wait_ready()
        code, body = http_get(srv.port, "/sn")
        sn_ok = code == 200
        if not sn_ok:
            notes.append(f"GET /sn answered {code} in mock mode: not measured")
        for r in range(args.rounds):
            for c in args.conns:
                if sn_ok:
                    results.setdefault(("GET /sn", c), []).append(wrk(args, srv.port, "/sn", c, args.duration))
                results.setdefault(("POST /configurations/bleset", c), []).append(
                    wrk(args, srv.port, "/configurations/bleset", c, args.duration, lua))
                time.sleep(0.5)
    lines = ["## Mock-mode endpoints (no peer)", "",
             f"Same pinning; {args.rounds} rounds of {args.duration} s, medians. bleset is POSTed the JSON body "
             '`{"ID":"C2:B6:48:17:48:A8"}`.', "",
             "| endpoint | conns | req/s | p50 ms | p99 ms | errors |", "|---|---|---|---|---|---|"]
    for (ep, c), recs in results.items():
        lines.append(f"| {ep} | {c} | {fmt(med([r['rps'] for r in recs]))} | {fmt(med([r['p50'] for r in recs]), 3)} | "
                     f"{fmt(med([r['p99'] for r in recs]), 2)} | {sum(r['errors'] for r in recs)} |")
    return lines + [""] + notes, results


def startup(args, tmp):
    # hciconfig as on the board: a tool that takes the adapter down at once.
    fake = os.path.join(tmp, "fakebin")
    os.makedirs(fake, exist_ok=True)
    with open(os.path.join(fake, "hciconfig"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(fake, "hciconfig"), 0o755)
    times = []
    for _ in range(args.startup_runs):
        with Server(args, free_port(), {"USE_MOCK_DATA": "1"}, path_first=fake) as srv:
            times.append(srv.wait_ready(poll=0.0005))
    beyond = [t - PAUSES_MS for t in times]
    lines = ["## Start-up", "",
             f"Launch to the first 200 on GET /_ping, {len(times)} runs (a do-nothing hciconfig first on PATH; "
             f"polled every 0.5 ms on a new connection). Beyond = minus the {PAUSES_MS:.0f} ms of pauses.", "",
             "| runs | median ms | min ms | max ms | median beyond pauses ms | max beyond pauses ms |",
             "|---|---|---|---|---|---|",
             f"| {len(times)} | {fmt(med(times), 1)} | {fmt(min(times), 1)} | {fmt(max(times), 1)} | "
             f"{fmt(med(beyond), 1)} | {fmt(max(beyond), 1)} |"]
    return lines, med(beyond)


def memory_of(args, binary):
    rounds = []
    for _ in range(args.rounds):
        with Server(args, free_port(), {"USE_MOCK_DATA": "1"}, binary=binary) as srv:
            srv.wait_ready()
            # A station's first contact: a ping and a JSON body bound.
            http_get(srv.port, "/_ping")
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "5", "-H", "Content-Type: application/json",
                            "--data", '{"ID":"C2:B6:48:17:48:A8"}',
                            f"http://127.0.0.1:{srv.port}/configurations/bleset"], check=False)
            time.sleep(1.0)
            idle = status_kb(srv.pid, "VmRSS")
            idle_anon = status_kb(srv.pid, "RssAnon")
            idle_pss = pss_kb(srv.pid)
            proc = subprocess.Popen(["timeout", "-k", "5", str(args.duration + 20), "taskset", "-c", args.wrk_cpus,
                                     "wrk", "-t2", "-c256", f"-d{args.duration}s", "--timeout", "2s",
                                     f"http://127.0.0.1:{srv.port}/_ping"], stdout=subprocess.DEVNULL)
            samples, nthreads = [], []
            while proc.poll() is None:
                time.sleep(0.25)
                v = status_kb(srv.pid, "VmRSS")
                if v:
                    samples.append(v)
                    nthreads.append(threads_of(srv.pid) or 0)
            # Connection threads end when their connections close; give them a moment.
            time.sleep(2.0)
            after = status_kb(srv.pid, "VmRSS")
            # The kernel updates the high-water mark lazily: a sample may have seen more.
            hwm = max(filter(None, [status_kb(srv.pid, "VmHWM"), *samples]), default=None)
            rounds.append({"idle": idle, "idle_anon": idle_anon, "idle_pss": idle_pss,
                           "load": max(samples) if samples else None,
                           "after": after, "hwm": hwm, "threads": max(nthreads) if nthreads else None})
    return {k: med([r[k] for r in rounds]) for k in rounds[0]}


def memory(args):
    builds = [("as shipped (C library shared)", args.binary)]
    if args.reference_binary and Path(args.reference_binary).exists():
        builds.append(("fully static (reference)", Path(args.reference_binary)))
    lines = ["## Resident memory", "",
             f"VmRSS of the service (mock mode, release mode): idle 1 s after a ping and one JSON POST; the largest "
             f"of samples every 0.25 s under wrk with 256 connections on GET /_ping for {args.duration} s; 2 s after "
             f"the load ended. Median of {args.rounds} rounds. RssAnon is the private part; the rest of RSS is the "
             "program's and shared libraries' code pages (page cache, shared with other processes). Pss "
             "(/proc/PID/smaps_rollup, idle) counts private pages whole and each shared page divided among the "
             "processes that map it: the C library's pages of the shipped form are shared with the rest of the "
             "system. VmHWM is the peak RSS over the run (or the largest sample, if higher), reached under the 256 connections.", "",
             "| build | idle MiB | idle Pss MiB | idle RssAnon MiB | at 256 conns MiB | threads at 256 | "
             "after load MiB | after − idle MiB | VmHWM MiB |", "|---|---|---|---|---|---|---|---|---|"]
    first = None
    mib = lambda v: v / 1024 if v else None
    for name, binary in builds:
        m = memory_of(args, binary)
        first = first or m
        lines.append(f"| {name} | {fmt(mib(m['idle']), 2)} | {fmt(mib(m['idle_pss']), 2)} | "
                     f"{fmt(mib(m['idle_anon']), 2)} | {fmt(mib(m['load']), 2)} | "
                     f"{fmt(m['threads'])} | {fmt(mib(m['after']), 2)} | "
                     f"{fmt(m['after'] and m['idle'] and (m['after'] - m['idle']) / 1024, 2)} | {fmt(mib(m['hwm']), 2)} |")
    return lines, first


# ------------------------------------------------------------------ real-mode device tool

def device_tool(args, tmp):
    stage = os.path.join(tmp, "stage")
    tool = stage + IDENTITY_TOOL
    os.makedirs(os.path.dirname(tool), exist_ok=True)
    with open(tool, "w") as f:
        f.write(f"#!/bin/sh\necho \"KELPO-{SERIAL}\"\n")
    os.chmod(tool, 0o755)
    lines = ["## Device-tool requests in real mode", "",
             f"GET /sn in real mode runs the identity tool {IDENTITY_TOOL} (a shell script printing one line, "
             "placed there in a private mount namespace). The limit is bench/spawn_loop in the same kind of "
             "namespace: posix_spawn of the same tool, read its output, wait, in a loop on as many threads as wrk has "
             f"connections, pinned the same way. {args.rounds} rounds of {args.duration} s, medians.", ""]
    results = {}
    with Server(args, free_port(), unset=("USE_MOCK_DATA",), stage=stage) as srv:
        srv.wait_ready()
        code, body = http_get(srv.port, "/sn")
        if code != 200 or SERIAL.encode() not in body:
            return lines + [f"GET /sn in real mode answered {code} {body[:80]!r}: not measured."], None
        for r in range(args.rounds):
            for c in args.tool_conns:
                results.setdefault(("service", c), []).append(wrk(args, srv.port, "/sn", c, args.duration)["rps"])
                time.sleep(0.5)
    cpus = set(cpu_list(args.cpus))
    # The loop runs in a private mount namespace over the same staged tree, so both spawn the
    # tool through the same overlay.
    work = tempfile.mkdtemp(prefix="kelpo-bench-loop.")
    loop = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", str(REPO / "tests/e2e/fakeroot.sh"),
            stage, work, str(args.spawn_loop)]
    for r in range(args.rounds):
        for c in args.tool_conns:
            out = subprocess.run(loop + [str(args.duration), str(c), IDENTITY_TOOL], capture_output=True,
                                 text=True, check=False, preexec_fn=lambda: os.sched_setaffinity(0, cpus)).stdout
            m = re.search(r"spawns/s: ([\d.]+)", out)
            results.setdefault(("loop", c), []).append(float(m.group(1)) if m else None)
    subprocess.run(["rm", "-rf", work], check=False)
    lines += ["| conns / threads | service req/s | spawn loop runs/s | ratio |", "|---|---|---|---|"]
    ratios = {}
    for c in args.tool_conns:
        s, l = med(results[("service", c)]), med(results[("loop", c)])
        ratios[c] = s / l if s and l else None
        lines.append(f"| {c} | {fmt(s)} | {fmt(l)} | {fmt(ratios[c], 2)} |")
    return lines, ratios


# ------------------------------------------------------------------ micro-benchmarks

def micro(args):
    lines = ["## Micro-benchmarks", "", f"Google Benchmark, pinned to CPU {cpu_list(args.cpus)[0]}.", "",
             "| benchmark | time ns | CPU ns | iterations | counters |", "|---|---|---|---|---|"]
    for exe in args.micro:
        if not Path(exe).exists():
            lines.append(f"| {Path(exe).name}: not built | | | | |")
            continue
        out = subprocess.run(["taskset", "-c", str(cpu_list(args.cpus)[0]), exe, "--benchmark_format=json",
                              f"--benchmark_min_time={args.micro_time}"],
                             capture_output=True, text=True, check=False, timeout=900).stdout
        try:
            data = json.loads(out)
        except json.JSONDecodeError:
            lines.append(f"| {Path(exe).name}: no result | | | | |")
            continue
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                lines.append(f"| {b['name']} | error: {b.get('error_message', '')} | | | |")
                continue
            counters = []
            for k in ("items_per_second", "bytes_per_second", "discoveries"):
                if k in b:
                    v = b[k]
                    counters.append(f"{k}={v / 1e6:.2f}M" if v >= 1e6 else f"{k}={v:.0f}")
            unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            lines.append(f"| {b['name']} | {fmt(b['real_time'] * unit, 0)} | {fmt(b['cpu_time'] * unit, 0)} | "
                         f"{b['iterations']} | {' '.join(counters)} |")
    return lines


# ------------------------------------------------------------------ station server

def station(args):
    """bench/station_bench: the station server's store on SQLite and PostgreSQL."""
    exe = Path(args.station_bench)
    if not exe.exists():
        return ["## Station server store", "", f"{exe} is not built: not measured."], {}
    cmd = [str(exe), "--json", "--records", str(args.station_records), "--shift-units", str(args.station_units)]
    # The SQLite database is kept for the measurement through HTTP below, then removed.
    proc = subprocess.run(cmd, capture_output=True, text=True, check=False, timeout=3600,
                          env=dict(os.environ, KELPO_BENCH_KEEP="1"))
    rows = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    kept = re.search(r"^kept (.*)/records\.db$", proc.stderr, re.M)
    http = None
    if kept:
        try:
            http = station_http(args, kept.group(1))
        finally:
            subprocess.run(["rm", "-rf", kept.group(1)], check=False)
    lines = ["## Station server store", "",
             f"`{' '.join(cmd[:1] + cmd[2:])}`: {args.station_records:,} records filled in, then a "
             f"{args.station_units:,}-unit shift (every 20th unit tested twice, ten steps a record) stored one "
             "record per transaction through the store, as the server stores them; the history of one unit "
             "(400 units at random, the count of the selection included); the shift's dashboard (7 runs, "
             "JSON included). SQLite with synchronous=FULL in WAL mode; PostgreSQL 15 with its durable "
             "settings, through its Unix socket.", "",
             "| backend | records | stored records/s | history median ms | history p99 ms | "
             "shift dashboard median ms | max ms |", "|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['backend']} | {r['records']:,} | {fmt(r['store_per_second'])} | "
                     f"{fmt(r['history_median_ms'], 2)} | {fmt(r['history_p99_ms'], 2)} | "
                     f"{fmt(r['dashboard_median_ms'], 1)} | {fmt(r['dashboard_max_ms'], 1)} |")
    if http:
        lines += ["", "Through HTTP: `build-bench/kelpo-station` on that SQLite database, one request per new "
                  "connection on 127.0.0.1: GET /api/records?serial=… (200 units at random) median "
                  f"{fmt(http['history'], 2)} ms, p99 {fmt(http['history_p99'], 2)} ms; GET /api/dashboard of the "
                  f"shift median {fmt(http['dashboard'], 1)} ms ({http['dashboard_bytes']:,} bytes)."]
    if proc.returncode != 0:
        lines += ["", f"station_bench failed ({proc.returncode}): {proc.stderr.strip()[-400:]}"]
    return lines, {r["backend"]: r for r in rows}


def station_http(args, data_dir):
    """The history and the shift dashboard as the page gets them: kelpo-station serving the
    database station_bench left, timed from the client."""
    binary = Path(args.build) / "kelpo-station"
    if not binary.exists():
        return None
    port = free_port()
    env = dict(os.environ, KELPO_STATION_DATA=data_dir, KELPO_STATION_PORT=str(port), KELPO_MODE="release")
    proc = subprocess.Popen([str(binary)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while http_get(port, "/api/health")[0] != 200:
            if time.time() > deadline or proc.poll() is not None:
                return None
            time.sleep(0.05)
        import random
        rng = random.Random(17)
        history = []
        for _ in range(200):
            serial = f"F{rng.randrange(args.station_records // 2):07d}"
            t = time.perf_counter()
            status, _ = http_get(port, f"/api/records?serial={serial}", timeout=10)
            history.append((time.perf_counter() - t) * 1000)
            if status != 200:
                return None
        dash = []
        size = 0
        for _ in range(7):
            t = time.perf_counter()
            status, body = http_get(port, "/api/dashboard?from=2026-12-17T06:00:00Z&to=2026-12-17T14:00:00Z",
                                    timeout=30)
            dash.append((time.perf_counter() - t) * 1000)
            size = len(body)
            if status != 200:
                return None
        history.sort()
        return {"history": med(history), "history_p99": history[int(0.99 * (len(history) - 1))],
                "dashboard": med(dash), "dashboard_bytes": size}
    finally:
        proc.terminate()
        proc.wait(timeout=10)


# ------------------------------------------------------------------ station server under load

STATION_POSTERS = 50
STATION_GUESSERS = 64
STATION_PASSPHRASE = "line supervisor 7"


def start_station(args, data_dir, env_extra=None):
    """kelpo-station on SQLite in data_dir, on a free port; (process, port) once /api/health answers."""
    binary = Path(args.build) / "kelpo-station"
    port = free_port()
    # http_get names the host "bench": the station answers only the names it is told.
    env = dict(os.environ, KELPO_STATION_DATA=data_dir, KELPO_STATION_PORT=str(port), KELPO_MODE="release",
               KELPO_STATION_HOSTS="bench")
    for k in ("KELPO_STATION_DATABASE", "KELPO_STATION_DATABASE_FILE", "KELPO_STATION_SUPERVISOR_HASH",
              "KELPO_STATION_SUPERVISOR_HASH_FILE"):
        env.pop(k, None)
    env.update(env_extra or {})
    err = open(os.path.join(data_dir, "stderr"), "wb")
    proc = subprocess.Popen([str(binary)], env=env, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    deadline = time.time() + 30
    while http_get(port, "/api/health")[0] != 200:
        if time.time() > deadline or proc.poll() is not None:
            proc.kill()
            proc.wait()
            raise RuntimeError("kelpo-station did not start: " +
                               Path(data_dir, "stderr").read_text(errors="replace")[-400:])
        time.sleep(0.05)
    return proc, port


def stop_station(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def bench_record(rid, serial):
    step = lambda name, value, unit, low, high: {
        "name": name, "value": value, "unit": unit, "low": low, "high": high, "pattern": None,
        "verdict": "PASS", "note": "", "http_status": 200, "body": "{\"data\":\"OK\"}",
        "started_at": "2026-12-17T08:00:01Z", "ended_at": "2026-12-17T08:00:02Z", "attempt": 1}
    return json.dumps({
        "id": rid, "serial": serial, "station": "line-1", "operator": "ann", "work_order": "WO-BENCH",
        "node_address": "192.0.2.10:3000", "firmware": "01.04.02.1130", "sn_read": serial, "sn_programmed": "",
        "limit_set": {"name": "default", "version": 1}, "started_at": "2026-12-17T08:00:00Z",
        "ended_at": "2026-12-17T08:00:30Z", "verdict": "PASS",
        "steps": [step("ping", None, "", None, None), step("wifi_signal", -52, "dBm", -75, -10),
                  step("temperature", 24.5, "\u00b0C", 5, 50)]}).encode()


def guess_body(kind, worker, t, n):
    """A wrong guess: (path, body). kind "passphrase": the supervisor passphrase of a limit set;
    "login": the PIN of one of the bench's users (so names get locked out as well as addresses)."""
    if kind == "login":
        return "/api/login", json.dumps({"name": f"guard-{(worker * 8 + t) % 4}", "pin": f"{n % 10000:04d}x"}).encode()
    return "/api/limit-sets", json.dumps({"name": "default", "limits": {}, "passphrase": f"guess {worker} {t} {n}"}).encode()


def guess_worker(port, worker, threads, seconds, source_base, out, kind="passphrase"):
    """One process of guessers, each thread on its own keep-alive connection from its own
    loopback address until the deadline; puts (latencies ms, {status: count}) on out."""
    import http.client
    import threading
    lat, codes, lock = [], {}, threading.Lock()
    deadline = time.perf_counter() + seconds

    def client(t):
        source = (f"127.0.0.{source_base + worker * threads + t}", 0)
        mine, seen, n, conn = [], {}, 0, None
        while time.perf_counter() < deadline:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=source)
            path, body = guess_body(kind, worker, t, n)
            n += 1
            t0 = time.perf_counter()
            try:
                conn.request("POST", path, body, {"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                code = resp.status
                if resp.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                code = "error"
                conn.close()
                conn = None
            mine.append((time.perf_counter() - t0) * 1000)
            seen[code] = seen.get(code, 0) + 1
            if code == 429:
                time.sleep(0.01)  # a client told to wait tries again a moment later
        with lock:
            lat.extend(mine)
            for k, v in seen.items():
                codes[k] = codes.get(k, 0) + v

    ts = [threading.Thread(target=client, args=(t,)) for t in range(threads)]
    for th in ts:
        th.start()
    for th in ts:
        th.join()
    out.put((lat, codes))


def run_guessers(port, clients, seconds, source_base=2, kind="passphrase"):
    """clients spread over processes of at most 8 threads (the load generator's own lock stays out
    of the figures); all latencies and the status counts."""
    import multiprocessing
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    per = 8
    procs = []
    for w in range((clients + per - 1) // per):
        n = min(per, clients - w * per)
        p = ctx.Process(target=guess_worker, args=(port, w, n, seconds, source_base, out, kind))
        p.start()
        procs.append(p)
    lat, codes = [], {}
    for _ in procs:
        l, c = out.get(timeout=seconds + 120)
        lat.extend(l)
        for k, v in c.items():
            codes[k] = codes.get(k, 0) + v
    for p in procs:
        p.join(10)
    return lat, codes


def p99(values):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(0.99 * (len(values) - 1) + 0.5))]


POST_LUA = r"""
-- Each request a new record: ids unique per wrk thread, 25 serials shared by all, so attempt
-- numbers are given out under contention.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
local template = [[__BODY__]]
function request()
  n = n + 1
  local id = string.format("bench-%02d-%09d", tid, n)
  local serial = string.format("B%05d", (tid * 7919 + n) % 25)
  local body = template:gsub("@ID@", id):gsub("@SERIAL@", serial)
  return wrk.format("POST", "/api/records", {["Content-Type"] = "application/json"}, body)
end
"""


def station_posting(args):
    """50 clients posting records at once to kelpo-station on SQLite (wrk with a Lua script,
    each request a new record), latency from wrk."""
    data = tempfile.mkdtemp(prefix="kelpo-bench-station.")
    try:
        lua = os.path.join(data, "post.lua")
        with open(lua, "w") as f:
            f.write(POST_LUA.replace("__BODY__", bench_record("@ID@", "@SERIAL@").decode()))
        proc, port = start_station(args, data)
        try:
            res = wrk(args, port, "/api/records", STATION_POSTERS, args.station_load_seconds, lua)
            count = http_get(port, "/api/records?limit=1")
            stored = json.loads(count[1]).get("total") if count[0] == 200 else None
        finally:
            stop_station(proc)
    finally:
        subprocess.run(["rm", "-rf", data], check=False)
    return {"records_per_s": stored / args.station_load_seconds if stored else None, "p50": res["p50"],
            "p99": res["p99"], "stored": stored, "errors": res["errors"], "rps": res["rps"]}


def station_guessing(args):
    """64 clients guessing the supervisor passphrase, each from its own loopback address, while
    one client asks GET /api/health every 20 ms: the server's peak resident memory against idle,
    and the health answer's latency."""
    binary = Path(args.build) / "kelpo-station"
    hashed = subprocess.run([str(binary), "--hash-passphrase"], input=STATION_PASSPHRASE + "\n",
                            capture_output=True, text=True, check=True).stdout.strip()
    data = tempfile.mkdtemp(prefix="kelpo-bench-station.")
    try:
        proc, port = start_station(args, data, {"KELPO_STATION_SUPERVISOR_HASH": hashed})
        try:
            import http.client
            import threading
            health = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for _ in range(20):
                health.request("GET", "/api/health")
                health.getresponse().read()
            time.sleep(1.0)
            idle = status_kb(proc.pid, "VmRSS")
            result = {}
            load = threading.Thread(target=lambda: result.update(
                zip(("lat", "codes"), run_guessers(port, STATION_GUESSERS, args.station_load_seconds))))
            load.start()
            samples, lat, failed = [], [], 0
            while load.is_alive():
                t0 = time.perf_counter()
                try:
                    health.request("GET", "/api/health")
                    r = health.getresponse()
                    r.read()
                    ok = r.status == 200
                except (OSError, http.client.HTTPException):
                    ok = False
                    health.close()
                    health = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                lat.append((time.perf_counter() - t0) * 1000)
                failed += 0 if ok else 1
                v = status_kb(proc.pid, "VmRSS")
                if v:
                    samples.append(v)
                time.sleep(0.02)
            load.join()
            hwm = max(filter(None, [status_kb(proc.pid, "VmHWM"), *samples]), default=None)
            alive = proc.poll() is None
        finally:
            stop_station(proc)
    finally:
        subprocess.run(["rm", "-rf", data], check=False)
    return {"idle": idle, "peak": hwm, "growth": (hwm - idle) if hwm and idle else None,
            "health_p50": med(lat), "health_p99": p99(lat), "health_failed": failed, "alive": alive,
            "codes": result.get("codes", {}), "guesses": len(result.get("lat", []))}


STATION_LOGIN_GUESSERS = 20


def station_logins(args):
    """20 clients guessing PINs of the station's users at once (POST /api/login, each from its own
    loopback address), while one user logs in with the right PIN every 100 ms from an address of
    its own: the latency of every login answer, the server's peak resident memory against idle."""
    binary = Path(args.build) / "kelpo-station"
    data = tempfile.mkdtemp(prefix="kelpo-bench-station.")
    try:
        for i in range(4):
            subprocess.run([str(binary), "user", "add", "--name", f"guard-{i}", "--role", "operator"],
                           input="4711\n", capture_output=True, text=True, check=True,
                           env=dict(os.environ, KELPO_STATION_DATA=data))
        subprocess.run([str(binary), "user", "add", "--name", "anna", "--role", "operator"], input="0815\n",
                       capture_output=True, text=True, check=True, env=dict(os.environ, KELPO_STATION_DATA=data))
        proc, port = start_station(args, data)
        try:
            import http.client
            import threading
            time.sleep(1.0)
            idle = status_kb(proc.pid, "VmRSS")
            result = {}
            load = threading.Thread(target=lambda: result.update(zip(("lat", "codes"), run_guessers(
                port, STATION_LOGIN_GUESSERS, args.station_load_seconds, kind="login"))))
            load.start()
            right = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.1.1", 0))
            samples, lat, codes = [], [], {}
            body = json.dumps({"name": "anna", "pin": "0815"}).encode()
            while load.is_alive():
                t0 = time.perf_counter()
                try:
                    right.request("POST", "/api/login", body, {"Content-Type": "application/json"})
                    r = right.getresponse()
                    r.read()
                    code = r.status
                except (OSError, http.client.HTTPException):
                    code = "error"
                    right.close()
                    right = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                                       source_address=("127.0.1.1", 0))
                lat.append((time.perf_counter() - t0) * 1000)
                codes[code] = codes.get(code, 0) + 1
                v = status_kb(proc.pid, "VmRSS")
                if v:
                    samples.append(v)
                time.sleep(0.1)
            load.join()
            hwm = max(filter(None, [status_kb(proc.pid, "VmHWM"), *samples]), default=None)
            alive = proc.poll() is None
        finally:
            stop_station(proc)
    finally:
        subprocess.run(["rm", "-rf", data], check=False)
    guesses = result.get("lat", [])
    return {"idle": idle, "peak": hwm, "growth": (hwm - idle) if hwm and idle else None,
            "p50": med(guesses), "p99": p99(guesses), "right_p99": p99(lat), "right_codes": codes,
            "codes": result.get("codes", {}), "guesses": len(guesses), "alive": alive}


STATION_EXPORT_RECORDS = 100000
STATION_EXPORTERS = 6
STATION_HTTPS_CONNS = 16


def make_test_pki(directory):
    """A CA and a certificate for 127.0.0.1 from it (P-256), as the tests make them; the paths."""
    script = """set -e
gen() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "$@" 2>/dev/null; }
gen -x509 -keyout ca.key -out ca.pem -days 2 -subj "/CN=Bench CA"
gen -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \\
  -out server.pem 2>/dev/null
chmod 600 server.key
"""
    subprocess.run(["bash", "-c", script], cwd=directory, check=True)
    return {k: os.path.join(directory, f) for k, f in (("cert", "server.pem"), ("key", "server.key"),
                                                        ("ca", "ca.pem"))}


def https_ready(port, ca, limit=30.0):
    import http.client
    import ssl
    ctx = ssl.create_default_context(cafile=ca)
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=1, context=ctx)
            conn.request("GET", "/api/health")
            if conn.getresponse().status == 200:
                conn.close()
                return True
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.05)
    return False


def cpu_seconds(pid):
    """User and system CPU time of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def station_https(args):
    """GET /api/health with keep-alive (wrk, STATION_HTTPS_CONNS connections) on kelpo-station
    serving plain HTTP and on one serving HTTPS, both pinned to the servers' CPUs, back to back
    in each round: the ratio of each round, their median, and the servers' CPU time per request
    (which the machine's other load moves less than req/s)."""
    binary = Path(args.build) / "kelpo-station"
    data = tempfile.mkdtemp(prefix="kelpo-bench-station.")
    procs = {}
    try:
        pki = make_test_pki(data)
        servers = {}
        for scheme in ("http", "https"):
            port = free_port()
            # http_get names the host "bench", as for the other station benchmarks.
            env = dict(os.environ, KELPO_STATION_DATA=os.path.join(data, scheme), KELPO_STATION_PORT=str(port),
                       KELPO_MODE="release", KELPO_STATION_HOSTS="bench")
            for k in ("KELPO_STATION_DATABASE", "KELPO_STATION_DATABASE_FILE", "KELPO_STATION_TLS_CERT",
                      "KELPO_STATION_TLS_KEY"):
                env.pop(k, None)
            if scheme == "https":
                env.update(KELPO_STATION_TLS_CERT=pki["cert"], KELPO_STATION_TLS_KEY=pki["key"])
            procs[scheme] = subprocess.Popen(["taskset", "-c", args.cpus, str(binary)], env=env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if scheme == "https":
                ready = https_ready(port, pki["ca"])
            else:
                deadline = time.time() + 30
                while http_get(port, "/api/health")[0] != 200 and time.time() < deadline:
                    time.sleep(0.05)
                ready = http_get(port, "/api/health")[0] == 200
            if not ready:
                raise RuntimeError(f"kelpo-station ({scheme}) did not start")
            servers[scheme] = port
        rps = {"http": [], "https": []}
        cpu_us = {"http": [], "https": []}
        errors = 0
        for _ in range(args.rounds):
            for scheme, port in servers.items():
                before = cpu_seconds(procs[scheme].pid)
                res = wrk(args, port, "/api/health", STATION_HTTPS_CONNS, args.duration, scheme=scheme)
                used = cpu_seconds(procs[scheme].pid) - before
                rps[scheme].append(res["rps"])
                if res["rps"]:
                    cpu_us[scheme].append(used / (res["rps"] * args.duration) * 1e6)
                errors += res["errors"]
    finally:
        for proc in procs.values():
            stop_station(proc)
        subprocess.run(["rm", "-rf", data], check=False)
    ratios = [b / a for a, b in zip(rps["http"], rps["https"]) if a and b]
    plain_cpu, tls_cpu = med(cpu_us["http"]), med(cpu_us["https"])
    return {"http": med(rps["http"]), "https": med(rps["https"]), "ratio": med(ratios), "ratios": ratios,
            "errors": errors, "rounds": rps, "cpu_http": plain_cpu, "cpu_https": tls_cpu,
            "cpu_ratio": plain_cpu / tls_cpu if plain_cpu and tls_cpu else None}


def seed_records(db_file, count):
    """count records of three steps written straight into the station's SQLite database, in one
    transaction (an export reads the stored documents)."""
    import sqlite3
    con = sqlite3.connect(db_file, timeout=30)
    start = 1797494400  # 2026-12-17T08:00:00Z
    rows = []
    for i in range(count):
        when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start + i))
        rid, serial = f"bench-export-{i:08d}", f"E{i:08d}"
        doc = json.loads(bench_record(rid, serial))
        doc["started_at"] = doc["ended_at"] = when
        rows.append((rid, serial, when, (start + i) * 1000000, json.dumps(doc, separators=(",", ":"))))
    con.executemany(
        "INSERT INTO records (id, serial, attempt, verdict, station, operator, work_order, node_address, firmware,"
        " sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us, ended_us, stored_at,"
        " document) VALUES (?1, ?2, 1, 'PASS', 'line-1', 'ann', 'WO-BENCH', '192.0.2.10:3000', '01.04.02.1130', ?2,"
        " '', 'default', 1, ?3, ?3, ?4, ?4, ?3, ?5)", rows)
    con.commit()
    con.close()


def read_export(port, fmt_name, out, key):
    """GET /api/export as a browser download would read it; the bytes and the time."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    t0 = time.perf_counter()
    conn.request("GET", f"/api/export?format={fmt_name}")
    resp = conn.getresponse()
    n, lines = 0, 0
    while True:
        piece = resp.read(65536)
        if not piece:
            break
        n += len(piece)
        lines += piece.count(b"\n")
    out[key] = {"status": resp.status, "bytes": n, "lines": lines, "s": time.perf_counter() - t0,
                "chunked": (resp.getheader("Transfer-Encoding") or "") == "chunked"}
    conn.close()


def station_export(args):
    """An export of 100,000 records from kelpo-station on SQLite, then six at once: the server's
    resident memory (VmRSS sampled every 10 ms, and VmHWM) against idle, and afterwards."""
    import threading
    data = tempfile.mkdtemp(prefix="kelpo-bench-station.")
    try:
        proc, port = start_station(args, data)
        try:
            seed_records(os.path.join(data, "records.db"), STATION_EXPORT_RECORDS)
            for _ in range(20):
                http_get(port, "/api/health")
            time.sleep(1.0)
            idle = status_kb(proc.pid, "VmRSS")

            def sampled(threads):
                peak = 0
                for t in threads:
                    t.start()
                while any(t.is_alive() for t in threads):
                    peak = max(peak, status_kb(proc.pid, "VmRSS") or 0)
                    time.sleep(0.01)
                for t in threads:
                    t.join()
                return peak

            one = {}
            single_peak = sampled([threading.Thread(target=read_export, args=(port, "csv", one, 0))])
            many = {}
            multi_peak = sampled([threading.Thread(target=read_export, args=(port, "json", many, i))
                                  for i in range(STATION_EXPORTERS)])
            time.sleep(1.0)
            after = status_kb(proc.pid, "VmRSS")
            hwm = status_kb(proc.pid, "VmHWM")
            alive = proc.poll() is None
        finally:
            stop_station(proc)
    finally:
        subprocess.run(["rm", "-rf", data], check=False)
    csv = one.get(0, {})
    return {"idle": idle, "single_peak": max(single_peak, 0), "multi_peak": multi_peak, "hwm": hwm, "after": after,
            "csv": csv, "json": [many.get(i, {}) for i in range(STATION_EXPORTERS)], "alive": alive}


def station_load(args):
    lines = ["## Station server under load", "",
             f"The real `kelpo-station` (release build, SQLite with synchronous=FULL in WAL mode, data in a fresh "
             f"directory), {args.station_load_seconds} s each, every client on one keep-alive connection "
             "and timed from the client."]
    figures = {}
    # Each run on a fresh server and database; the median of the rounds, as elsewhere.
    rounds = [station_posting(args) for _ in range(args.rounds)]
    post = {k: med([r[k] for r in rounds]) for k in ("records_per_s", "p50", "p99", "stored")}
    post["errors"] = sum(r["errors"] for r in rounds)
    post["p99s"] = [r["p99"] for r in rounds]
    figures["post"] = post
    lines += ["", f"**{STATION_POSTERS} clients posting records at once** (wrk, {STATION_POSTERS} connections, "
              "each request a new record of three steps; 25 serials shared by all, so attempts are numbered "
              f"under contention), median of {args.rounds} rounds: {fmt(post['records_per_s'])} records/s stored "
              f"({fmt(post['stored'])} records counted afterwards), latency median {fmt(post['p50'], 1)} ms, p99 "
              f"{fmt(post['p99'], 1)} ms (rounds: {', '.join(fmt(v, 1) for v in post['p99s'])}); "
              f"{post['errors']} errors or answers other than 2xx in all."]
    rounds = [station_guessing(args) for _ in range(args.rounds)]
    guess = {k: med([r[k] for r in rounds]) for k in ("idle", "peak", "growth", "health_p50", "health_p99")}
    guess["growth_max"] = max(filter(None, (r["growth"] for r in rounds)), default=None)
    guess["health_failed"] = sum(r["health_failed"] for r in rounds)
    guess["alive"] = all(r["alive"] for r in rounds)
    guess["guesses"] = sum(r["guesses"] for r in rounds)
    guess["codes"] = {}
    for r in rounds:
        for k, v in r["codes"].items():
            guess["codes"][k] = guess["codes"].get(k, 0) + v
    figures["guess"] = guess
    mib = lambda kb: kb / 1024 if kb else None
    codes = ", ".join(f"{k}: {v:,}" for k, v in sorted(guess["codes"].items(), key=str))
    lines += ["", f"**{STATION_GUESSERS} clients guessing the supervisor passphrase at once** (Python, worker "
              "processes of 8 threads; POST "
              "/api/limit-sets with a wrong passphrase, each client from its own address 127.0.0.N, trying again "
              "10 ms after a 429), one more client asking GET /api/health every 20 ms on its own connection: "
              f"median of {args.rounds} rounds: VmRSS idle {fmt(mib(guess['idle']), 1)} MiB, peak "
              f"{fmt(mib(guess['peak']), 1)} MiB (+{fmt(mib(guess['growth']), 1)} MiB, the most in a round "
              f"+{fmt(mib(guess['growth_max']), 1)} MiB); health median {fmt(guess['health_p50'], 2)} ms, p99 "
              f"{fmt(guess['health_p99'], 2)} ms, {guess['health_failed']} health requests failed; "
              f"{guess['guesses']:,} guesses answered in all ({codes}); the server "
              f"{'kept running' if guess['alive'] else '**ended**'}."]
    rounds = [station_logins(args) for _ in range(args.rounds)]
    login = {k: med([r[k] for r in rounds]) for k in ("idle", "peak", "growth", "p50", "p99", "right_p99")}
    login["growth_max"] = max(filter(None, (r["growth"] for r in rounds)), default=None)
    login["alive"] = all(r["alive"] for r in rounds)
    login["guesses"] = sum(r["guesses"] for r in rounds)
    login["codes"], login["right_codes"] = {}, {}
    for r in rounds:
        for key in ("codes", "right_codes"):
            for k, v in r[key].items():
                login[key][k] = login[key].get(k, 0) + v
    figures["login"] = login
    codes = ", ".join(f"{k}: {v:,}" for k, v in sorted(login["codes"].items(), key=str))
    right = ", ".join(f"{k}: {v:,}" for k, v in sorted(login["right_codes"].items(), key=str))
    lines += ["", f"**{STATION_LOGIN_GUESSERS} clients guessing PINs at once** (Python, POST /api/login with wrong "
              "PINs for four users, each client from its own address 127.0.0.N, trying again 10 ms after a 429), "
              "one more user logging in with the right PIN every 100 ms from 127.0.1.1: median of "
              f"{args.rounds} rounds: login answers median {fmt(login['p50'], 1)} ms, p99 {fmt(login['p99'], 1)} ms "
              f"({login['guesses']:,} in all: {codes}); the right user's p99 {fmt(login['right_p99'], 1)} ms "
              f"({right}); VmRSS idle {fmt(mib(login['idle']), 1)} MiB, peak {fmt(mib(login['peak']), 1)} MiB "
              f"(+{fmt(mib(login['growth']), 1)} MiB, the most in a round +{fmt(mib(login['growth_max']), 1)} MiB); "
              f"the server {'kept running' if login['alive'] else '**ended**'}."]
    ex = station_export(args)
    figures["export"] = ex
    csv = ex["csv"]
    js = ex["json"]
    json_ok = sum(1 for j in js if j.get("status") == 200 and j.get("chunked"))
    lines += ["", f"**Exports of {STATION_EXPORT_RECORDS:,} records** (three steps each, written straight into the "
              "database first): one CSV export read by one client, then "
              f"{STATION_EXPORTERS} JSON exports of all of them at once; VmRSS sampled every 10 ms. Idle "
              f"{fmt(mib(ex['idle']), 1)} MiB; the CSV export ({fmt(csv.get('bytes', 0) / 1048576, 1)} MiB, "
              f"{fmt(csv.get('lines'))} lines, status {csv.get('status')}, "
              f"{'chunked' if csv.get('chunked') else 'not chunked'}, {fmt(csv.get('s'), 1)} s) peaked at "
              f"{fmt(mib(ex['single_peak']), 1)} MiB (+{fmt(mib(ex['single_peak'] - ex['idle']), 1)} MiB); "
              f"the {STATION_EXPORTERS} JSON exports ({json_ok} of {STATION_EXPORTERS} answered 200 chunked, "
              f"{fmt(sum(j.get('bytes', 0) for j in js) / 1048576, 1)} MiB in all, the slowest "
              f"{fmt(max((j.get('s') or 0) for j in js), 1)} s) peaked at {fmt(mib(ex['multi_peak']), 1)} MiB "
              f"(+{fmt(mib(ex['multi_peak'] - ex['idle']), 1)} MiB; VmHWM {fmt(mib(ex['hwm']), 1)} MiB); "
              f"afterwards {fmt(mib(ex['after']), 1)} MiB; the server "
              f"{'kept running' if ex['alive'] else '**ended**'}."]
    return lines, figures


# ------------------------------------------------------------------ node under hostile load

ATTACKS = (("slowloris", "slowloris: request heads never finished"),
           ("slowbody", "slow body: Content-Length announced, body trickled"),
           ("slowread", "slow read: 288 KiB answers read 64 bytes at a time"))
BODY_CLIENTS = 16
BODY_MIB = 30
BODY_BUDGET_MIB = 96  # ServerLimits::bodyMemory


def fds_of(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def attack_server(args, tmp, board):
    """The service in mock mode as the e2e tests run it: device tools are fakes (a do-nothing
    hciconfig) in a private mount namespace; the unit's descriptor limit."""
    stage = os.path.join(tmp, "attack-stage")
    for d in ("usr/bin", "usr/sbin"):
        os.makedirs(os.path.join(stage, d), exist_ok=True)
        tool = os.path.join(stage, d, "hciconfig")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(tool, 0o755)
    if board:
        return Server(args, free_port(), {"USE_MOCK_DATA": "1"}, stage=stage, binary=args.board_binary,
                      wrapper=args.board_wrapper.split(), nofile=8192)
    return Server(args, free_port(), {"USE_MOCK_DATA": "1"}, stage=stage, nofile=8192)


def idle_figures(pid):
    time.sleep(1.0)
    return {"fds": fds_of(pid), "threads": threads_of(pid), "rss": status_kb(pid, "VmRSS")}


def back_to_idle(pid, idle, limit):
    """Seconds until descriptors and threads are back at their idle counts (None if not
    within the limit), and the figures then."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        if fds_of(pid) == idle["fds"] and threads_of(pid) == idle["threads"]:
            break
        time.sleep(0.1)
    took = time.monotonic() - t0
    # The last connection thread's memory goes back a moment after it is joined.
    time.sleep(1.0)
    now = {"fds": fds_of(pid), "threads": threads_of(pid), "rss": status_kb(pid, "VmRSS")}
    ok = now["fds"] == idle["fds"] and now["threads"] == idle["threads"]
    return (took if ok else None), now


def one_attack(args, srv, kind, idle):
    script = str(REPO / "bench/attack.py")
    pin = ["taskset", "-c", args.wrk_cpus]
    bound = str(args.attack_seconds + 30)
    attacker = subprocess.Popen(["timeout", "-k", "5", bound, *pin, sys.executable, script, "attack", kind,
                                 str(srv.port), "--conns", str(args.attack_conns), "--seconds",
                                 str(args.attack_seconds), "--source", "127.0.0.1"],
                                stdout=subprocess.PIPE, text=True)
    # The probe starts once the attack is under way and ends before it.
    time.sleep(2.0)
    probe = subprocess.Popen(["timeout", "-k", "5", bound, *pin, sys.executable, script, "probe", str(srv.port),
                              "--seconds", str(args.attack_seconds - 4), "--source", "127.0.0.2", "--every", "0.1",
                              "--limit", "1.0"], stdout=subprocess.PIPE, text=True)
    peak_fds = peak_threads = 0
    while attacker.poll() is None:
        peak_fds = max(peak_fds, fds_of(srv.pid) or 0)
        peak_threads = max(peak_threads, threads_of(srv.pid) or 0)
        time.sleep(0.25)
    a_out, _ = attacker.communicate()
    p_out, _ = probe.communicate()
    a = json.loads(a_out.strip().splitlines()[-1]) if a_out.strip() else {}
    p = json.loads(p_out.strip().splitlines()[-1]) if p_out.strip() else {}
    took, after = back_to_idle(srv.pid, idle, 30.0)
    alive = srv.proc.poll() is None
    share = 100.0 * p["within"] / p["requests"] if p.get("requests") else None
    return {"kind": kind, "attack": a, "probe": p, "share": share, "peak_fds": peak_fds,
            "peak_threads": peak_threads, "idle": idle, "after": after, "idle_s": took, "alive": alive}


def body_client(port, head, body, results):
    """Sends one large body while reading the answer, which may come (a refusal) before the
    body is all sent."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            def send():
                try:
                    s.sendall(head + body)
                except OSError:
                    pass
            writer = threading.Thread(target=send)
            writer.start()
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            writer.join()
        m = re.match(rb"HTTP/1\.1 (\d{3})", data)
        results.append(int(m.group(1)) if m else None)
    except OSError:
        results.append(None)


def concurrent_bodies(srv):
    """Peak RSS (VmHWM) above idle while 16 clients post 30 MiB JSON bodies at once."""
    idle = status_kb(srv.pid, "VmRSS")
    body = b'{"ID":"7","pad":"' + b"x" * (BODY_MIB << 20) + b'"}'
    head = (b"POST /configurations/bleset HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    results = []
    clients = [threading.Thread(target=body_client, args=(srv.port, head, body, results)) for _ in range(BODY_CLIENTS)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(180)
    peak = status_kb(srv.pid, "VmHWM")
    return {"idle": idle, "peak": peak, "above": peak - idle if peak and idle else None,
            "ok": results.count(200), "busy": results.count(503), "other": len(results) - results.count(200)
            - results.count(503)}


def node_attack(args, tmp):
    builds = [("native", False)]
    notes = []
    if args.board_binary and Path(args.board_binary).exists():
        builds.append(("board (armhf) under " + args.board_wrapper, True))
    else:
        notes.append(f"The board build {args.board_binary or '(none given)'} is missing: build it with "
                     "scripts/build-board.sh; not measured under emulation.")
    lines = ["## The service under hostile load", "",
             f"Mock mode, release mode, in a private mount namespace with a do-nothing hciconfig, descriptor limit "
             f"8,192, pinned to CPUs {args.cpus}. Each attack: {args.attack_conns:,} connections from 127.0.0.1 kept "
             f"open or opening for {args.attack_seconds} s (bench/attack.py; each reopened as soon as the service "
             "closes it). Meanwhile a second client bound to 127.0.0.2 sends GET /_ping on a new connection every "
             "100 ms; answered = a 200 within 1 s. Then the attacker closes everything and the service must come "
             "back to its idle descriptors and threads within 30 s. Connections and threads are the service's "
             "peak open descriptors and threads during the attack (the address cap is 256). Under the emulator "
             "the resident size is the emulator's: it keeps what it allocated for the guest's hundreds of threads.", "",
             "| build | attack | probes answered within 1 s | slowest probe ms | attacker connections opened | "
             "peak descriptors | peak threads | idle fds / threads / RSS MiB | after fds / threads / RSS MiB | "
             "back to idle s |", "|---|---|---|---|---|---|---|---|---|---|"]
    results = {}
    for name, board in builds:
        for kind, what in ATTACKS:
            try:
                with attack_server(args, tmp, board) as srv:
                    srv.wait_ready(limit=60.0 if board else 10.0)
                    http_get(srv.port, "/_ping")
                    idle = idle_figures(srv.pid)
                    r = one_attack(args, srv, kind, idle)
            except (RuntimeError, OSError, ValueError, KeyError) as e:
                notes.append(f"{name}, {kind}: failed: {type(e).__name__}: {e}")
                continue
            results[(name, kind)] = r
            p = r["probe"]
            mib = lambda v: fmt(v / 1024, 1) if v else "–"
            lines.append(f"| {name} | {what} | {p.get('within', '–')} of {p.get('requests', '–')} "
                         f"({fmt(r['share'], 1)} %) | {fmt(p.get('slowest_ms'), 0)} | "
                         f"{fmt(r['attack'].get('opened'))} | {r['peak_fds']} | {r['peak_threads']} | "
                         f"{idle['fds']} / {idle['threads']} / {mib(idle['rss'])} | "
                         f"{r['after']['fds']} / {r['after']['threads']} / {mib(r['after']['rss'])} | "
                         f"{fmt(r['idle_s'], 1) if r['idle_s'] is not None else 'not within 30 s'} |")
            if p.get("failures"):
                notes.append(f"{name}, {kind}: probes that failed: {p['failures']}.")
            if not r["alive"]:
                notes.append(f"{name}, {kind}: the service ended during the run.")
    lines += ["", f"Request bodies: {BODY_CLIENTS} clients post a {BODY_MIB} MiB JSON body each at once to "
              f"/configurations/bleset (fresh service); the bodies held in memory share one budget of "
              f"{BODY_BUDGET_MIB} MiB, past which a body is refused (503) before it is read. Peak = VmHWM. Under "
              "the emulator the resident size is the emulator's (its own heap and translation cache included).", "",
              "| build | idle MiB | peak MiB | peak above idle MiB | answered 200 / 503 / other |", "|---|---|---|---|---|"]
    for name, board in builds:
        try:
            with attack_server(args, tmp, board) as srv:
                srv.wait_ready(limit=60.0 if board else 10.0)
                http_get(srv.port, "/_ping")
                time.sleep(1.0)
                b = concurrent_bodies(srv)
        except (RuntimeError, OSError) as e:
            notes.append(f"{name}, bodies: failed: {type(e).__name__}: {e}")
            continue
        results[(name, "bodies")] = b
        lines.append(f"| {name} | {fmt(b['idle'] / 1024, 1)} | {fmt(b['peak'] / 1024, 1)} | "
                     f"{fmt(b['above'] and b['above'] / 1024, 1)} | {b['ok']} / {b['busy']} / {b['other']} |")
    return lines + [""] + notes, results, [name for name, _ in builds]


def runscreen(args):
    """The station page's own cost in Debian's chromium (tools/station-tests/lib/runscreen-bench.mjs)."""
    tools = REPO / "tools/station-tests"
    if not (tools / "node_modules/playwright-core").exists():
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=tools, check=True)
    env = dict(os.environ, KELPO_NATIVE_BUILD_DIR=str(Path(args.build).resolve()))
    r = subprocess.run(["node", "lib/runscreen-bench.mjs", "--units", str(args.runscreen_units), "--rounds",
                        str(args.rounds)], cwd=tools, env=env, capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        raise RuntimeError(f"runscreen-bench.mjs ended with {r.returncode}: {r.stderr[-2000:]}")
    f = json.loads(r.stdout.strip().splitlines()[-1])
    one, eight, keys = f["one"], f["eight"], f["keys"]
    lines = ["## The station page's run screen", "",
             "Debian's chromium (headless) on the real `kelpo-station` (SQLite) and scripted healthy nodes on "
             f"127.0.0.1 that take {f['nodeMs']} ms over each answer. Overhead of a unit: the time from the scan's "
             "Enter (its event time) to the frame that shows the verdict, minus the node's own answer times (each "
             "step's start to end in the unit's record).", "",
             f"**One slot**, {one['units']} units one after the other: overhead median {fmt(one['median'], 1)} ms.",
             "",
             f"**Eight slots run at once** ({args.rounds} rounds, {eight['units']} units, the eight scanned in quick "
             f"succession): overhead per unit median {fmt(eight['median'], 1)} ms, the most {fmt(eight['max'], 1)} ms.",
             "",
             f"**Keystrokes** typed into the scan field while the eight run ({keys['n']} keys): keydown to the next "
             f"frame median {fmt(keys['median'], 1)} ms, p95 {fmt(keys['p95'], 1)} ms."]
    return lines, f


# ------------------------------------------------------------------ main

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=str(REPO / "build-bench"))
    ap.add_argument("--peers", default=os.environ.get("KELPO_PEERS", str(REPO.parent / "shared/bench/peers.sh")))
    ap.add_argument("--peers-install", action="store_true", help="let peers.sh install wrk, nginx, Go, Express")
    ap.add_argument("--peers-only", default="", help="peers.sh --only list (nginx-1w is always kept)")
    ap.add_argument("--only", default="",
                    help="comma list of the parts to run alone: ping,mock,startup,memory,tool,micro,station,node-attack,runscreen")
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--conns", default="1 16 64 256")
    ap.add_argument("--tool-conns", default="1 4")
    ap.add_argument("--startup-runs", type=int, default=15)
    ap.add_argument("--micro-time", default="0.5")
    ap.add_argument("--station-records", type=int, default=1000000, help="records filled in before the station shift")
    ap.add_argument("--station-units", type=int, default=10000, help="units of the station shift")
    ap.add_argument("--station-load-seconds", type=int, default=10,
                    help="length of each station load run (posting clients, passphrase guessers)")
    ap.add_argument("--runscreen-units", type=int, default=15, help="units of the one-slot run screen measurement")
    ap.add_argument("--skip", default="",
                    help="comma list of parts to leave out: ping,mock,startup,memory,tool,micro,station,node-attack,runscreen")
    ap.add_argument("--reference-binary", default="",
                    help="the fully static build, measured beside the shipped one in the ping run and for memory")
    ap.add_argument("--attack-conns", type=int, default=2500, help="connections of each attack (node-attack)")
    ap.add_argument("--attack-seconds", type=int, default=25, help="length of each attack (node-attack)")
    ap.add_argument("--board-binary", default=str(REPO / "build-armhf/kelpo-testing-server"),
                    help="the board build, attacked under --board-wrapper beside the native one (node-attack)")
    ap.add_argument("--board-wrapper", default="qemu-arm", help="the emulator the board build runs under")
    ap.add_argument("--out", default="")
    args = ap.parse_args()

    args.conns = [int(c) for c in args.conns.split()]
    args.tool_conns = [int(c) for c in args.tool_conns.split()]
    build = Path(args.build).resolve()
    args.binary = build / "kelpo-testing-server"
    if args.reference_binary:
        args.reference_binary = str(Path(args.reference_binary).resolve())
    if args.board_binary:
        args.board_binary = str(Path(args.board_binary).resolve())
    args.spawn_loop = build / "bench/spawn_loop"
    args.thread_floor = build / "bench/thread_floor"
    args.micro = [str(build / "bench/hot_paths_bench"), str(build / "bench/ble_registry_bench")]
    args.station_bench = build / "bench/station_bench"
    srv = set(cpu_list(args.cpus))
    args.wrk_cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in srv) or args.cpus
    parts = ("ping", "mock", "startup", "memory", "tool", "micro", "station", "node-attack", "runscreen")
    skip = set(filter(None, args.skip.split(",")))
    only = set(filter(None, args.only.split(",")))
    if only - set(parts) or skip - set(parts):
        sys.exit(f"bench.py: the parts are {','.join(parts)}")
    if only:
        skip |= set(parts) - only
    if set(parts) - skip - {"station", "runscreen"} and not args.binary.exists():
        sys.exit(f"bench.py: {args.binary} is missing; build first (scripts/bench.sh)")

    stamp = time.strftime("%Y-%m-%d-%H%M", time.gmtime())
    out = Path(args.out) if args.out else REPO / "bench/results" / f"{stamp}.md"
    commit = source_commit()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    report = [f"# Benchmark {time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC", "",
              f"Commit {commit}; {os.cpu_count()} CPUs, load average at start {load}; release build as shipped "
              f"({build}); command: `{' '.join(sys.argv)}`.", ""]
    targets = []
    tmp = tempfile.mkdtemp(prefix="kelpo-bench-run.")

    def section(name, fn):
        """Runs one part; a failure is reported in its place and the run goes on."""
        if name in skip:
            return
        log(name)
        try:
            fn()
        except Exception as e:  # noqa: BLE001 - any failure of a part is reported, not fatal
            report.extend([f"## {name}", "", f"Failed: {type(e).__name__}: {e}", ""])

    def ping_part():
        if not Path(args.peers).exists():
            report.extend(["## GET /_ping, side by side", "", f"peers.sh not found at {args.peers}: not measured.", ""])
            return
        rows, notes = ping_rounds(args, tmp)
        lines, ratios, _ = ping_report(args, rows)
        report.extend(lines + [""])
        r = lambda c, k: ratios.get(c, {}).get(k)
        for c, k, lim, what in ((16, "thread-floor", 0.9, "≥ 0.9× thread-floor at 16"),
                                (64, "thread-floor", 0.9, "≥ 0.9× thread-floor at 64"),
                                (256, "thread-floor", 0.9, "≥ 0.9× thread-floor at 256"),
                                (1, "nginx-1w", 1.0, "≥ 1.0× nginx-1w at 1")):
            v = r(c, k)
            targets.append((f"GET /_ping req/s {what}", fmt(v, 2), verdict(None if v is None else v >= lim)))
        for c in args.conns:
            v = r(c, "go-nethttp")
            targets.append((f"GET /_ping req/s ≥ 1.2× go-nethttp at {c}", fmt(v, 2),
                            verdict(None if v is None else v >= 1.2)))
        v = r(64, "p99")
        targets.append(("p99 at 64 ≤ 1.5× nginx-2w", fmt(v, 2), verdict(None if v is None else v <= 1.5)))
        report.extend([n + "\n" for n in notes])

    def mock_part():
        lines, _ = mock_endpoints(args, tmp)
        report.extend(lines + [""])

    def startup_part():
        lines, beyond = startup(args, tmp)
        report.extend(lines + [""])
        targets.append(("start-up beyond the 300 ms of pauses ≤ 20 ms (median)", fmt(beyond, 1),
                        verdict(None if beyond is None else beyond <= 20)))

    def memory_part():
        lines, m = memory(args)
        report.extend(lines + [""])
        mib = lambda k: m[k] / 1024 if m[k] else None
        targets.append(("Pss idle ≤ 2 MiB (as shipped)", fmt(mib("idle_pss"), 2),
                        verdict(None if m["idle_pss"] is None else mib("idle_pss") <= 2)))
        targets.append(("peak RSS (VmHWM) at 256 connections ≤ 8 MiB", fmt(mib("hwm"), 2),
                        verdict(None if m["hwm"] is None else mib("hwm") <= 8)))
        d = (m["after"] - m["idle"]) / 1024 if m["after"] and m["idle"] else None
        targets.append(("RSS after load within 1 MiB of idle", fmt(d, 2), verdict(None if d is None else d <= 1)))

    def tool_part():
        lines, ratios = device_tool(args, tmp)
        report.extend(lines + [""])
        for c, v in (ratios or {}).items():
            targets.append((f"device-tool request rate ≥ 0.8× spawn loop ({c} conns)", fmt(v, 2),
                            verdict(None if v is None else v >= 0.8)))

    def station_part():
        lines, rows = station(args)
        report.extend(lines + [""])
        lite = rows.get("sqlite", {})
        h, d = lite.get("history_median_ms"), lite.get("dashboard_median_ms")
        targets.append(("station: history of one unit among 1,000,000 records < 10 ms (SQLite, median)", fmt(h, 2),
                        verdict(None if h is None else h < 10)))
        targets.append(("station: dashboard of a 10,000-unit shift < 200 ms (SQLite, median)", fmt(d, 1),
                        verdict(None if d is None else d < 200)))
        lines, load = station_load(args)
        report.extend(lines + [""])
        post, guess = load.get("post", {}), load.get("guess", {})
        v = post.get("p99")
        targets.append((f"station: SQLite records/s at {STATION_POSTERS} posting clients (no target)",
                        fmt(post.get("records_per_s")), "–"))
        targets.append((f"station: SQLite p99 at {STATION_POSTERS} posting clients < 100 ms", fmt(v, 1),
                        verdict(None if v is None else v < 100)))
        g = guess.get("growth")
        targets.append((f"station: peak RSS under {STATION_GUESSERS} passphrase guessers within 256 MiB of idle "
                        "(MiB above idle)", fmt(g and g / 1024, 1), verdict(None if g is None else g <= 256 * 1024)))
        v = guess.get("health_p99")
        targets.append((f"station: GET /api/health p99 under {STATION_GUESSERS} passphrase guessers < 50 ms", fmt(v, 1),
                        verdict(None if v is None or guess.get("health_failed") else v < 50)))
        login = load.get("login", {})
        v = login.get("p99")
        targets.append((f"station: login p99 with {STATION_LOGIN_GUESSERS} concurrent guessers <= 500 ms", fmt(v, 1),
                        verdict(None if v is None else v <= 500)))
        g = login.get("growth")
        targets.append((f"station: peak RSS under {STATION_LOGIN_GUESSERS} PIN guessers within 256 MiB of idle "
                        "(MiB above idle)", fmt(g and g / 1024, 1), verdict(None if g is None else g <= 256 * 1024)))
        ex = load.get("export", {})
        idle = ex.get("idle")
        one = ex["single_peak"] - idle if idle and ex.get("single_peak") else None
        six = ex["multi_peak"] - idle if idle and ex.get("multi_peak") else None
        after = ex["after"] - idle if idle and ex.get("after") else None
        targets.append((f"station: export of {STATION_EXPORT_RECORDS:,} records, peak RSS within 64 MiB of idle "
                        "(MiB above idle)", fmt(one and one / 1024, 1), verdict(None if one is None else one <= 65536)))
        targets.append((f"station: {STATION_EXPORTERS} such exports at once, peak RSS within 64 MiB of idle "
                        "(MiB above idle)", fmt(six and six / 1024, 1), verdict(None if six is None else six <= 65536)))
        targets.append(("station: RSS after the exports, MiB above idle (no target)", fmt(after and after / 1024, 1),
                        "–"))
        tls = station_https(args)
        report.extend([f"**HTTPS against plain HTTP**: `build-bench/kelpo-station` twice on SQLite, one serving plain "
                       "HTTP, one HTTPS (TLS 1.3 as wrk negotiates it, a P-256 certificate from a CA made for the run), "
                       f"both pinned to CPUs {args.cpus}; wrk on {args.wrk_cpus} with {STATION_HTTPS_CONNS} kept-alive "
                       f"connections on GET /api/health for {args.duration} s, the two back to back, {args.rounds} "
                       f"rounds: median {fmt(tls['http'])} req/s plain, {fmt(tls['https'])} req/s HTTPS; ratio of "
                       f"each round {', '.join(fmt(v, 2) for v in tls['ratios'])} (median {fmt(tls['ratio'], 2)}); "
                       f"server CPU time per request {fmt(tls['cpu_http'], 1)} µs plain, {fmt(tls['cpu_https'], 1)} µs "
                       f"HTTPS (the capacity ratio it gives: {fmt(tls['cpu_ratio'], 2)}); {tls['errors']} errors.", ""])
        v = tls["ratio"]
        targets.append((f"station: HTTPS req/s on GET /api/health with keep-alive ≥ 0.7× plain HTTP "
                        f"({STATION_HTTPS_CONNS} conns, ratio)", fmt(v, 2),
                        verdict(None if v is None or tls["errors"] else v >= 0.7)))

    def node_attack_part():
        lines, r, names = node_attack(args, tmp)
        report.extend(lines + [""])
        for name in names:
            for kind, what in ATTACKS:
                a = r.get((name, kind))
                if a is None:
                    targets.append((f"{what.split(':')[0]} ({name})", "failed", verdict(False)))
                    continue
                v = a["share"]
                targets.append((f"{what.split(':')[0]}, {args.attack_conns:,} connections ({name}): second "
                                "client's requests answered within 1 s ≥ 99 %", fmt(v, 1) + " %",
                                verdict(None if v is None else v >= 99 and a["alive"])))
                back = a["idle_s"] is not None
                targets.append((f"{what.split(':')[0]} ({name}): back to idle descriptors and threads within 30 s "
                                "(seconds)", fmt(a["idle_s"], 1) if back else "no", verdict(back)))
            b = r.get((name, "bodies"), {})
            v = b.get("above") and b["above"] / 1024
            targets.append((f"{BODY_CLIENTS} concurrent {BODY_MIB} MiB bodies ({name}): peak RSS within the "
                            f"{BODY_BUDGET_MIB} MiB budget + 16 MiB of idle (MiB above idle)", fmt(v, 1),
                            verdict(None if v is None else v <= BODY_BUDGET_MIB + 16)))

    def runscreen_part():
        lines, f = runscreen(args)
        report.extend(lines + [""])
        one, eight, keys = f["one"]["median"], f["eight"]["median"], f["keys"]["p95"]
        targets.append(("run screen: scan to painted verdict minus the node's time, one slot ≤ 40 ms (median)",
                        fmt(one, 1), verdict(None if one is None else one <= 40)))
        targets.append(("run screen: the same per unit with 8 slots run at once ≤ 100 ms (median)", fmt(eight, 1),
                        verdict(None if eight is None else eight <= 100)))
        targets.append(("run screen: keystroke to paint during an 8-slot run ≤ 16 ms (p95)", fmt(keys, 1),
                        verdict(None if keys is None else keys <= 16)))

    try:
        section("ping", ping_part)
        section("mock", mock_part)
        section("startup", startup_part)
        section("memory", memory_part)
        section("tool", tool_part)
        section("micro", lambda: report.extend(micro(args) + [""]))
        section("station", station_part)
        section("node-attack", node_attack_part)
        section("runscreen", runscreen_part)
    finally:
        subprocess.run(["rm", "-rf", tmp], check=False)

    with open("/proc/loadavg") as f:
        report[2] += f" Load average at the end {' '.join(f.read().split()[:3])}."
    summary = ["## Targets", "", "| target | measured | verdict |", "|---|---|---|"]
    summary += [f"| {a} | {b} | {c} |" for a, b, c in targets]
    text = "\n".join(report[:4] + summary + [""] + report[4:]).rstrip() + "\n"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    print(text)
    log(f"report written to {out}")


if __name__ == "__main__":
    main()
