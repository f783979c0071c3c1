"""The WebSocket hub and the self-heal worker against the real binary: tickets, origins and the
live pushes; a failed unit restarted at once or after an administrator approves it through the
approval API (or rejected there), with the announcement reaching every connected browser."""
import base64
import http.client
import json
import os
import time

import pytest
import websocket

from qvhelpers import USER_AGENT, bearer, db_query, is_alt, sign_in_admin

# A fake systemctl: apache2 has failed (is-active exits 3, is-failed prints "failed") from the
# moment the file apache2.down exists beside the script until it is restarted; every other unit
# is inactive. A restart prints a line the worker keeps as output.
FAILED_APACHE = r'''
unit="$3"
here="$(dirname "$0")"
case "$1" in
  is-active)
    if [ "$unit" = apache2 ] && [ -f "$here/apache2.down" ] && [ ! -f "$here/apache2.ok" ]; then
      echo failed; exit 3
    fi
    if [ -f "$here/$unit.ok" ]; then echo active; exit 0; fi
    echo inactive; exit 3 ;;
  is-failed)
    if [ "$unit" = apache2 ] && [ -f "$here/apache2.down" ] && [ ! -f "$here/apache2.ok" ]; then
      echo failed; exit 0
    fi
    echo inactive; exit 1 ;;
  show) echo "ActiveEnterTimestamp="; exit 0 ;;
  restart) touch "$here/$unit.ok"; echo "restarted $unit"; exit 0 ;;
esac
exit 0
'''

# The self-heal worker's pass period and approval poll in these tests (10 s each in production).
HEAL_TIMINGS = {"QV_HEAL_PERIOD": "300ms", "QV_HEAL_APPROVAL_POLL": "100ms"}


def apache_fails(fake_bin):
    """From now on the fake systemctl reports apache2 failed, until it is restarted."""
    (fake_bin.dir / "apache2.down").touch()


def ticket(srv, token, **headers):
    r = srv.get("/api/v1/auth/ws/ticket", headers=bearer(token, **headers))
    assert r.status_code == 200, r.text
    t = r.json()["ticket"]
    assert len(t) == 32 and all(ch in "0123456789abcdef" for ch in t)
    return t


def ws_url(srv, t):
    return f"ws://127.0.0.1:{srv.port}/api/v1/auth/ws?ticket={t}"


def connect(srv, token, t, **kw):
    header = ["Authorization: Bearer " + token, "User-Agent: " + USER_AGENT] + kw.pop("header", [])
    return websocket.create_connection(ws_url(srv, t), header=header, timeout=15, **kw)


def handshake_status(srv, token, t, header=(), origin=None):
    """The status and body of the upgrade answer (101 and "" when it succeeds)."""
    headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode(),
               "Host": f"127.0.0.1:{srv.port}", **bearer(token)}
    if origin is not None:
        headers["Origin"] = origin
    for line in header:
        k, v = line.split(":", 1)
        headers[k.strip()] = v.strip()
    con = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=15)
    try:
        con.request("GET", f"/api/v1/auth/ws?ticket={t}", headers=headers)
        r = con.getresponse()
        body = b"" if r.status == 101 else r.read()
        return r.status, body.decode()
    finally:
        con.close()


