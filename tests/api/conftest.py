"""Black-box fixtures: the real programs, a real redis-server, fake tools.

Every test that starts a server runs once against each program the build makes
(`quorvelane` and `quorvelane-alt`, the ids of the `binary` fixture); a test
about one program only says so with @pytest.mark.only_program("quorvelane-alt").
Every server runs in its own temporary working directory on a free port, with
its own SQLite file, so tests never share state unless they ask to.
"""
import atexit
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid

import pytest
import requests

from qvhelpers import sign_in_admin

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QV_BUILD_DIR", REPO / "build"))

TEST_JWT_SECRET = "test-jwt-secret-0123456789abcdef0123456789abcdef"
# 32 random bytes, base64.
TEST_AES_KEY = "q0w4Yh1pTz3m8JcVnXo2bLk5RfUe7sDaGiNtMvBy9Cw="

# The OpenID Connect provider key of every server this test process starts, unless a test names
# its own: made by the first server, loaded by the others, removed when the process ends.
_OIDC_KEY_DIR = tempfile.mkdtemp(prefix="qv-oidc-key-")
atexit.register(shutil.rmtree, _OIDC_KEY_DIR, True)
TEST_OIDC_KEY_PATH = str(pathlib.Path(_OIDC_KEY_DIR) / "oidc_rsa.pem")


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
        # The file-mode creation mask the process starts with; None: this test process's own.
        self.umask = None
        # Every exchange with this server through requests (see _recording_send).
        self.exchanges = []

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
            umask=-1 if self.umask is None else self.umask,
        )
        _SERVERS_BY_PORT[self.port] = self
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
        "OIDC_KEY_PATH": TEST_OIDC_KEY_PATH,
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
    for s in servers:
        if _SERVERS_BY_PORT.get(s.port) is s:
            del _SERVERS_BY_PORT[s.port]
    for s in servers:
        leaked = leaked_secrets(s)
        assert not leaked, f"the server's log holds the secret values of {leaked}"
        leaked = answer_leaks(s)
        assert not leaked, f"the server's answers hold secrets: {leaked}"


# Settings whose values are secrets: none may appear in anything the server logs. Names of
# files, folders and addresses (a key's path, say) are not secrets, nor is a value that is a
# path.
SECRET_SETTING = re.compile(r"(SECRET|_KEY|PASSWORD|PSK|TOKEN)(?!.*(_PATH|_FILE|_DIR|_URL)$)")


def leaked_secrets(srv):
    """The names of the secret settings (and the test administrator's password) whose values
    appear in `srv`'s output."""
    from qvhelpers import ADMIN_PASSWORD

    secrets = {k: v for k, v in srv.env.items()
               if SECRET_SETTING.search(k) and len(v) >= 8 and not v.startswith("/")}
    secrets["administrator password"] = ADMIN_PASSWORD
    out = srv.log()
    return sorted(name for name, value in secrets.items() if value in out)


# ---- Secrets in answers ----------------------------------------------------------------------
#
# Every answer a test receives from one of its servers through requests (the Server helper, the
# AdminClient, OAuth2Session, plain requests calls) is kept on that server, and make_server's
# teardown checks that no secret appears in any of them: the server's secret settings, the test
# administrator's password, and every secret the exchanges themselves carried (passwords and
# client secrets sent, codes, refresh tokens, device codes and second-factor secrets sent or
# received). A secret may appear in exactly the answer that handed it out to the test (a client
# secret at creation, a token answer's refresh token, the redirect that carries a code, the
# second-factor set-up).

# Servers by port, while they run: the recorder's way from a request's address to its server.
_SERVERS_BY_PORT = {}
# Answers larger than this, or of another type than text, are not kept (database downloads,
# byte ranges): their bytes are what the test asked for.
_KEPT_ANSWER_LIMIT = 4 << 20
_KEPT_TYPES = ("application/json", "text/", "application/problem+json", "application/yaml")

# Fields of request and answer bodies whose values are secrets.
_SECRET_FIELD = re.compile(
    r"(^(code|refresh_token|device_code)$|password$|secret$|api_?key$|psk$)", re.I)
# The fields of answers that hand a secret out to the client that asked for it.
_ISSUED_FIELD = re.compile(r"^(client_secret|refresh_token|device_code|secret)$", re.I)


