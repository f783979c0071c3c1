"""The log store, the log endpoints and the live log stream against the real binary, fed by a
fake journalctl first on PATH that prints JSON records and follows a file: queries and their
parameters, sources, bookmarks, the stream's filter, its end when the peer goes, the reader's
restart, and the read-only store without journalctl."""
import json
import os
import pathlib
import signal
import socket
import time

import pytest
import requests
import websocket

from conftest import wait_until
from qvhelpers import USER_AGENT, db_execute, post_login, session_token, sign_in_admin

# The fake journalctl: notes its pid and follows journal.jsonl beside it from its first line.
FOLLOWING_JOURNAL = r'''
here="$(dirname "$0")"
echo $$ > "$here/journalctl.pid"
exec tail -n +1 -F "$here/journal.jsonl"
'''

FAST = {"QV_LOG_FILTER_WAIT": "300ms", "QV_JOURNAL_RESTART_DELAY": "50ms"}


def record(message, ident="app", unit=None, priority="6", micros=None, host="box"):
    r = {"MESSAGE": message, "PRIORITY": priority, "_HOSTNAME": host,
         "__REALTIME_TIMESTAMP": str(micros if micros is not None else int(time.time() * 1e6))}
    if ident is not None:
        r["SYSLOG_IDENTIFIER"] = ident
    if unit is not None:
        r["_SYSTEMD_UNIT"] = unit
    return r


class Journal:
    """The fake journal's file: add() appends records the follower picks up."""

    def __init__(self, fake_bin):
        self.path = fake_bin.dir / "journal.jsonl"
        self.path.write_text("")
        self.calls = fake_bin("journalctl", FOLLOWING_JOURNAL)
        self.dir = fake_bin.dir

    def add(self, *records):
        with self.path.open("a") as f:
            for r in records:
                f.write((r if isinstance(r, str) else json.dumps(r)) + "\n")


@pytest.fixture
def journal(fake_bin):
    return Journal(fake_bin)


@pytest.fixture
def log_server(make_server, journal, fake_bin):
    return make_server(FAST, fake_bin=fake_bin.dir)


def get_logs(admin, query=""):
    r = admin.get("/api/v1/admin/logs" + query)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["count"] == len(body["logs"])
    return body


def wait_logs(admin, n, query=""):
    assert wait_until(lambda: get_logs(admin, query)["count"] >= n, timeout=20), get_logs(admin)
    return get_logs(admin, query)


def stream_url(srv, prefix="/api/v1"):
    return f"ws://127.0.0.1:{srv.port}{prefix}/auth/ws/logs"


def open_stream(srv, token, prefix="/api/v1"):
    return websocket.create_connection(
        stream_url(srv, prefix), timeout=15, suppress_origin=True,
        header=["Authorization: Bearer " + token, "User-Agent: " + USER_AGENT])


def receive(ws, n):
    out = []
    for _ in range(n):
        msg = json.loads(ws.recv())
        assert list(msg) == ["data", "type"] and msg["type"] == "LOG_ENTRY"
        out.append(msg["data"])
    return out


def test_journal_records_arrive_in_order_and_a_binary_message_does_not_stop_the_reader(
        log_server, journal):
    admin = sign_in_admin(log_server)
    journal.add(record("first", "sshd", "ssh.service", "6", micros=1_797_670_500_123_456),
                record([104, 105, 255], "kernel"),
                "not a JSON line",
                record("third", None, "cron.service", "3"))
    body = wait_logs(admin, 3)
    assert [e["message"] for e in body["logs"]] == ["third", "hi\ufffd", "first"]
    assert body["logs"][2] == {"timestamp": "2026-12-19T08:55:00.123456Z", "source": "sshd",
                               "unit": "ssh.service", "priority": "6", "message": "first",
                               "hostname": "box"}
    assert body["logs"][0]["source"] == "cron.service"
    # journalctl was started once, with the follow arguments.
    assert [json.loads(l) for l in journal.calls.read_text().splitlines()] == [
        ["-f", "-o", "json", "-n", "1000"]]
    r = admin.get("/api/v1/admin/logs/sources")
    assert r.json() == {"sources": ["sshd:ssh.service", "kernel", "cron.service:cron.service"]}
    assert "journalctl not available" not in log_server.log()


