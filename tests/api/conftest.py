"""Black-box fixtures: the real programs, a real redis-server, fake tools.

Every test that starts a server runs once against each program the build makes
(`quorvelane` and `quorvelane-alt`, the ids of the `binary` fixture); a test
about one program only says so with @pytest.mark.only_program("quorvelane-alt").
Every server runs in its own temporary working directory on a free port, with
its own SQLite file, so tests never share state unless they ask to.
"""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

import pytest
import requests

from qvhelpers import sign_in_admin

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QV_BUILD_DIR", REPO / "build"))

TEST_JWT_SECRET = "test-jwt-secret-0123456789abcdef0123456789abcdef"
# 32 random bytes, base64.
TEST_AES_KEY = "q0w4Yh1pTz3m8JcVnXo2bLk5RfUe7sDaGiNtMvBy9Cw="


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens_on(pid, port):
    """Whether process `pid` holds a listening TCP socket on `port` (read from /proc), so that a
    test never mistakes another test's server on a reused port for its own."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port and inode in inodes:
                        return True
        except OSError:
            continue
    return False


def wait_port(port, timeout=15.0, proc=None):
    """Waits until `port` accepts connections; with `proc`, until that process itself listens
    on it (False as soon as it has exited)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        if proc is not None:
            if listens_on(proc.pid, port):
                return True
            time.sleep(0.02)
            continue
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Server:
    """One running quorvelane process and its captured output."""

    def __init__(self, binary, workdir, env, port):
        self.binary = binary
        self.workdir = pathlib.Path(workdir)
        self.env = env
        self.port = port
        self.proc = None
        self.output = []
        self._reader = None
        self._lock = threading.Lock()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def url(self, path):
        return self.base + path

    def start(self, wait=True):
        self.proc = subprocess.Popen(
            [str(self.binary)],
            cwd=self.workdir,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if wait and not wait_port(self.port, proc=self.proc):
            self.stop()
            raise RuntimeError("server did not start:\n" + self.log())
        return self

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.output.append(raw.decode("utf-8", "replace"))

    def log(self):
        with self._lock:
            return "".join(self.output)

    def lines(self):
        return self.log().splitlines()

    def wait_for_log(self, needle, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.log():
                return True
            time.sleep(0.05)
        return False

    def sync_log(self, timeout=10.0):
        """Waits until the output reader has caught up with everything the server wrote before
        now: asks for a path of its own and waits for that request's access line, which the
        server writes after every earlier line."""
        marker = f"/qv-log-sync-{uuid.uuid4().hex}"
        requests.get(self.url(marker), timeout=10)
        assert self.wait_for_log(marker, timeout), self.log()[-2000:]

    def wait_read(self, client, timeout=10.0):
        """Waits until the server has read every byte that `client`, a connected socket of
        this test, sent it: the kernel holds none unread on the server's end (/proc/net/tcp)."""
        port = client.getsockname()[1]
        local, remote = f"0100007F:{self.port:04X}", f"0100007F:{port:04X}"
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
                f = line.split()
                if f[1] == local and f[2] == remote and int(f[4].split(":")[1], 16) == 0:
                    return True
            time.sleep(0.01)
        return False

    def pending_signals(self):
        """The signals sent to the process that it has neither taken nor acted on."""
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("ShdPnd:"):
                mask = int(line.split()[1], 16)
                return {s for s in signal.Signals if mask & (1 << (s - 1))}
        return set()

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=40.0):
        code = self.proc.wait(timeout=timeout)
        if self._reader:
            self._reader.join(timeout=5)
        return code

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(timeout=5)

    def get(self, path, **kw):
        kw.setdefault("timeout", 10)
        return requests.get(self.url(path), **kw)

    def post(self, path, **kw):
        kw.setdefault("timeout", 10)
        return requests.post(self.url(path), **kw)


def wait_until(pred, timeout=10.0):
    """Polls `pred` until it holds or `timeout` passes; returns its last value. The limit only
    keeps a broken build from hanging the run."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def base_env(workdir, port, extra=None, fake_bin=None):
    env = {
        "PATH": (str(fake_bin) + ":" if fake_bin else "") + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(workdir),
        "LANG": "C.UTF-8",
        "TZ": os.environ.get("TZ", "UTC"),
        "PORT": str(port),
        "JWT_SECRET": TEST_JWT_SECRET,
        "AES_MASTER_KEY": TEST_AES_KEY,
        "DB_PATH": str(pathlib.Path(workdir) / "quorvelane.sqlite"),
        "ALLOWED_HOSTS": f"127.0.0.1:{port},localhost:{port}",
        # Never reach the internet: CORS discovery is skipped by a fixed list,
        # and the IP-echo address points at a closed local port.
        "ALLOWED_CORS_ORIGIN": "http://localhost:3000",
        "QV_PUBLIC_IP_URL": f"http://127.0.0.1:{free_port()}/",
        # No Redis unless a test starts one: never the host's own on the default port.
        "REDIS_ADDR": f"127.0.0.1:{free_port()}",
        # Every stop would otherwise pause half a second for the background subsystems; a
        # test about what they do while stopping asks for the production pause (None).
        "QV_SUBSYSTEM_GRACE": "20ms",
    }
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


# The programs the build makes; every test that starts a server runs against each.
PROGRAMS = ["quorvelane", "quorvelane-alt"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "only_program(*names): run the test against the named programs only")


def pytest_collection_modifyitems(config, items):
    """Leaves out the runs of only_program tests against the other programs."""
    keep, drop = [], []
    for item in items:
        marker = item.get_closest_marker("only_program")
        program = getattr(item, "callspec", None) and item.callspec.params.get("binary")
        if marker is not None and program is not None and program not in marker.args:
            drop.append(item)
        else:
            keep.append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


@pytest.fixture(scope="session", params=PROGRAMS, ids=PROGRAMS)
def binary(request):
    """The program under test, one run per entry of PROGRAMS."""
    path = BUILD / request.param
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (make build)")
    return path


@pytest.fixture(scope="session")
def alt_binary():
    path = BUILD / "quorvelane-alt"
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (make build)")
    return path


@pytest.fixture
def workdir():
    d = tempfile.mkdtemp(prefix="qv-test-")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def fake_bin(workdir):
    """A directory of fake system tools put first on PATH.

    make_tool(name, body) writes an executable shell script; every call
    appends its argv (one JSON list per line) to <name>.calls.
    """
    d = workdir / "fakebin"
    d.mkdir()

    def make_tool(name, body="exit 0"):
        script = d / name
        calls = d / f"{name}.calls"
        script.write_text(
            "#!/bin/sh\n"
            f"/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' \"$@\" >> {calls}\n"
            f"{body}\n"
        )
        script.chmod(0o755)
        return calls

    make_tool.dir = d
    return make_tool


@pytest.fixture
def make_server(binary, workdir):
    """Factory: make_server(env_extra=None, wait=True, exe=None, fake_bin=None, port=None,
    cwd=None) -> Server, on `binary` unless `exe` names another program."""
    servers = []

    def factory(env_extra=None, wait=True, exe=None, fake_bin=None, port=None, cwd=None):
        chosen = port
        for attempt in range(3):
            use = chosen or free_port()
            env = base_env(workdir, use, env_extra, fake_bin)
            srv = Server(exe or binary, cwd or workdir, env, use)
            servers.append(srv)
            try:
                return srv.start(wait=wait)
            except RuntimeError as e:
                # A free port taken by another test's process in the meantime: try another
                # one, unless the test chose the port.
                if chosen or "address already in use" not in str(e) or attempt == 2:
                    raise

    yield factory
    for s in servers:
        s.stop()


@pytest.fixture
def server(make_server):
    return make_server()


@pytest.fixture
def admin_client(server):
    """The `server` fixture's server with its first administrator signed in: an AdminClient of
    qvhelpers (tests that need one on another server call qvhelpers.sign_in_admin)."""
    return sign_in_admin(server)


class Redis:
    def __init__(self, port, password=None):
        self.port = port
        self.password = password
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="qv-redis-")

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        args = [
            shutil.which("redis-server") or "/usr/bin/redis-server",
            "--port", str(self.port), "--bind", "127.0.0.1",
            "--save", "", "--appendonly", "no", "--dir", self.dir,
        ]
        if self.password:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        if not wait_port(self.port, proc=self.proc):
            raise RuntimeError("redis-server did not start")
        return self

    def stop(self):
        """Kills the server and removes its directory."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def cli(self, *args):
        cmd = ["redis-cli", "-p", str(self.port)]
        if self.password:
            cmd += ["-a", self.password, "--no-auth-warning"]
        return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=10).stdout


