"""Connects N WebSocket clients (default 10,000) at once to a server of its own and measures the
hub's fan-out: for every METRICS_UPDATE and NOTIFICATION broadcast, how many clients received it
and the spread from the first receipt to the last; then stops reading on a few clients and shows
that they are dropped while the others keep their spread. Also records the server's CPU and
resident memory per client.

  bench/ws_hub_scale.sh [N] [SECONDS]     (raises the file limit, then runs this)

The clients are plain asyncio protocols with a minimal hand-written WebSocket framing (the server
sends unmasked frames; the clients only answer pings and closes), spread over WORKERS processes
(default 16) so that the clients' own parsing does not dominate the spread. Receipt times are
CLOCK_MONOTONIC, which every process shares.

Settings (environment): QV_BIN, WORKERS, STALLED (clients that stop reading, default 10),
METRICS_PERIOD (QV_WS_METRICS_PERIOD of the server, default 500ms), NOTIFICATIONS (default 3),
STALL_LIMIT (longest wait for the stalled clients to be dropped, default 150 s), VERBOSE=1 (a
line for every broadcast, not only notifications and incomplete ones).
"""
import asyncio
import base64
import multiprocessing as mp
import os
import pathlib
import resource
import socket
import subprocess
import sys
import tempfile
import time
import zlib