def test_query_parameters_fall_back_instead_of_failing(log_server, journal):
    admin = sign_in_admin(log_server)
    base = 1_800_000_000_000_000
    journal.add(*[record(f"m{i}", "bulk", micros=base + i * 1_000_000) for i in range(120)])
    journal.add(record("Needle here", "other", "x.service", "3", micros=base + 500_000_000))
    wait_logs(admin, 121, "?limit=500")
    cases = [
        # query, count, first message
        ("", 100, "Needle here"),
        ("?limit=500", 121, "Needle here"),
        ("?limit=501", 100, "Needle here"),
        ("?limit=-1", 100, "Needle here"),
        ("?limit=abc", 100, "Needle here"),
        ("?limit=0", 100, "Needle here"),
        ("?limit=2&offset=1", 2, "m119"),
        ("?offset=abc&limit=1", 1, "Needle here"),
        ("?offset=121", 0, None),
        ("?keyword=NEEDLE", 1, "Needle here"),
        ("?source=Bulk", 0, None),
        ("?source=other&unit=x.service&priority=3", 1, "Needle here"),
        ("?since=yesterday&limit=500", 121, "Needle here"),
        ("?since=2027-01-15T08:02:00Z&until=2027-01-15T08:01:59.9Z", 0, None),
        # Both bounds are inclusive: m60 is at 08:01:00.
        ("?since=2027-01-15T08:01:00Z&until=2027-01-15T08:01:00Z", 1, "m60"),
    ]
    for query, count, first in cases:
        body = get_logs(admin, query)
        assert body["count"] == count, query
        if first:
            assert body["logs"][0]["message"] == first, query
        else:
            assert body == {"logs": [], "count": 0}, query


@pytest.mark.parametrize("prefix", ["/api", "/api/v1"])
def test_stream_passes_only_the_filtered_source(log_server, journal, prefix):
    admin = sign_in_admin(log_server)
    ws = open_stream(log_server, admin.token, prefix)
    try:
        ws.send(json.dumps({"source": "wanted", "keyword": "ignored by the stream"}))
        journal.add(record("a1", "wanted"), record("b1", "other"), record("a2", "wanted", "u.service"),
                    record("b2", "other"), record("a3", "wanted"))
        got = receive(ws, 3)
        assert [e["message"] for e in got] == ["a1", "a2", "a3"]
        assert got[1]["unit"] == "u.service"
    finally:
        ws.close()


@pytest.mark.parametrize("first_message", ["late", "not json {", "keyword only", "none"])
def test_stream_without_a_usable_filter_passes_every_line(log_server, journal, first_message):
    admin = sign_in_admin(log_server)
    ws = open_stream(log_server, admin.token)
    try:
        if first_message == "late":
            time.sleep(0.8)  # past the server's filter wait of 300 ms
            ws.send(json.dumps({"source": "wanted"}))
        elif first_message == "not json {":
            ws.send(first_message)
        elif first_message == "keyword only":
            ws.send(json.dumps({"keyword": "a"}))
        journal.add(record("one", "wanted"), record("two", "other"), record("three", "x"))
        assert [e["message"] for e in receive(ws, 3)] == ["one", "two", "three"]
    finally:
        ws.close()


def test_stream_ends_when_the_filter_is_over_64_kib(log_server, journal):
    admin = sign_in_admin(log_server)
    ws = open_stream(log_server, admin.token)
    ws.send(json.dumps({"source": "x" * (70 * 1024)}))
    journal.add(record("never sent", "x"))
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
        while True:
            frame = ws.recv()
            if not frame:
                raise websocket.WebSocketConnectionClosedException()
    ws.close()


def fd_counts(srv):
    """(all descriptors, sockets) of the server process."""
    d = f"/proc/{srv.proc.pid}/fd"
    links = []
    for name in os.listdir(d):
        try:
            links.append(os.readlink(f"{d}/{name}"))
        except FileNotFoundError:
            pass
    return len(links), sum(1 for l in links if l.startswith("socket:"))


def cycle(srv, token, i):
    ws = open_stream(srv, token)
    if i % 3 == 0:
        ws.send(json.dumps({"source": "x"}))
    if i % 2 == 0:
        ws.close()  # with a close frame
    else:
        ws.sock.shutdown(socket.SHUT_RDWR)  # the peer just goes
        ws.sock.close()


def test_departed_peers_free_their_socket(log_server, journal):
    admin = sign_in_admin(log_server)
    # A first round, so that what the server opens once (its worker threads' event loops) is
    # open already.
    for i in range(30):
        cycle(log_server, admin.token, i)
    time.sleep(0.3)
    start = fd_counts(log_server)
    for i in range(200):
        cycle(log_server, admin.token, i)

    def back():
        now = fd_counts(log_server)
        return now[0] <= start[0] and now[1] <= start[1]
    assert wait_until(back, timeout=20), (fd_counts(log_server), start)
    # The server still streams to a new client.
    ws = open_stream(log_server, admin.token)
    ws.send("{}")
    journal.add(record("still here"))
    assert receive(ws, 1)[0]["message"] == "still here"
    ws.close()


def test_plain_user_may_stream_but_not_query(log_server, journal):
    admin = sign_in_admin(log_server)
    db_execute(log_server, "INSERT INTO users (username, password_hash, role) "
                           "SELECT 'plain', password_hash, 'user' FROM users WHERE username = 'root'")
    token = session_token(post_login(log_server, "plain", admin.password, headers=admin.headers))
    ws = open_stream(log_server, token)
    try:
        ws.send("{}")
        journal.add(record("for everyone"))
        assert receive(ws, 1)[0]["message"] == "for everyone"
    finally:
        ws.close()
    plain = {**admin.headers, "Authorization": "Bearer " + token}
    for path in ["/logs", "/logs/sources", "/logs/bookmarks"]:
        r = requests.get(log_server.url("/api/v1/admin" + path), headers=plain, timeout=10)
        assert r.status_code == 403, path
    # Without a session the stream is refused before any upgrade.
    r = requests.get(log_server.url("/api/v1/auth/ws/logs"), timeout=10)
    assert r.status_code == 401


