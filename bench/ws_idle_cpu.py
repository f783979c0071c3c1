"""Connects N WebSocket clients (default 1,000) to a running server and measures the server's
CPU use while they stay connected and receive the 3-second METRICS_UPDATE pushes.

  /usr/bin/python3 bench/ws_idle_cpu.py [N] [SECONDS]

Starts its own server from build/quorvelane (QV_BIN overrides) on a free port.
"""
import os
import pathlib
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

import requests
import websocket

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30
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


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp()
    port = free_port()
    env = dict(os.environ, PORT=str(port), DB_PATH=f"{work}/qv.sqlite",
               JWT_SECRET="bench-secret-bench-secret-bench-secret",
               AES_MASTER_KEY="MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",
               ALLOWED_CORS_ORIGIN="http://localhost", QV_PROFILER_PORT="0",
               REDIS_ADDR="127.0.0.1:1", ALLOWED_HOSTS=f"127.0.0.1:{port}")
    proc = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        h = {"Authorization": "Bearer " + token, "User-Agent": UA}
        received = [0] * N
        conns = []
        for i in range(N):
            t = requests.get(f"http://127.0.0.1:{port}/api/v1/auth/ws/ticket", headers=h).json()
            ws = websocket.create_connection(
                f"ws://127.0.0.1:{port}/api/v1/auth/ws?ticket={t['ticket']}",
                header=[f"{k}: {v}" for k, v in h.items()], suppress_origin=True, timeout=30)
            conns.append(ws)

        def reader(i, ws):
            try:
                while True:
                    ws.recv()
                    received[i] += 1
            except Exception:
                pass

        threads = [threading.Thread(target=reader, args=(i, ws), daemon=True)
                   for i, ws in enumerate(conns)]
        for t in threads:
            t.start()
        time.sleep(4)  # first pushes
        c0, t0 = cpu_seconds(proc.pid), time.time()
        r0 = sum(received)
        time.sleep(SECONDS)
        c1, t1 = cpu_seconds(proc.pid), time.time()
        r1 = sum(received)
        rss = [l for l in open(f"/proc/{proc.pid}/status") if l.startswith("VmRSS")][0].split()[1]
        print(f"clients={N} window={t1 - t0:.1f}s server_cpu={100 * (c1 - c0) / (t1 - t0):.2f}% "
              f"of one core, messages_received={r1 - r0} "
              f"(expected about {int(N * (t1 - t0) / 3)}), rss_kib={rss}")
        for ws in conns:
            ws.close()
    finally:
        proc.terminate()
        proc.wait()


main()