class Exchange:
    """One request to a test server and its answer, as far as the secrets check needs them."""

    def __init__(self, request, response):
        split = urllib.parse.urlsplit(request.url)
        self.method = request.method
        self.path = split.path
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        self.request_headers = dict(request.headers)
        self.request_body = request.body if isinstance(request.body, (bytes, str)) else b""
        self.status = response.status_code
        self.location = response.headers.get("Location", "")
        kind = response.headers.get("Content-Type", "")
        self.body = ""
        if len(response.content) <= _KEPT_ANSWER_LIMIT and (
                not kind or any(kind.startswith(t) for t in _KEPT_TYPES)):
            self.body = response.content.decode("utf-8", "replace")

    def where(self):
        return f"{self.method} {self.path} ({self.status})"


_original_send = requests.Session.send


def _recording_send(session, request, **kw):
    response = _original_send(session, request, **kw)
    try:
        srv = _SERVERS_BY_PORT.get(urllib.parse.urlsplit(request.url).port)
        if srv is not None and not kw.get("stream"):
            srv.exchanges.append(Exchange(request, response))
    except Exception:  # the recorder never fails a request
        pass
    return response


requests.Session.send = _recording_send


def _walk_fields(value, key=""):
    """(key, text) for every text in a decoded JSON value, with the key it sits under."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield from _walk_fields(v, k)
    elif isinstance(value, list):
        for v in value:
            yield from _walk_fields(v, key)
    elif isinstance(value, str):
        yield key, value


def _codes_in(text):
    """The `code` query parameters of a URL text."""
    try:
        return urllib.parse.parse_qs(urllib.parse.urlsplit(text).query).get("code", [])
    except ValueError:
        return []


def _sent_secrets(ex):
    """The secrets a request carried: secret fields of its JSON or form body and query, a
    password sent again for re-authentication, and a Basic credential's password."""
    out = []
    body = ex.request_body
    text = body.decode("utf-8", "replace") if isinstance(body, bytes) else body
    kind = next((v for k, v in ex.request_headers.items() if k.lower() == "content-type"), "")
    fields = list(ex.query.items())
    if "json" in kind:
        try:
            fields += list(_walk_fields(json.loads(text)))
        except (ValueError, RecursionError):  # a deeply nested body a test sent on purpose
            pass
    elif kind.startswith("application/x-www-form-urlencoded"):
        fields += urllib.parse.parse_qsl(text, keep_blank_values=True)
    for key, value in fields:
        for v in value if isinstance(value, list) else [value]:
            if _SECRET_FIELD.match(key):
                out.append((key, v))
    for name, value in ex.request_headers.items():
        if name.lower() == "x-reauth-password":
            out.append(("re-authentication password", value))
        elif name.lower() == "authorization" and value.lower().startswith("basic "):
            import base64
            try:
                user, _, password = base64.b64decode(value[6:]).decode().partition(":")
                out.append(("client secret", urllib.parse.unquote_plus(password)))
            except ValueError:
                pass
    return out


def _issued_secrets(ex):
    """The secrets an answer handed out: secret fields of its JSON body and the codes in its
    redirect (the Location header, or a redirect address in the body)."""
    out = [("code", c) for c in _codes_in(ex.location)]
    try:
        decoded = json.loads(ex.body) if ex.body else None
    except (ValueError, RecursionError):
        decoded = None
    for key, value in _walk_fields(decoded):
        if _ISSUED_FIELD.match(key):
            out.append((key, value))
        out += [("code", c) for c in _codes_in(value)]
    return out


def answer_leaks(srv):
    """Where `srv`'s answers hold a secret: ["<secret> in <method path (status)>", ...]."""
    from qvhelpers import ADMIN_PASSWORD

    secrets = {v: k for k, v in srv.env.items()
               if SECRET_SETTING.search(k) and len(v) >= 8 and not v.startswith("/")}
    secrets.setdefault(ADMIN_PASSWORD, "administrator password")
    issued_by = {}
    for ex in srv.exchanges:
        for name, value in _sent_secrets(ex):
            secrets.setdefault(value, name)
        for name, value in _issued_secrets(ex):
            secrets.setdefault(value, name)
            issued_by.setdefault(value, set()).add(id(ex))
    # Values too short to be told from ordinary text (six-digit codes, test words) are left out.
    secrets = {v: k for v, k in secrets.items() if len(v) >= 8}
    leaks = []
    for ex in srv.exchanges:
        if not ex.body:
            continue
        for value, name in secrets.items():
            if value in ex.body and id(ex) not in issued_by.get(value, ()):
                leaks.append(f"{name} in {ex.where()}")
    return sorted(set(leaks))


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
class QuotaScripts:
    """Fake usage (showspace) and quota (setdisk) scripts in the test's directory, run by the
    server as `bash SCRIPT ARGS`. Each call appends its argv (one JSON list per line) to
    <name>.calls; showspace prints {"user", "bytes"} with the bytes of usage(name, n) (0 unless
    set), and either script answers as fail(name, output) says once it is set."""

    def __init__(self, workdir):
        self.dir = pathlib.Path(workdir) / "quota-scripts"
        self.dir.mkdir()
        for name in ("showspace", "setdisk"):
            (self.dir / name).write_text(
                "set -u\n"
                f"d={self.dir}\n"
                f"/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' \"$@\" "
                f">> \"$d/{name}.calls\"\n"
                f"if [ -f \"$d/{name}.fail\" ]; then cat \"$d/{name}.fail\"; exit 1; fi\n"
                + ("user=\"$2\"\n"
                   "bytes=0\n"
                   "if [ -f \"$d/usage.$user\" ]; then bytes=$(cat \"$d/usage.$user\"); fi\n"
                   "printf '{\"user\":\"%s\",\"bytes\":%s}\\n' \"$user\" \"$bytes\"\n"
                   if name == "showspace" else "echo '{\"ok\":true}'\n"))

    def env(self):
        return {"QV_SHOWSPACE_PATH": str(self.dir / "showspace"),
                "QV_SETDISK_PATH": str(self.dir / "setdisk")}

    def usage(self, user, n):
        (self.dir / f"usage.{user}").write_text(str(n))

    def fail(self, name, output="failed\n"):
        (self.dir / f"{name}.fail").write_text(output)

    def heal(self, name):
        (self.dir / f"{name}.fail").unlink(missing_ok=True)

    def calls(self, name):
        path = self.dir / f"{name}.calls"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


