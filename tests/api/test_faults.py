"""Faults around the real binary: Redis killed and restarted under load, SIGTERM under load, and
the database file on a full or read-only file system. Answers stay clean, nothing crashes, no
data is corrupted."""
import os
import pathlib
import sqlite3
import subprocess
import threading
import time

import pytest
import requests

from conftest import Redis
from qvhelpers import bearer, sign_in_admin


def session(srv, token, timeout=20):
    return requests.get(srv.url("/api/v1/auth/session"), headers=bearer(token), timeout=timeout)


def logout(srv, token):
    r = requests.post(srv.url("/api/v1/auth/logout"), headers=bearer(token), timeout=20)
    assert r.status_code == 200, r.text


# Requests the background load makes before each step of a fault.
PHASE_REQUESTS = 300


class Load:
    """Background clients reading the session and the liveness probe until stopped; records
    every outcome."""

    def __init__(self, srv, token, workers=8):
        self.srv, self.token = srv, token
        self.stop = threading.Event()
        self.outcomes = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(workers)]

    def run(self):
        s = requests.Session()
        s.headers.update(bearer(self.token))
        while not self.stop.is_set():
            for path in ("/api/v1/auth/session", "/health/live"):
                try:
                    r = s.get(self.srv.url(path), timeout=20)
                    outcome = r.status_code
                except requests.RequestException as e:
                    outcome = type(e).__name__
                with self.lock:
                    self.outcomes.append(outcome)

    def wait_outcomes(self, n, timeout=60):
        """Waits until `n` more outcomes are recorded than when called."""
        with self.lock:
            want = len(self.outcomes) + n
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if len(self.outcomes) >= want:
                    return
            time.sleep(0.01)
        raise AssertionError(f"the load made fewer than {n} requests in {timeout}s")

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


def test_redis_killed_and_restarted_under_load(make_server, redis_server):
    srv = make_server(env_extra={"REDIS_ADDR": redis_server.addr})
    assert srv.wait_for_log("Redis connected successfully."), srv.log()
    admin = sign_in_admin(srv)
    live = admin.fresh_session()
    revoked = admin.fresh_session()
    logout(srv, revoked)
    assert session(srv, revoked).json()["code"] == "SESSION_EXPIRED"

    # Each phase (Redis up, gone, back) carries a few hundred requests of the load.
    with Load(srv, live) as load:
        load.wait_outcomes(PHASE_REQUESTS)
        redis_server.stop()
        load.wait_outcomes(PHASE_REQUESTS)
        # While Redis is gone: the revoked token stays refused, the live one works.
        assert session(srv, revoked).json()["code"] == "SESSION_EXPIRED"
        assert session(srv, live).status_code == 200
        again = Redis(redis_server.port).start()
        try:
            load.wait_outcomes(PHASE_REQUESTS)
            assert session(srv, revoked).json()["code"] == "SESSION_EXPIRED"
            assert session(srv, live).status_code == 200
        finally:
            load.__exit__(None, None, None)
            again.stop()
    assert srv.proc.poll() is None, srv.log()[-3000:]
    # Every answer came, and every one was a success: Redis is optional for reading sessions.
    assert load.outcomes and set(load.outcomes) == {200}, set(load.outcomes)


def test_sigterm_under_load_finishes_cleanly(make_server):
    srv = make_server()
    token = sign_in_admin(srv).token
    with Load(srv, token, workers=16) as load:
        load.wait_outcomes(PHASE_REQUESTS)
        srv.signal()
        code = srv.wait(timeout=60)
    assert code == 0, srv.log()[-3000:]
    log = srv.log()
    assert "Quorvelane backend shutdown complete" in log
    assert "HTTP server forced shutdown" not in log
    # Each request either got a whole answer (a success: the server never half-answers) or was
    # refused at the connection once the listener closed.
    answered = [o for o in load.outcomes if isinstance(o, int)]
    refused = [o for o in load.outcomes if not isinstance(o, int)]
    assert answered and set(answered) == {200}, set(answered)
    assert set(refused) <= {"ConnectionError"}, set(refused)


@pytest.fixture
def small_fs():
    """A 3 MiB tmpfs of its own (root and mount are needed; skipped where they are not)."""
    d = pathlib.Path(f"/tmp/qv-fs-{os.getpid()}-{time.time_ns()}")
    d.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", str(d)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        d.rmdir()
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    yield d
    subprocess.run(["umount", "-l", str(d)], capture_output=True)
    d.rmdir()


def integrity(path):
    with sqlite3.connect(path, timeout=10) as con:
        return con.execute("PRAGMA integrity_check").fetchone()[0]


def users(path):
    with sqlite3.connect(path, timeout=10) as con:
        return [r[0] for r in con.execute("SELECT username FROM users ORDER BY id")]


def fill(fs, keep=0):
    """Fills the file system; then frees `keep` bytes again."""
    with open(fs / "reserve", "wb") as f:
        f.write(b"\0" * keep)
    with open(fs / "filler", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    (fs / "reserve").unlink()


def update_email(srv, token, email):
    return requests.put(srv.url("/api/v1/auth/profile"), headers=bearer(token),
                        json={"email": email}, timeout=20)


def emails(path):
    with sqlite3.connect(path, timeout=10) as con:
        return [r[0] for r in con.execute("SELECT email FROM users ORDER BY id")]


def test_database_on_a_full_disk(make_server, small_fs):
    db = small_fs / "qv.sqlite"
    env = {"DB_PATH": str(db)}
    first = make_server(env_extra=env)
    token = sign_in_admin(first).token
    first.stop()
    # Room for the write-ahead log's index and a page or two, not for a run of updates.
    fill(small_fs, keep=44 * 1024)
    srv = make_server(env_extra=env)
    outcomes, stored = [], None
    for i in range(12):
        r = update_email(srv, token, f"root{i}@example.org")
        outcomes.append(r.status_code)
        if r.status_code == 200:
            stored = f"root{i}@example.org"
        else:
            assert set(r.json()) >= {"code", "message"}, r.text
    # The fault was met, answered as an error, and the server stayed up.
    assert any(o >= 500 for o in outcomes), outcomes
    assert srv.proc.poll() is None, srv.log()[-3000:]
    (small_fs / "filler").unlink()
    assert integrity(db) == "ok"
    assert users(db) == ["root"]
    # What was answered as saved is what is stored; with space again, writes work again.
    if stored:
        assert emails(db) == [stored]
    assert update_email(srv, token, "after@example.org").status_code == 200
    assert emails(db) == ["after@example.org"]


def test_database_on_a_read_only_file_system(make_server, small_fs):
    db = small_fs / "qv.sqlite"
    env = {"DB_PATH": str(db)}
    first = make_server(env_extra=env)
    sign_in_admin(first)
    first.stop()
    r = subprocess.run(["mount", "-o", "remount,ro", str(small_fs)], capture_output=True,
                       text=True)
    if r.returncode != 0:
        pytest.skip("cannot remount read-only: " + r.stderr.strip())
    try:
        srv = make_server(env_extra=env, wait=False)
        code = srv.wait(timeout=30)
        # Start-up refuses the database it cannot write, with one clear line, and exit 1.
        assert code == 1, srv.log()[-3000:]
        print(srv.log()[-600:])
    finally:
        subprocess.run(["mount", "-o", "remount,rw", str(small_fs)], capture_output=True)
    assert integrity(db) == "ok"
    assert users(db) == ["root"]
