"""Crashes at the worst moment: the server is killed (SIGKILL, no shut-down sequence) while it is
in the middle of work that touches files or the database, then started again on the same files,
and what it left behind must not be taken for finished work: a half-written upload chunk is
never assembled, no package job stays in progress for ever, a settings save is whole or absent,
an authorization code is redeemed at most once. For the cluster: a master killed under its
heartbeating workers, a worker killed, a worker of a foreign authority.

The server is held at the moment by something that blocks rather than by timing: a request body
sent only in part, a package script that waits on a fifo, the database's write lock held by the
test. A backup killed in the middle of its copy is tested with the other backup tests."""
import base64
import hashlib
import json
import os
import pathlib
import re
import resource
import signal
import socket
import sqlite3
import subprocess
import threading
import urllib.parse

import grpc
import pytest
import requests

from clusterkit import (Cluster, nodes, pb, pki, start_master, start_worker,  # noqa: F401
                        worker_env)
from conftest import base_env, free_port, wait_until
from logparse import find
from qvhelpers import USER_AGENT, V1, AdminClient, db_query, post_login, sign_in_admin
from test_oidc import REDIRECT, Provider, fresh_ip


def kill(srv):
    """Kills `srv` at once, with no shut-down sequence, and waits for its end."""
    srv.proc.send_signal(signal.SIGKILL)
    srv.proc.wait(timeout=20)
    if srv._reader:
        srv._reader.join(timeout=5)


def restart(make_server, srv, admin, **kw):
    """A new server on `srv`'s files and settings, with `admin` signed in again."""
    env = {k: srv.env[k] for k in srv.env if k not in ("PORT", "ALLOWED_HOSTS")}
    again = make_server(env, exe=srv.binary, **kw)
    r = post_login(again, admin.username, admin.password, headers=admin.headers)
    assert r.status_code == 200, r.text
    return again, AdminClient(again, r, admin.headers, admin.username, admin.password)


def raw_request(srv, method, path, headers, body, send=None):
    """Opens a connection to `srv` and sends the head of a request of `body` with the first
    `send` bytes of it (all when None); returns the socket once the server has read them."""
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n"
    for k, v in {"User-Agent": USER_AGENT, **headers}.items():
        head += f"{k}: {v}\r\n"
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    sock.sendall(head.encode() + body[:len(body) if send is None else send])
    assert srv.wait_read(sock)
    return sock


class WriteLock:
    """The database's write lock, held by the test: every write of the server waits for it
    (within its busy timeout) while reads go on."""

    def __init__(self, srv):
        self.con = sqlite3.connect(srv.env["DB_PATH"], timeout=10, isolation_level=None)
        self.con.execute("BEGIN IMMEDIATE")

    def release(self):
        if self.con is not None:
            self.con.execute("ROLLBACK")
            self.con.close()
            self.con = None


# ---- A chunked upload ------------------------------------------------------------------------


def upload(admin, name, chunk, total, data, checksum=None):
    params = {"chunk": chunk, "total": total, **({"checksum": checksum} if checksum else {})}
    return admin.post(f"{V1}/admin/backup/upload/{name}", params=params, data=data)


def test_a_chunk_half_written_at_a_crash_is_never_assembled(make_server):
    srv = make_server()
    admin = sign_in_admin(srv)
    backups = pathlib.Path(srv.env["DB_PATH"]).parent / "backups"
    staging = backups / ".upload-crash.sqlite"
    good = [b"A" * 3000, b"B" * 3000, b"C" * 3000]
    r = upload(admin, "crash.sqlite", 0, 3, good[0])
    assert r.status_code == 200 and r.json()["received"] == 1, r.text
    # Chunk 1 arrives in part: its first bytes are on disk under the temporary name.
    sock = raw_request(srv, "POST", f"{V1}/admin/backup/upload/crash.sqlite?chunk=1&total=3",
                       {"Authorization": "Bearer " + admin.token}, b"x" * 3000, send=1000)
    assert wait_until(lambda: (staging / "000001.part.tmp").exists()), sorted(
        p.name for p in staging.iterdir())
    kill(srv)
    sock.close()

    again, admin = restart(make_server, srv, admin)
    # The half chunk does not count: the last chunk leaves the upload one short.
    r = upload(admin, "crash.sqlite", 2, 3, good[2])
    assert r.status_code == 200, r.text
    assert (r.json()["received"], r.json()["complete"]) == (2, False)
    assert not (backups / "crash.sqlite").exists()
    # Sent again whole, chunk 1 completes the file with the bytes the client meant.
    whole = b"".join(good)
    r = upload(admin, "crash.sqlite", 1, 3, good[1], hashlib.sha256(whole).hexdigest())
    assert r.status_code == 200 and r.json()["complete"] is True, r.text
    assert (backups / "crash.sqlite").read_bytes() == whole