@pytest.fixture
def quota_scripts(workdir):
    """QuotaScripts in the test's working directory."""
    return QuotaScripts(workdir)


class InstallTree:
    """A temporary installation tree T holding the program under test as T/bin/<program> (a hard
    link, or a copy across file systems; never a symbolic link, so that the program's own
    directory is T/bin). Around it: package scripts under T/packages/package/<action>/, the
    catalogue files under T/bin/config/, the version file T/.version and the deployment script
    T/scripts/deployment_engine.sh."""

    def __init__(self, root, binary):
        self.root = pathlib.Path(root)
        (self.root / "bin" / "config").mkdir(parents=True)
        self.exe = self.root / "bin" / pathlib.Path(binary).name
        try:
            os.link(binary, self.exe)
        except OSError:
            shutil.copy2(binary, self.exe)

    def script(self, action, name, body):
        """Writes the bash script packages/package/<action>/<name>; returns its path."""
        path = self.root / "packages" / "package" / action / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(body if body.endswith("\n") else body + "\n")
        return path

    def catalogue(self, packages):
        """Writes bin/config/packages.json: a list dumped as JSON, or a text as it is."""
        path = self.root / "bin" / "config" / "packages.json"
        path.write_text(packages if isinstance(packages, str) else json.dumps(packages))
        return path

    def automation(self, overrides):
        """Writes bin/config/package_automation.json (an object dumped as JSON, or a text)."""
        path = self.root / "bin" / "config" / "package_automation.json"
        path.write_text(overrides if isinstance(overrides, str) else json.dumps(overrides))
        return path

    def version_file(self, text):
        (self.root / ".version").write_text(text)

    def deployment_script(self, body):
        path = self.root / "scripts" / "deployment_engine.sh"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(body if body.endswith("\n") else body + "\n")
        return path


@pytest.fixture
def install_tree(binary, workdir):
    """An InstallTree under the test's working directory for the program under test; start it
    with make_server(exe=install_tree.exe, ...)."""
    return InstallTree(workdir / "tree", binary)


class FakeGitHub(LocalHTTPFake):
    """A local stand-in for the GitHub REST API, for both of the server's base settings.

    `routes` maps a request path (with its query) to a (status, body) pair, the body
    JSON-encoded unless it is a str; a path not in it answers 404 {"message": "Not Found"}.
    Every request is recorded as a dict with "path" and "headers"."""

    def __init__(self):
        import http.server

        self.routes = {}
        self.requests = []
        self._lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with fake._lock:
                    fake.requests.append({"path": self.path, "headers": dict(self.headers)})
                    status, body = fake.routes.get(self.path, (404, {"message": "Not Found"}))
                raw = (body if isinstance(body, str) else json.dumps(body)).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            def log_message(self, *args):
                pass

        self._serve(Handler)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def answer(self, path, status, body):
        with self._lock:
            self.routes[path] = (status, body)

    def paths(self):
        return [r["path"] for r in self.received()]


@pytest.fixture
def fake_github():
    """A FakeGitHub on a free local port, closed after the test."""
    g = FakeGitHub()
    yield g
    g.close()