def test_reader_restarts_after_journalctl_exits(make_server, fake_bin):
    calls = fake_bin("journalctl", r'''
n=$(wc -l < "$(dirname "$0")/journalctl.calls")
echo "{\"MESSAGE\":\"run $n\",\"SYSLOG_IDENTIFIER\":\"fake\"}"
''')
    srv = make_server(FAST, fake_bin=fake_bin.dir)
    admin = sign_in_admin(srv)
    body = wait_logs(admin, 3, "?source=fake&limit=500")
    runs = [e["message"] for e in body["logs"]][::-1]
    assert runs[:3] == ["run 1", "run 2", "run 3"]
    assert srv.wait_for_log("journalctl exited, restarting")
    assert len(calls.read_text().splitlines()) >= 3


def test_killed_server_takes_journalctl_along(log_server, journal):
    pidfile = journal.dir / "journalctl.pid"
    assert wait_until(pidfile.exists, timeout=20)
    assert wait_until(lambda: pidfile.read_text().strip() != "", timeout=5)
    pid = int(pidfile.read_text())
    assert pathlib.Path(f"/proc/{pid}").exists()
    log_server.proc.send_signal(signal.SIGKILL)
    log_server.proc.wait(timeout=20)

    def gone():
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        except FileNotFoundError:
            return True
        return stat.rsplit(")", 1)[1].split()[0] in ("Z", "X")
    assert wait_until(gone, timeout=20)


def test_shutdown_stops_the_reader(log_server, journal):
    pidfile = journal.dir / "journalctl.pid"
    assert wait_until(lambda: pidfile.exists() and pidfile.read_text().strip(), timeout=20)
    pid = int(pidfile.read_text())
    log_server.signal(signal.SIGTERM)
    assert log_server.wait() == 0
    assert not pathlib.Path(f"/proc/{pid}").exists() or \
        pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("Z", "X")


def test_without_journalctl_the_store_is_empty_and_read_only(make_server, fake_bin):
    # PATH holds only the fake tools, none of them journalctl.
    fake_bin("systemctl")
    srv = make_server({"PATH": str(fake_bin.dir)})
    admin = sign_in_admin(srv)
    r = admin.get("/api/v1/admin/logs")
    assert (r.status_code, r.text) == (200, '{"logs":[],"count":0}')
    assert admin.get("/api/admin/logs/sources").text == '{"sources":[]}'
    srv.sync_log()
    readonly = [l for l in srv.lines() if "journalctl not available, running in read-only mode" in l]
    assert len(readonly) == 1 and "os=linux" in readonly[0], readonly
    text = srv.log()
    assert text.index("read-only mode") < text.index("Log aggregator initialized")
    assert text.index("Log aggregator initialized") < text.index("Quorvelane backend starting")


def test_bookmarks(log_server, journal):
    admin = sign_in_admin(log_server)
    url = "/api/v1/admin/logs/bookmarks"
    cases = [
        # body, status, message
        ({"log_source": "sshd", "log_line": "x"}, 400, 'field "timestamp" is required'),
        ("not json", 400, None),
        ({"log_source": "sshd", "log_line": "first", "timestamp": "2026-12-19T09:00:00Z"}, 201,
         None),
        ({"log_source": "cron", "log_line": "second", "timestamp": "whenever", "note": "n"}, 201,
         None),
    ]
    for body, status, message in cases:
        kw = {"json": body} if isinstance(body, dict) else {
            "data": body, "headers": {"Content-Type": "application/json"}}
        r = admin.post(url, **kw)
        assert r.status_code == status, (body, r.text)
        if status == 201:
            assert r.json() == {"message": "Log bookmarked"}
        else:
            assert r.json()["code"] == "BAD_REQUEST"
            if message:
                assert r.json()["message"] == message
    # Another administrator's bookmark is never listed.
    db_execute(log_server, "INSERT INTO log_bookmarks (user_id, log_source, log_line, timestamp) "
                           "VALUES (999, 'other', 'theirs', '2026-01-01T00:00:00Z')")
    db_execute(log_server, "UPDATE log_bookmarks SET created_at = '2026-01-01 00:00:0' || id")
    got = admin.get(url).json()["bookmarks"]
    assert [(b["log_line"], b["note"]) for b in got] == [("second", "n"), ("first", "")]
    assert list(got[0]) == ["id", "log_source", "log_line", "timestamp", "note", "created_at"]
    assert got[1]["timestamp"] == "2026-12-19T09:00:00Z"
    assert got[0]["timestamp"] == "whenever"


def test_empty_bookmarks_are_a_list(log_server, journal):
    admin = sign_in_admin(log_server)
    r = admin.get("/api/v1/admin/logs/bookmarks")
    assert (r.status_code, r.text) == (200, '{"bookmarks":[]}')