# ---- A package job -------------------------------------------------------------------------


def release_fifo(fifo):
    """Lets every script waiting on `fifo` go on (a writer that opens and closes it)."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return  # nobody is waiting
    os.write(fd, b"go\n")
    os.close(fd)


def test_a_package_job_killed_with_the_server_is_not_in_progress_after_the_restart(
        install_tree, make_server, workdir):
    fifo = workdir / "hold"
    os.mkfifo(fifo)
    lock = workdir / "held.lock"
    install_tree.catalogue([{"name": "held", "label": "Held", "lock_file": str(lock)}])
    install_tree.script("install", "installpackage-held",
                        f"echo waiting\nread answer < {fifo}\necho writing\ntouch {lock}\n")
    srv = make_server(exe=install_tree.exe)
    admin = sign_in_admin(srv)
    try:
        r = admin.post(V1 + "/admin/packages/held/install")
        assert r.status_code == 200, r.text

        def job():
            return admin.get(V1 + "/auth/packages/held/progress").json()
        assert wait_until(lambda: job().get("log_line") == "waiting"), job()
        assert job()["status"] == "installing"
        kill(srv)

        again, admin = restart(make_server, srv, admin)
        item = [i for i in again.get(V1 + "/public/marketplace").json() if i["id"] == "held"][0]
        assert (item["status"], item["progress"]) == ("uninstalled", 0)
        assert "started_at" not in item and "log_line" not in item
        assert admin.get(V1 + "/auth/packages/held/progress").json() == {
            "progress": 0, "status": "idle"}
        # The package is not stuck: a new install is taken and runs to its end.
        r = admin.post(V1 + "/admin/packages/held/install")
        assert r.status_code == 200, r.text
        assert wait_until(lambda: admin.get(
            V1 + "/auth/packages/held/progress").json().get("log_line") == "waiting")
        release_fifo(fifo)
        assert wait_until(lambda: admin.get(
            V1 + "/auth/packages/held/progress").json().get("progress") == 100)
        done = admin.get(V1 + "/auth/packages/held/progress").json()
        assert (done["status"], done["log_line"]) == ("installing", "Complete!")
        assert lock.exists()
    finally:
        release_fifo(fifo)


# ---- A settings save -----------------------------------------------------------------------


SETTINGS = {"aiModel": "gemini-2.5-pro", "systemPrompt": "first prompt", "language": "de",
            "timezone": "Europe/Berlin"}
CHANGED = {"aiModel": "gemini-2.5-flash", "systemPrompt": "second prompt", "language": "fr",
           "timezone": "Europe/Paris"}


def shown(admin):
    r = admin.get(V1 + "/admin/settings")
    assert r.status_code == 200, r.text
    return {k: r.json().get(k) for k in SETTINGS}


def test_a_settings_save_cut_by_a_crash_is_whole_or_absent(make_server):
    srv = make_server()
    admin = sign_in_admin(srv)
    assert admin.put(V1 + "/admin/settings", json=SETTINGS).status_code == 200
    assert shown(admin) == SETTINGS
    # The save is read whole and waits for the database while the server dies.
    held = WriteLock(srv)
    body = json.dumps(CHANGED).encode()
    sock = raw_request(srv, "PUT", V1 + "/admin/settings",
                       {"Authorization": "Bearer " + admin.token,
                        "Content-Type": "application/json"}, body)
    kill(srv)
    sock.close()
    held.release()
    again, admin = restart(make_server, srv, admin)
    assert shown(admin) == SETTINGS
    # A save answered just before a crash is there after it.
    assert admin.put(V1 + "/admin/settings", json=CHANGED).status_code == 200
    kill(again)
    third, admin = restart(make_server, again, admin)
    assert shown(admin) == CHANGED


# ---- An authorization code exchange ----------------------------------------------------------


def grant_form(grant, value):
    key = "code" if grant == "authorization_code" else "refresh_token"
    form = {"grant_type": grant, key: value}
    if grant == "authorization_code":
        form["redirect_uri"] = REDIRECT
    return form


@pytest.mark.parametrize("grant", ["authorization_code", "refresh_token"])
def test_an_exchange_cut_by_a_crash_redeems_its_grant_at_most_once(make_server, grant):
    srv = make_server()
    provider = Provider(srv)
    client_id, secret = provider.register()
    auth = (client_id, secret)

    def grant_value():
        code = provider.code_for(client_id)
        if grant == "authorization_code":
            return code
        r = provider.token(grant_form("authorization_code", code), auth=auth)
        assert r.status_code == 200, r.text
        return r.json()["refresh_token"]
    cut, answered = grant_value(), grant_value()

    # Redeemed and answered just before the crash: never again after it.
    r = provider.token(grant_form(grant, answered), auth=auth)
    assert r.status_code == 200, r.text
    # The other exchange is read whole and waits for the database while the server dies.
    held = WriteLock(srv)
    form = urllib.parse.urlencode(grant_form(grant, cut)).encode()
    basic = base64.b64encode(f"{client_id}:{secret}".encode()).decode()
    sock = raw_request(srv, "POST", V1 + "/public/oidc/token",
                       {"Authorization": "Basic " + basic, "X-Forwarded-For": fresh_ip(),
                        "Content-Type": "application/x-www-form-urlencoded"}, form)
    kill(srv)
    sock.close()
    held.release()

    env = {k: srv.env[k] for k in srv.env if k not in ("PORT", "ALLOWED_HOSTS")}
    provider.srv = make_server(env, exe=srv.binary)
    outcomes = []
    for value in (answered, cut, cut):
        r = provider.token(grant_form(grant, value), auth=auth)
        outcomes.append(r.status_code if r.status_code == 200 else r.json()["error"])
    # The cut exchange never finished, so its grant is still good, once.
    assert outcomes == ["invalid_grant", 200, "invalid_grant"]


# ---- The signing key's first write ----------------------------------------------------------


def test_a_death_while_the_signing_key_is_written_leaves_no_truncated_key(make_server, binary,
                                                                        workdir):
    key = workdir / "keys" / "oidc_rsa.pem"
    # A file size limit below a key's size ends the process with SIGXFSZ at the key's write,
    # the first file it writes past that size when its database lives in memory.
    env = base_env(workdir, free_port(), {"OIDC_KEY_PATH": str(key), "DB_PATH": ":memory:"})

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
    p = subprocess.run([str(binary)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60, preexec_fn=small_files)
    assert p.returncode == -signal.SIGXFSZ, p.stdout.decode()[-2000:]
    assert not key.exists()

    # The next start makes the key afresh and keeps it; the one after loads it.
    first = make_server({"OIDC_KEY_PATH": str(key)})
    assert first.wait_for_log("OIDC key generated"), first.log()[-2000:]
    kid = re.search(r"OIDC key generated path=\S+ kid=(\w+)", first.log()).group(1)
    first.stop()
    second = make_server({"OIDC_KEY_PATH": str(key)})
    assert f"OIDC key loaded path={key} kid={kid}" in second.log(), second.log()[-2000:]
    assert "failed to persist" not in first.log() + second.log()


# ---- The cluster ---------------------------------------------------------------------------


FAST_MONITOR = {"QV_CLUSTER_OFFLINE_AFTER": "1500ms", "QV_CLUSTER_MONITOR_PERIOD": "50ms"}


class PingingWorker:
    """A worker played with grpcio: registers as `host` with the fixture's second certificate
    and pings on one heartbeat stream until the stream ends (the master went away) or stop()."""

    def __init__(self, pb, pki, master, host):
        self.pb = pb
        self.client = Cluster(pb, pki, master.grpc_port, cert="client2")
        assert self.client.enrol(host).accepted
        self.node = "node-" + host
        self.stopping = threading.Event()
        self.pongs = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _pings(self):
        i = 0
        while not self.stopping.is_set():
            i += 1
            yield self.pb.HeartbeatPing(node_id=self.node, timestamp=i)
            self.stopping.wait(0.05)

    def _run(self):
        try:
            for _ in self.client.heartbeat(self._pings()):
                self.pongs += 1
        except grpc.RpcError as e:
            self.error = e.code()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=20)
        self.client.close()


def status_of(master, node):
    listed = [n for n in nodes(master) if n["id"] == node]
    return listed[0]["status"] if listed else None


def test_a_master_killed_under_two_heartbeating_workers(make_server, pki, pb, workdir):
    master = start_master(make_server, pki, workdir, extra=FAST_MONITOR)
    real = start_worker(make_server, pki, workdir, master)
    node = find(real.lines(), "cluster client registered")[0]["node_id"]
    played = PingingWorker(pb, pki, master, "played")
    try:
        assert wait_until(lambda: status_of(master, node) == "online" and
                          status_of(master, played.node) == "online" and played.pongs > 0)
        kill(master)
        # Both workers see their stream end and keep serving.
        assert real.wait_for_log("cluster heartbeat loop ended"), real.log()[-2000:]
        assert wait_until(lambda: not played.thread.is_alive())
        assert played.error is not None
        assert real.get("/health").status_code == 200 and real.proc.poll() is None

        again = start_master(make_server, pki, workdir, extra=FAST_MONITOR,
                             grpc_port=master.grpc_port)
        again.admin = AdminClient(again, post_login(again, master.admin.username,
                                                    master.admin.password,
                                                    headers=master.admin.headers),
                                  master.admin.headers, master.admin.username,
                                  master.admin.password)
        # The restarted master knows both nodes from its database, silent so far.
        assert {n["id"]: n["status"] for n in nodes(again)} == {node: "offline",
                                                                played.node: "offline"}
        # The played worker comes back on its own channel: it registers again and pings.
        played.stop()
        played = PingingWorker(pb, pki, again, "played")
        assert wait_until(lambda: status_of(again, played.node) == "online")
        # The real worker registers again by itself, without a restart of its own: the failed
        # attempts while the master was down are logged, then the rejoin.
        assert wait_until(lambda: status_of(again, node) == "online", timeout=30), (
            real.log()[-3000:])
        assert real.proc.poll() is None
        assert len(find(real.lines(), "cluster client registered")) >= 2
        assert again.get("/health").status_code == 200
    finally:
        played.stop()


def test_a_killed_worker_goes_offline_and_a_foreign_one_is_refused(make_server, pki, workdir):
    master = start_master(make_server, pki, workdir, extra=FAST_MONITOR)
    worker = start_worker(make_server, pki, workdir, master)
    node = find(worker.lines(), "cluster client registered")[0]["node_id"]
    assert wait_until(lambda: status_of(master, node) == "online")

    # A worker with a certificate of another authority is refused at the handshake; the master
    # goes on serving the cluster's worker and its own API.
    rogue = make_server(worker_env(pki, workdir, master, name="rogue", cert="rogue"))
    assert rogue.wait_for_log("cluster registration failed"), rogue.log()[-2000:]
    assert master.proc.poll() is None and master.get("/health").status_code == 200
    assert [n["id"] for n in nodes(master)] == [node]
    seen = db_query(master, "SELECT last_heartbeat FROM cluster_nodes WHERE id = ?", (node,))
    assert wait_until(lambda: db_query(master, "SELECT last_heartbeat FROM cluster_nodes "
                                               "WHERE id = ?", (node,)) != seen)

    kill(worker)
    assert wait_until(lambda: status_of(master, node) == "offline"), master.log()[-2000:]
    went = find(master.lines(), "cluster worker went offline")
    assert [r["id"] for r in went] == [node]
