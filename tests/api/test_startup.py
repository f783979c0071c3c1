"""Start-up and shut-down of the real binary: order of lines, exit statuses,
fatal conditions, CORS origins, release mode and the profiler listener."""
import fcntl
import http.server
import pathlib
import signal
import socket
import subprocess
import tempfile
import threading

import pytest

from conftest import Server, base_env, free_port, wait_port, wait_until
from logparse import find, records

SHUTDOWN_LINES = [
    "shutdown signal received",
    "HTTP server stopped",
    "background subsystems stopped",
    "database connection closed",
    "Quorvelane backend shutdown complete",
]


def run_to_exit(binary, workdir, extra, timeout=20):
    env = base_env(workdir, free_port(), extra)
    p = subprocess.run([str(binary)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def test_sigterm_runs_the_shutdown_sequence_in_order(server):
    assert server.wait_for_log("Quorvelane backend starting")
    server.signal(signal.SIGTERM)
    assert server.wait() == 0
    msgs = [r.get("msg") for r in records(server.lines())]
    positions = [msgs.index(m) for m in SHUTDOWN_LINES]
    assert positions == sorted(positions), msgs
    sig = find(server.lines(), "shutdown signal received")[0]
    assert sig["signal"] == "terminated"


def refuses_new_connections(port):
    """True when a new connection is refused, or closed or left unanswered; False when the
    server answers a request on it."""
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        return True
    with c:
        try:
            c.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
            return not c.recv(10)
        except OSError:
            return True


def test_slow_request_finishes_before_shutdown_and_second_signal_is_ignored(server):
    s = socket.create_connection(("127.0.0.1", server.port))
    body = b'{"k":"' + b"x" * 100 + b'"}'
    s.sendall(b"POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % (server.port, len(body)) + body[:10])
    assert server.wait_read(s)  # the request is running
    server.signal(signal.SIGTERM)
    assert server.wait_for_log("shutdown signal received")
    # The listener is closed: the server is stopping, and waits for the running request.
    assert wait_until(lambda: refuses_new_connections(server.port))
    server.signal(signal.SIGINT)
    # Ignored while stopping: nobody takes the second signal, it stays pending.
    assert signal.SIGINT in server.pending_signals()
    assert server.proc.poll() is None, "server left before the running request finished"
    assert not find(server.lines(), "HTTP server stopped")
    s.sendall(body[10:])
    s.settimeout(10)
    answer = s.recv(4096)
    assert answer.startswith(b"HTTP/1.1 404"), answer
    s.close()
    assert server.wait() == 0
    assert len(find(server.lines(), "shutdown signal received")) == 1
    assert find(server.lines(), "Quorvelane backend shutdown complete")
    # The request's access line came before the server stopped.
    lines = server.lines()
    answered = [i for i, l in enumerate(lines) if l.startswith("[HTTP] ") and "/nowhere" in l]
    stopped = [i for i, r in enumerate(lines) if "HTTP server stopped" in r]
    assert answered and stopped and answered[0] < stopped[0], lines


def test_new_connections_are_refused_while_stopping(server):
    s = socket.create_connection(("127.0.0.1", server.port))
    s.sendall(b"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n")  # body pending
    assert server.wait_read(s)
    server.signal(signal.SIGTERM)
    assert server.wait_for_log("shutdown signal received")
    assert wait_until(lambda: refuses_new_connections(server.port))
    s.sendall(b"hello")
    s.settimeout(10)
    assert s.recv(100).startswith(b"HTTP/1.1 404")
    s.close()
    assert server.wait() == 0


@pytest.mark.parametrize(
    "name,extra,want",
    [
        ("worker without master", {"CLUSTER_MODE": "worker"},
         "CLUSTER_MODE=worker requires CLUSTER_MASTER_ADDR to be set"),
        ("bad origin", {"ALLOWED_CORS_ORIGIN": "ftp://x.example"},
         "bad origin: origins must contain '*' or include http://,https://"),
        ("stray comma", {"ALLOWED_CORS_ORIGIN": "http://a.example,"},
         "bad origin: origins must contain '*' or include http://,https://"),
    ],
)
def test_fatal_start_up_conditions(binary, workdir, name, extra, want):
    code, out, _ = run_to_exit(binary, workdir, extra)
    assert code == 1, out
    recs = [r for r in records(out.splitlines()) if r.get("msg") == want]
    assert len(recs) == 1, out
    assert recs[0]["level"] == "INFO"
    assert not find(out.splitlines(), "Quorvelane backend starting")


def test_busy_port_ends_the_process(binary, workdir):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    port = free_port()
    blocker.bind(("127.0.0.1", port))
    blocker.listen(1)
    try:
        env = base_env(workdir, port)
        p = subprocess.run([str(binary)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20)
    finally:
        blocker.close()
    out = p.stdout.decode()
    assert p.returncode == 1, out
    fatal = [r for r in records(out.splitlines()) if r.get("msg", "").startswith("Failed to run server: ")]
    assert len(fatal) == 1, out
    assert "address already in use" in fatal[0]["msg"]


class EchoCounter(http.server.BaseHTTPRequestHandler):
    hits = 0

    def do_GET(self):
        EchoCounter.hits += 1
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b" 203.0.113.7\n")

    def log_message(self, *a):
        pass


@pytest.fixture
def echo_service():
    EchoCounter.hits = 0
    httpd = http.server.HTTPServer(("127.0.0.1", 0), EchoCounter)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/", EchoCounter
    httpd.shutdown()


def test_manual_cors_origins_are_trimmed_and_skip_discovery(make_server, echo_service):
    url, counter = echo_service
    srv = make_server({"ALLOWED_CORS_ORIGIN": " http://a.example , https://b.example ",
                       "QV_PUBLIC_IP_URL": url})
    assert srv.wait_for_log("Quorvelane backend starting")
    override = find(srv.lines(), "CORS manual override")
    assert len(override) == 1
    assert override[0]["origins"] == "[http://a.example https://b.example]"
    assert counter.hits == 0
    assert not find(srv.lines(), "CORS origins configured")
    r = srv.get("/x", headers={"Origin": "https://b.example"})
    assert r.headers.get("Access-Control-Allow-Origin") == "https://b.example"
    r = srv.get("/x", headers={"Origin": "https://evil.example"})
    assert "Access-Control-Allow-Origin" not in r.headers


def test_discovered_origins_include_the_public_ip(make_server, echo_service):
    url, counter = echo_service
    srv = make_server({"ALLOWED_CORS_ORIGIN": None, "QV_PUBLIC_IP_URL": url})
    assert srv.wait_for_log("Quorvelane backend starting")
    assert counter.hits == 1
    assert find(srv.lines(), "detected public IP")[0]["ip"] == "203.0.113.7"
    count = int(find(srv.lines(), "CORS origins configured")[0]["count"])
    assert count >= 6
    r = srv.get("/x", headers={"Origin": "https://203.0.113.7"})
    assert r.headers.get("Access-Control-Allow-Origin") == "https://203.0.113.7"


def test_release_mode_only_in_dotenv_keeps_text_logs(make_server, workdir):
    (workdir / ".env").write_text("QUORVELANE_MODE=release\n")
    srv = make_server({"ALLOWED_HOSTS": None})
    assert srv.wait_for_log("Quorvelane backend starting")
    starting = [l for l in srv.lines() if "Quorvelane backend starting" in l][0]
    assert starting.startswith("time=")
    assert not find(srv.lines(), "ALLOWED_HOSTS not set in production mode")


def test_release_mode_from_environment_gives_json_logs(make_server):
    srv = make_server({"QUORVELANE_MODE": "release", "ALLOWED_HOSTS": None})
    assert srv.wait_for_log("Quorvelane backend starting")
    starting = [l for l in srv.lines() if "Quorvelane backend starting" in l][0]
    assert starting.startswith("{")
    warn = find(srv.lines(), "ALLOWED_HOSTS not set in production mode")
    assert warn and warn[0]["risk"] == "open redirect attacks (CWE-601)"


def test_dotenv_never_replaces_the_environment(make_server, workdir):
    (workdir / ".env").write_text("export CLUSTER_MODE=worker\n# comment\nCSRF_ENABLED='yes'\n")
    srv = make_server({"CLUSTER_MODE": "Master"})
    assert srv.wait_for_log("Quorvelane backend starting")
    role = find(srv.lines(), "cluster mode active")
    assert role and role[0]["role"] == "standalone"
    assert find(srv.lines(), "CSRF_ENABLED is deprecated — CSRF is now ON by default")


@pytest.mark.parametrize("mode", ["Master", " master", ""])
def test_cluster_mode_is_compared_exactly(make_server, mode):
    srv = make_server({"CLUSTER_MODE": mode})
    assert srv.wait_for_log("Quorvelane backend starting")
    assert find(srv.lines(), "cluster mode active")[0]["role"] == "standalone"


def test_start_up_warnings_and_addr(make_server):
    srv = make_server({"BILLING_WEBHOOK_SECRET": None})
    assert srv.wait_for_log("Quorvelane backend starting")
    start = find(srv.lines(), "Quorvelane backend starting")[0]
    assert start["addr"] == f"127.0.0.1:{srv.port}"
    assert start["version"] == "dev"
    warn = find(srv.lines(), "no billing webhook secret configured")
    assert warn[0]["hint"] == "set WHMCS_WEBHOOK_SECRET, BLESTA_WEBHOOK_SECRET, or BILLING_WEBHOOK_SECRET"
    issues = [r["issue"] for r in find(srv.lines(), "configuration warning")]
    assert "No billing webhook secret configured (BILLING_WEBHOOK_SECRET)" in issues


def test_profiler_listens_on_loopback_only(make_server):
    port = free_port()
    srv = make_server({"QV_PROFILER_PORT": str(port)})
    assert srv.wait_for_log("profiler listening")
    assert wait_port(port)
    import requests
    r = requests.get(f"http://127.0.0.1:{port}/debug/pprof/cmdline", timeout=5)
    assert r.status_code == 200
    assert b"quorvelane" in r.content
    assert requests.get(f"http://127.0.0.1:{port}/debug/pprof/", timeout=5).status_code == 200
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.2", port), timeout=2).close()
    # The API port is not the profiler.
    assert srv.get("/debug/pprof/cmdline").status_code == 404


@pytest.fixture
def port_8080():
    """Port 8080 for this test alone among the parallel test processes (the runs against the
    two programs would race for it); skips when something else holds the port."""
    with open(pathlib.Path(tempfile.gettempdir()) / "qv-api-tests-port-8080.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            probe = socket.socket()
            probe.bind(("127.0.0.1", 8080))
            probe.close()
        except OSError:
            pytest.skip("port 8080 is busy on this machine")
        yield 8080


def test_default_port_is_8080(binary, workdir, port_8080):
    env = base_env(workdir, port_8080, {"PORT": None, "ALLOWED_HOSTS": None})
    srv = Server(binary, workdir, env, port_8080).start()
    try:
        assert srv.wait_for_log("Quorvelane backend starting")
        start = find(srv.lines(), "Quorvelane backend starting")
        assert start and start[0]["addr"] == "127.0.0.1:8080"
    finally:
        srv.stop()


@pytest.mark.parametrize("setting, period", [(None, 524288), ("4096", 4096)])
def test_heap_is_sampled_from_start(make_server, setting, period):
    """Without any setting the heap is sampled (the profile names its mean period instead of
    tcmalloc's "no data" warning); TCMALLOC_SAMPLE_PARAMETER picks another period, and with a
    small one the serving threads' live allocations show up with their stacks. An execution
    trace has no counterpart: 501."""
    port = free_port()
    env = {"QV_PROFILER_PORT": str(port)}
    if setting is not None:
        env["TCMALLOC_SAMPLE_PARAMETER"] = setting
    srv = make_server(env)
    assert srv.wait_for_log("profiler listening")
    assert wait_port(port)
    import requests
    for _ in range(20):
        srv.get("/api/v1/public/openapi.yaml")
    heap = requests.get(f"http://127.0.0.1:{port}/debug/pprof/heap", timeout=5)
    assert heap.status_code == 200
    lines = heap.content.decode("latin-1").splitlines()
    assert lines[0].startswith("heap profile:") and lines[0].endswith(f"heap_v2/{period}"), lines[:3]
    if period == 4096:
        assert any(" @ 0x" in line for line in lines[1:]), lines[:5]
    trace = requests.get(f"http://127.0.0.1:{port}/debug/pprof/trace", timeout=5)
    assert trace.status_code == 501