@pytest.fixture
def redis_server():
    r = Redis(free_port()).start()
    yield r
    r.stop()


class LocalHTTPFake:
    """What the local stand-ins for outside HTTP services share: a threaded server on a free
    loopback port for a handler class, the requests it recorded, and closing."""

    def _serve(self, handler):
        import http.server

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def received(self):
        with self._lock:
            return list(self.requests)

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


class FakeReceiver(LocalHTTPFake):
    """A local HTTP receiver standing in for Discord, Slack, Telegram and webhook targets.

    Each POST is answered with the next scripted status (the last one repeats; 200 when
    nothing is scripted) and recorded as a dict with "path" (with its query), "body" (parsed
    JSON, or the raw text), "headers" and "time" (time.monotonic() on arrival)."""

    def __init__(self):
        import http.server

        self.statuses = []
        self.requests = []
        self._lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                arrived = time.monotonic()
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = raw.decode("utf-8", "replace")
                with receiver._lock:
                    n = len(receiver.requests)
                    status = (receiver.statuses[min(n, len(receiver.statuses) - 1)]
                              if receiver.statuses else 200)
                    receiver.requests.append({"path": self.path, "body": body,
                                              "headers": dict(self.headers), "time": arrived})
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self._serve(Handler)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def script(self, *statuses):
        """Answers the following requests with `statuses` and forgets what was received."""
        with self._lock:
            self.statuses = list(statuses)
            self.requests = []