@pytest.fixture
def bare_git_repo(workdir):
    """make(tags) -> path of a real bare git repository whose tags are `tags`."""
    def make(tags, name="repo.git"):
        src = workdir / ("src-" + name)
        bare = workdir / name
        env = {**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.org",
               "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.org",
               "HOME": str(workdir)}
        run = lambda *a, cwd=None: subprocess.run(["git", *a], cwd=cwd, env=env, check=True,
                                                  capture_output=True)
        run("init", "-q", str(src))
        run("commit", "-q", "--allow-empty", "-m", "one", cwd=src)
        for tag in tags:
            run("tag", tag, cwd=src)
        run("clone", "-q", "--bare", str(src), str(bare))
        return bare
    return make


class MisbehavingHTTP(LocalHTTPFake):
    """A local HTTP server that stands in for an outside service that hangs or lies. Every
    request (any method and path) is read whole, recorded as a dict with "method" and "path",
    and then met as `mode` says:

      hold         no answer at all: the connection is held open until release()
      slow_head    the status line, then an endless header line, one byte every 50 ms
      slow_body    a whole header promising a megabyte of JSON, then one byte every 50 ms
      garbage      200 with a JSON content type and a body that is no JSON at all
      wrong_types  200 with a JSON object whose members all have the wrong types
      huge         200 with no length, then JSON bytes in 64-KiB writes until `huge_limit`
                   bytes went out or the client hung up (sent_bytes() tells how many left,
                   over every request)
      cut          200 promising 1000 bytes, 20 bytes of JSON, then the connection closed

    After release() every held or dribbling answer stops and the connection is closed; later
    requests are closed at once, unanswered."""

    MODES = ("hold", "slow_head", "slow_body", "garbage", "wrong_types", "huge", "cut")
    WRONG_TYPES = {"candidates": "none", "promptFeedback": 7, "tag_name": 42, "name": [],
                   "body": {}, "html_url": False, "access_token": 17, "token_type": [],
                   "id": True, "email": 3, "result": [], "arguments": 7}

    def __init__(self, mode="hold", huge_limit=4 << 30):
        import socketserver

        assert mode in self.MODES, mode
        self.mode = mode
        self.huge_limit = huge_limit
        self.requests = []
        self._lock = threading.Lock()
        self._released = threading.Event()
        self._held = 0
        self._sent = 0
        fake = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                sock = self.request
                head = fake._read_request(sock)
                if head is None:
                    return
                with fake._lock:
                    fake.requests.append(head)
                    fake._held += 1
                try:
                    if not fake._released.is_set():
                        fake._misbehave(sock)
                except OSError:
                    pass  # the client hung up
                finally:
                    with fake._lock:
                        fake._held -= 1

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 256

        self._server = Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @staticmethod
    def _read_request(sock):
        """Reads one request's header and its Content-Length body; None when the client left
        first."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path = (lines[0].split(" ") + ["", ""])[:2]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip() or 0)
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            rest += chunk
        return {"method": method, "path": path}

    def _dribble(self, sock, text):
        """Sends `text` (repeated without end) one byte every 50 ms until release()."""
        i = 0
        while not self._released.wait(0.05):
            sock.sendall(text[i % len(text):i % len(text) + 1])
            i += 1

    def _misbehave(self, sock):
        mode = self.mode
        if mode == "hold":
            self._released.wait()
        elif mode == "slow_head":
            sock.sendall(b"HTTP/1.1 200 OK\r\nX-Pad: ")
            self._dribble(sock, b"a")
        elif mode == "slow_body":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1048576\r\n\r\n[")
            self._dribble(sock, b"0,")
        elif mode in ("garbage", "wrong_types"):
            body = (b"<html>\x00\xff\xfe not { json" if mode == "garbage"
                    else json.dumps(self.WRONG_TYPES).encode())
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        elif mode == "huge":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Connection: close\r\n\r\n[")
            chunk, sent = b"0," * 32768, 0
            while sent < self.huge_limit and not self._released.is_set():
                sock.sendall(chunk)
                sent += len(chunk)
                with self._lock:
                    self._sent += len(chunk)
        elif mode == "cut":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n" + b'{"candidates":[{"con')
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def held(self):
        """How many requests are being met (held, dribbled or streamed) right now."""
        with self._lock:
            return self._held

    def sent_bytes(self):
        with self._lock:
            return self._sent

    def release(self):
        self._released.set()

    def close(self):
        self.release()
        super().close()


@pytest.fixture
def misbehaving_http():
    """Factory: misbehaving_http(mode, **kw) -> a MisbehavingHTTP, each closed after the test."""
    made = []

    def make(mode="hold", **kw):
        fake = MisbehavingHTTP(mode, **kw)
        made.append(fake)
        return fake

    yield make
    for fake in made:
        fake.close()