def receive_type(ws, want, timeout=30):
    """Reads frames until one of type `want`; returns (raw text, parsed)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        raw = ws.recv()
        msg = json.loads(raw)
        if msg["type"] == want:
            return raw, msg
    raise AssertionError(f"no {want} within {timeout}s")


def test_ticket_refusals(server, admin_client):
    token = admin_client.token
    # Without a session neither route answers.
    assert server.get("/api/v1/auth/ws/ticket").status_code == 401

    cases = [
        # name, ticket, extra upgrade headers, status, code
        ("missing", "", [], 401, "WS_MISSING_TICKET"),
        ("never issued", "0" * 32, [], 401, "WS_INVALID_TICKET"),
    ]
    for name, t, header, status, code in cases:
        got, body = handshake_status(server, token, t, header)
        assert got == status, name
        assert json.loads(body)["code"] == code, name

    # Single use: the second upgrade with the same ticket is refused.
    t = ticket(server, token)
    ws = connect(server, token, t, suppress_origin=True)
    ws.close()
    got, body = handshake_status(server, token, t)
    assert (got, json.loads(body)["code"]) == (401, "WS_INVALID_TICKET")

    # The ticket's binding to the client address sits behind the session's own binding (a
    # session used from another address is refused first); the unit tests cover it.


# The CORS layer answers first: an origin it does not allow is refused before the upgrade.
# Behind it the hub accepts its own host, loopback names and the configured origins.
@pytest.mark.parametrize("origin,accepted", [
    (None, True),
    ("http://localhost:3000", True),        # ALLOWED_CORS_ORIGIN of the test server
    ("SAME_HOST", True),
    ("http://localhost:5173", False),       # loopback, but not an allowed CORS origin
    ("https://evil.example", False),
    ("http://localhost.evil.example", False),
    ("not a url", False),
])
def test_origin_table(server, admin_client, origin, accepted):
    token = admin_client.token
    if origin == "SAME_HOST":
        origin = f"http://127.0.0.1:{server.port}"
    got, _ = handshake_status(server, token, ticket(server, token), origin=origin)
    assert got == (101 if accepted else 403)


def test_metrics_pushed_to_a_connected_client(make_server):
    server = make_server({"QV_WS_METRICS_PERIOD": "200ms"})
    token = sign_in_admin(server).token
    ws = connect(server, token, ticket(server, token), suppress_origin=True)
    try:
        raw, msg = receive_type(ws, "METRICS_UPDATE", timeout=20)
        # Envelope keys in order: data, then type.
        assert raw.startswith('{"data":')
        assert list(msg) == ["data", "type"]
        system = msg["data"]["system"]
        assert isinstance(system["cpu_usage"], (int, float))
        assert isinstance(system["memory"], dict)
        assert set(msg["data"]) == {"services", "system"}
    finally:
        ws.close()


def test_auto_approve_restarts_and_every_client_gets_the_same_announcement(make_server,
                                                                             fake_bin):
    calls = fake_bin("systemctl", FAILED_APACHE)
    srv = make_server(env_extra={"QV_HEAL_AUTO_APPROVE": "true", **HEAL_TIMINGS},
                      fake_bin=fake_bin.dir)
    assert srv.wait_for_log("AUTO-APPROVE (immediate execution)")
    token = sign_in_admin(srv).token
    a = connect(srv, token, ticket(srv, token), suppress_origin=True)
    b = connect(srv, token, ticket(srv, token), suppress_origin=True)
    # Both browsers are connected before the failure the worker will announce.
    apache_fails(fake_bin)
    try:
        raw_a, msg = receive_type(a, "NOTIFICATION", timeout=40)
        raw_b, _ = receive_type(b, "NOTIFICATION", timeout=10)
    finally:
        a.close()
        b.close()
    assert raw_a == raw_b
    assert list(msg["data"]) == ["created_at", "id", "level", "message", "title"]
    assert msg["data"]["title"] == "qv-heal Auto-Recovery"
    assert msg["data"]["level"] == "success"
    assert "apache2" in msg["data"]["message"]

    restarts = [json.loads(line) for line in calls.read_text().splitlines()
                if json.loads(line)[0] == "restart"]
    assert restarts[0] == ["restart", "--", "apache2"]
    # The announcement was stored before it was pushed, under the id the clients saw.
    stored = db_query(srv, "SELECT id, level, title FROM notifications WHERE title = ?",
                  ("qv-heal Auto-Recovery",))
    assert (msg["data"]["id"], "success", "qv-heal Auto-Recovery") in stored
    # Nothing was queued: automatic approval does not use the queue.
    assert db_query(srv, "SELECT COUNT(*) FROM pending_actions") == [(0,)]


def wait_row(srv, action, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = db_query(srv, "SELECT id, classification, source, action, reason, status "
                        "FROM pending_actions WHERE action = ?", (action,))
        if got:
            return got[0]
        time.sleep(0.2)
    raise AssertionError(f"no queued row for {action}:\n" + srv.log()[-4000:])


def test_gated_restart_runs_after_approval(make_server, fake_bin):
    calls = fake_bin("systemctl", FAILED_APACHE)
    apache_fails(fake_bin)
    srv = make_server(HEAL_TIMINGS, fake_bin=fake_bin.dir)
    assert srv.wait_for_log("GATED (approval required)")
    row = wait_row(srv, "restart:apache2:systemd")
    action_id = row[0]
    assert row[1:] == ("warn", "qv-heal", "restart:apache2:systemd",
                       "Service Apache2 Web Server detected in 'error' state by qv-heal",
                       "pending")
    assert srv.wait_for_log("recovery queued for approval")
    assert "restart" not in calls.read_text()

    admin = sign_in_admin(srv)
    listed = admin.get("/api/v1/admin/actions/pending").json()["actions"]
    # A later pass may have queued the same restart again (one row per pass, within the
    # budget) while the administrator signed in.
    assert action_id in [a["id"] for a in listed]
    assert {a["action"] for a in listed} == {"restart:apache2:systemd"}
    r = admin.post(f"/api/v1/admin/actions/{action_id}/approve")
    assert r.status_code == 200, r.text

    deadline = time.time() + 40
    while time.time() < deadline:
        status, log = db_query(srv, "SELECT status, execution_log FROM pending_actions WHERE id = ?",
                           (action_id,))[0]
        if status != "approved":
            break
        time.sleep(0.3)
    assert status == "executed", srv.log()[-4000:]
    assert log == "restarted apache2"
    assert srv.wait_for_log("action approved, executing recovery")
    # The single read shows the outcome the worker wrote.
    if not is_alt(srv):  # the other program has no single read
        one = admin.get(f"/api/v1/admin/actions/{action_id}").json()
        assert (one["status"], one["execution_log"], one["resolved_by"]) == (
            "executed", "restarted apache2", "admin")
    assert ["restart", "--", "apache2"] in [json.loads(x) for x in calls.read_text().splitlines()]


def test_gated_restart_rejected_runs_nothing(make_server, fake_bin):
    calls = fake_bin("systemctl", FAILED_APACHE)
    apache_fails(fake_bin)
    srv = make_server(HEAL_TIMINGS, fake_bin=fake_bin.dir)
    action_id = wait_row(srv, "restart:apache2:systemd")[0]
    r = sign_in_admin(srv).post(f"/api/v1/admin/actions/{action_id}/reject")
    assert (r.status_code, r.json()) == (200, {"status": "rejected"})
    assert srv.wait_for_log("action rejected by admin, skipping recovery", timeout=30)
    assert "restart" not in calls.read_text()
    assert db_query(srv, "SELECT status FROM pending_actions WHERE id = ?",
                (action_id,)) == [("rejected",)]


def test_shutdown_stops_the_heal_worker(make_server, fake_bin):
    fake_bin("systemctl", FAILED_APACHE)
    apache_fails(fake_bin)
    # The worker says it stops within the production grace after the subsystems' stop.
    srv = make_server({"QV_SUBSYSTEM_GRACE": None}, fake_bin=fake_bin.dir)
    assert srv.wait_for_log("recovery orchestrator initialized")
    srv.signal()
    assert srv.wait() == 0
    log = srv.log()
    assert "shutdown signal received, stopping heal worker" in log
    assert log.index("HTTP server stopped") < log.index("background subsystems stopped")