@pytest.fixture
def fake_receiver():
    """A FakeReceiver on a free local port, closed after the test."""
    r = FakeReceiver()
    yield r
    r.close()


class FakeGoogle(LocalHTTPFake):
    """A local stand-in for Google's token and userinfo endpoints.

    POST /token answers `token` and GET /userinfo answers `userinfo` (or, while
    `userinfo_queue` holds any, its first entry, taken), each a (status, body) pair whose body
    is JSON-encoded unless it is a str. Every request is recorded as a dict
    with "method", "path", "form" (the parsed form body of a POST) and "headers"."""

    def __init__(self):
        import http.server
        import urllib.parse

        self.token = (200, {"access_token": "at-1", "token_type": "Bearer"})
        self.userinfo = (200, {"id": "g-1", "email": "alice@example.com", "name": "Alice",
                               "picture": "https://pics/alice", "verified_email": True})
        self.userinfo_queue = []
        self.requests = []
        self._lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self, scripted, form):
                with fake._lock:
                    fake.requests.append({"method": self.command, "path": self.path,
                                          "form": form, "headers": dict(self.headers)})
                status, body = scripted
                raw = (body if isinstance(body, str) else json.dumps(body)).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                form = dict(urllib.parse.parse_qsl(raw.decode(), keep_blank_values=True))
                self._answer(fake.token if self.path == "/token" else (404, {}), form)

            def do_GET(self):
                with fake._lock:
                    info = fake.userinfo_queue.pop(0) if fake.userinfo_queue else fake.userinfo
                self._answer(info if self.path == "/userinfo" else (404, {}), None)

            def log_message(self, *args):
                pass

        self._serve(Handler)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def env(self):
        """The server settings that point Google sign-in at this fake."""
        return {"QV_GOOGLE_AUTH_URL": self.url("/auth"),
                "QV_GOOGLE_TOKEN_URL": self.url("/token"),
                "QV_GOOGLE_USERINFO_URL": self.url("/userinfo"),
                "GOOGLE_CLIENT_ID": "client-1", "GOOGLE_CLIENT_SECRET": "secret-1",
                "GOOGLE_REDIRECT_URI": "http://127.0.0.1/cb"}



@pytest.fixture
def fake_google():
    """A FakeGoogle on a free local port, closed after the test."""
    g = FakeGoogle()
    yield g
    g.close()


class FakeGemini(LocalHTTPFake):
    """A local stand-in for the Gemini API's generateContent endpoint.

    Each POST is recorded as a dict with "path" (as sent, with any query), "body" (parsed
    JSON, or the raw text) and "headers", and answered with the next scripted reply (the last
    one repeats; text("ok") when nothing is scripted). Replies are made by the class methods:
    text(t), fenced_json(j), no_candidates(), status(code, message) and hang(), which holds the
    request open until the fake is closed (the server's own time-out ends it first; start the
    server with a short QV_GEMINI_TIMEOUT)."""

    def __init__(self):
        import http.server

        self.replies = []
        self.requests = []
        self._lock = threading.Lock()
        self._released = threading.Event()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = raw.decode("utf-8", "replace")
                with fake._lock:
                    n = len(fake.requests)
                    reply = (fake.replies[min(n, len(fake.replies) - 1)] if fake.replies
                             else FakeGemini.text("ok"))
                    fake.requests.append({"path": self.path, "body": body,
                                          "headers": dict(self.headers)})
                if reply is None:  # a hang
                    fake._released.wait()
                    return
                status, payload = reply
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._serve(Handler)

    @staticmethod
    def text(t):
        return (200, {"candidates": [{"content": {"role": "model", "parts": [{"text": t}]},
                                      "finishReason": "STOP"}]})

    @staticmethod
    def fenced_json(j):
        return FakeGemini.text("```json\n" + json.dumps(j) + "\n```")

    @staticmethod
    def no_candidates():
        return (200, {"promptFeedback": {"blockReason": "OTHER"}})

    @staticmethod
    def status(code, message="API key not valid. Please pass a valid API key."):
        return (code, {"error": {"code": code, "message": message, "status": "INVALID_ARGUMENT"}})

    @staticmethod
    def hang():
        return None

    def script(self, *replies):
        """Answers the following requests with `replies` and forgets what was received."""
        with self._lock:
            self.replies = list(replies)
            self.requests = []

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def env(self):
        """The server settings that point the Gemini API at this fake, with no key in the
        environment."""
        return {"QV_GEMINI_API_URL": self.url(), "GEMINI_API_KEY": None}

    def close(self):
        self._released.set()
        super().close()


@pytest.fixture
def fake_gemini():
    """A FakeGemini on a free local port, closed after the test."""
    g = FakeGemini()
    yield g
    g.close()