import requests

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20
WORKERS = int(os.environ.get("WORKERS", "16"))
STALLED = int(os.environ.get("STALLED", "10"))
METRICS_PERIOD = os.environ.get("METRICS_PERIOD", "500ms")
NOTIFICATIONS = int(os.environ.get("NOTIFICATIONS", "3"))
VERBOSE = os.environ.get("VERBOSE") == "1"
UA = "qv-bench/1"
BIN = os.environ.get("QV_BIN", str(pathlib.Path(__file__).resolve().parent.parent /
                                    "build" / "quorvelane"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
    return 0


def open_sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


# ---- client side (one worker process) ---------------------------------------------------------


class Stats:
    """Per broadcast (keyed by the frame's bytes): its type, first and last receipt, count."""

    def __init__(self):
        self.events = {}
        self.measuring = False

    def seen(self, payload, t):
        if not self.measuring:
            return
        key = zlib.crc32(payload)
        e = self.events.get(key)
        if e is None:
            start = payload.find(b'"type":"')
            kind = payload[start + 8:payload.find(b'"', start + 8)].decode() if start >= 0 else "?"
            self.events[key] = [kind, t, t, 1]
        else:
            if t < e[1]:
                e[1] = t
            if t > e[2]:
                e[2] = t
            e[3] += 1


class WSClient(asyncio.Protocol):
    def __init__(self, stats, handshake, stalled):
        self.stats = stats
        self.handshake = handshake
        self.stalled = stalled
        self.buf = bytearray()
        self.upgraded = asyncio.get_running_loop().create_future()
        self.transport = None
        self.closed = False
        self.close_frame = False
        self.received = 0

    def connection_made(self, transport):
        self.transport = transport
        transport.write(self.handshake)

    def data_received(self, data):
        t = time.monotonic()
        self.buf += data
        if not self.upgraded.done():
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.buf[:end])
            del self.buf[:end + 4]
            if not head.startswith(b"HTTP/1.1 101"):
                self.upgraded.set_exception(RuntimeError(head.decode(errors="replace")[:200]))
                return
            self.upgraded.set_result(True)
        buf = self.buf
        while len(buf) >= 2:
            op = buf[0] & 0x0F
            ln = buf[1] & 0x7F
            pos = 2
            if ln == 126:
                if len(buf) < 4:
                    return
                ln = int.from_bytes(buf[2:4], "big")
                pos = 4
            elif ln == 127:
                if len(buf) < 10:
                    return
                ln = int.from_bytes(buf[2:10], "big")
                pos = 10
            if len(buf) < pos + ln:
                return
            payload = bytes(buf[pos:pos + ln])
            del buf[:pos + ln]
            if op == 1:
                self.received += 1
                self.stats.seen(payload, t)
            elif op == 9:  # ping: answer with a masked pong of the same payload
                self.send(0xA, payload)
            elif op == 8:
                self.close_frame = True

    def send(self, op, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.transport.write(bytes([0x80 | op, 0x80 | len(payload)]) + mask + masked)

    def connection_lost(self, exc):
        self.closed = True
        if not self.upgraded.done():
            self.upgraded.set_exception(RuntimeError("closed during the upgrade"))


def worker_main(conn, port, token, count, stalled):
    asyncio.run(worker(conn, port, token, count, stalled))


async def worker(conn, port, token, count, stalled):
    loop = asyncio.get_running_loop()
    stats = Stats()
    http = requests.Session()
    http.headers.update({"Authorization": "Bearer " + token, "User-Agent": UA})
    clients = []
    failures = []
    for i in range(count):
        try:
            ticket = http.get(f"http://127.0.0.1:{port}/api/v1/auth/ws/ticket", timeout=30).json()
            key = base64.b64encode(os.urandom(16)).decode()
            hs = (f"GET /api/v1/auth/ws?ticket={ticket['ticket']} HTTP/1.1\r\n"
                  f"Host: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                  f"User-Agent: {UA}\r\nAuthorization: Bearer {token}\r\n\r\n").encode()
            is_stalled = i < stalled
            sock = socket.socket()
            if is_stalled:
                # A small receive buffer, so that a client that stops reading fills its window
                # after a few messages instead of megabytes.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.setblocking(False)
            await loop.sock_connect(sock, ("127.0.0.1", port))
            _, proto = await loop.create_connection(
                lambda: WSClient(stats, hs, is_stalled), sock=sock)
            await asyncio.wait_for(proto.upgraded, 30)
            clients.append(proto)
        except Exception as e:  # noqa: BLE001 - counted and reported
            failures.append(repr(e)[:200])
        if i % 200 == 0:
            await asyncio.sleep(0)  # let the connected clients read
    http.close()
    conn.send(("ready", len(clients), failures[:5], len(failures)))
    while True:
        while not conn.poll():
            await asyncio.sleep(0.05)
        cmd = conn.recv()
        if cmd == "measure":
            stats.events = {}
            stats.measuring = True
            conn.send(("ok",))
        elif cmd == "stall":
            for c in clients:
                if c.stalled:
                    c.transport.pause_reading()
            conn.send(("ok",))
        elif cmd == "resume":
            for c in clients:
                if c.stalled:
                    c.transport.resume_reading()
            conn.send(("ok",))
        elif cmd == "report":
            normal = [c for c in clients if not c.stalled]
            slow = [c for c in clients if c.stalled]
            conn.send(("report", {k: tuple(v) for k, v in stats.events.items()},
                       sum(c.closed for c in normal), len(normal),
                       [(c.received, c.closed, c.close_frame) for c in slow]))
        elif cmd == "quit":
            for c in clients:
                c.transport.abort()
            conn.send(("bye",))
            return


# ---- driver -----------------------------------------------------------------------------------


def merge(reports):
    events = {}
    for rep in reports:
        for key, (kind, first, last, count) in rep[1].items():
            e = events.get(key)
            if e is None:
                events[key] = [kind, first, last, count]
            else:
                e[1] = min(e[1], first)
                e[2] = max(e[2], last)
                e[3] += count
    return sorted(events.values(), key=lambda e: e[1])


def describe(title, events, expected, start, cut):
    # A broadcast still being delivered when the measure began or when the report was asked
    # for is left out.
    events = [e for e in events if start + 0.5 < e[1] < cut - 1.0]
    print(f"-- {title}: {len(events)} broadcasts, {expected} clients expected each")
    worst = 0.0
    for kind, first, last, count in events:
        spread = (last - first) * 1000
        worst = max(worst, spread)
        flag = "" if count == expected else f"   <-- {expected - count} missing"
        if kind == "METRICS_UPDATE" and not flag and not VERBOSE:
            continue
        print(f"   {kind:16s} t={first:.3f} receipts={count} spread={spread:7.1f} ms{flag}")
    complete = sum(1 for e in events if e[3] == expected)
    spreads = sorted((e[2] - e[1]) * 1000 for e in events)
    if spreads:
        p50 = spreads[len(spreads) // 2]
        p99 = spreads[min(len(spreads) - 1, len(spreads) * 99 // 100)]
        kinds = {}
        for e in events:
            kinds[e[0]] = kinds.get(e[0], 0) + 1
        print(f"   {kinds}; complete {complete}/{len(events)}; spread p50 {p50:.1f} ms, "
              f"p99 {p99:.1f} ms, max {worst:.1f} ms")
    return worst


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < N + 1024:
        sys.exit(f"file limit {soft} is too low for {N} clients: run bench/ws_hub_scale.sh "
                 "(it raises the limit with ulimit)")
    work = tempfile.mkdtemp()
    port = free_port()
    env = dict(os.environ, PORT=str(port), DB_PATH=f"{work}/qv.sqlite",
               JWT_SECRET="bench-secret-bench-secret-bench-secret",
               AES_MASTER_KEY="MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",
               ALLOWED_CORS_ORIGIN="http://localhost", QV_PROFILER_PORT="0",
               QUORVELANE_MODE="release", REDIS_ADDR="127.0.0.1:1",
               ALLOWED_HOSTS=f"127.0.0.1:{port}", QV_WS_METRICS_PERIOD=METRICS_PERIOD,
               QV_RULE_EVAL_PERIOD="500ms")
    log = open(f"{work}/qv.log", "w")
    proc = subprocess.Popen([BIN], env=env, stdout=log, stderr=subprocess.STDOUT)
    pipes, procs = [], []
    try:
        for _ in range(100):
            try:
                requests.get(f"http://127.0.0.1:{port}/health/live", timeout=1)
                break
            except requests.RequestException:
                time.sleep(0.1)
        r = requests.post(f"http://127.0.0.1:{port}/api/v1/public/auth/setup",
                          headers={"User-Agent": UA},
                          json={"username": "bench", "password": "bench-password"})
        token = r.cookies["quorvelane_session"]
        admin = requests.Session()
        admin.headers.update({"Authorization": "Bearer " + token, "User-Agent": UA})
        time.sleep(1)
        idle_rss, idle_socks = rss_kib(proc.pid), open_sockets(proc.pid)
        print(f"server idle: RSS {idle_rss} KiB, {idle_socks} sockets")

        t0 = time.monotonic()
        ctx = mp.get_context("fork")
        per = [N // WORKERS + (1 if i < N % WORKERS else 0) for i in range(WORKERS)]
        for i, count in enumerate(per):
            a, b = ctx.Pipe()
            p = ctx.Process(target=worker_main,
                            args=(b, port, token, count, STALLED if i == 0 else 0))
            p.start()
            pipes.append(a)
            procs.append(p)
        ready = [pipe.recv() for pipe in pipes]
        connected = sum(r[1] for r in ready)
        failed = sum(r[3] for r in ready)
        print(f"connected {connected}/{N} in {time.monotonic() - t0:.1f} s, {failed} failures "
              f"{[f for r in ready for f in r[2]][:3]}")
        time.sleep(2)
        conn_rss, conn_socks = rss_kib(proc.pid), open_sockets(proc.pid)
        print(f"server with clients: RSS {conn_rss} KiB, {conn_socks} sockets; "
              f"{(conn_rss - idle_rss) / max(connected, 1):.1f} KiB per client")

        def command(cmd):
            for pipe in pipes:
                pipe.send(cmd)
            return [pipe.recv() for pipe in pipes]

        # Phase 1: everybody reads. Metrics pushes on their period; a few notifications from
        # rules that fire on the next evaluation (CPU at or above 0 %), one rule at a time.
        command("measure")
        cpu0, w0 = cpu_seconds(proc.pid), time.monotonic()
        start = w0
        gap = SECONDS / (NOTIFICATIONS + 1)
        for i in range(NOTIFICATIONS):
            time.sleep(gap)
            r = admin.post(f"http://127.0.0.1:{port}/api/v1/admin/notifications/rules",
                           json={"name": f"load rule {i}", "condition_type": "cpu_usage",
                                 "condition_value": "0", "level": "info"})
            assert r.status_code == 201, r.text
        time.sleep(gap)
        cpu1, w1 = cpu_seconds(proc.pid), time.monotonic()
        cut = time.monotonic()
        reports = command("report")
        normal = connected - STALLED
        worst1 = describe("every client reading", merge(reports), connected, start, cut)
        print(f"server CPU {100 * (cpu1 - cpu0) / (w1 - w0):.1f} % of one core over "
              f"{w1 - w0:.1f} s; RSS {rss_kib(proc.pid)} KiB")

        # Phase 2: STALLED clients stop reading; the others go on. The count of the server's
        # sockets tells when their connections are gone (the admin's connection closed first).
        admin.close()
        time.sleep(1)
        conn_socks = open_sockets(proc.pid)
        start = time.monotonic()
        command("measure")
        command("stall")
        stall_at = time.monotonic()
        socks = []
        dropped_after = None
        cpu0 = cpu_seconds(proc.pid)
        # Until the stalled connections are gone (and SECONDS more), at most STALL_LIMIT.
        limit = float(os.environ.get("STALL_LIMIT", "150"))
        while time.monotonic() - stall_at < limit:
            time.sleep(0.5)
            s = open_sockets(proc.pid)
            socks.append(s)
            if dropped_after is None and s <= conn_socks - STALLED:
                dropped_after = time.monotonic() - stall_at
            if dropped_after is not None and time.monotonic() - stall_at > dropped_after + SECONDS:
                break
        cpu1, w2 = cpu_seconds(proc.pid), time.monotonic()
        cut = time.monotonic()
        reports = command("report")
        worst2 = describe(f"{STALLED} clients not reading", merge(reports), normal, start, cut)
        print(f"server CPU {100 * (cpu1 - cpu0) / (w2 - stall_at):.1f} % of one core")
        print(f"server sockets: {conn_socks} before the stall, {socks[-1]} at the end; the "
              f"{STALLED} stalled connections gone after "
              f"{'%.1f s' % dropped_after if dropped_after is not None else 'never'}")
        command("resume")
        time.sleep(2)
        reports = command("report")
        slow = [s for r in reports for s in r[4]]
        print(f"stalled clients after resuming: (messages read, closed, close frame seen) "
              f"{slow[:STALLED]}")
        closed_normal = sum(r[2] for r in reports)
        print(f"reading clients closed by the server: {closed_normal}")
        print(f"RESULT clients={connected} worst_spread_ms={worst1:.1f} "
              f"worst_spread_during_stall_ms={worst2:.1f} stalled_dropped_after_s="
              f"{dropped_after} server_alive={proc.poll() is None}")
        command("quit")
    finally:
        for p in procs:
            p.join(timeout=10)
            if p.is_alive():
                p.kill()
        proc.terminate()
        proc.wait(timeout=20)
        log.close()
        os.system(f"cp {work}/qv.log /tmp/ws_hub_scale-server.log; rm -rf {work}")


if __name__ == "__main__":
    main()
