"""Notifications end to end: the user's list, count and mark-read; threshold rules and delivery
channels through the admin routes; and deliveries to a local fake receiver standing in for
Discord, Slack, Telegram and webhook targets, with the retry waits shortened."""
import json

import pytest
import requests

import logparse
from conftest import free_port, wait_until
from qvhelpers import (ADMIN_PASSWORD, USER_AGENT, V1, bearer, db_execute, db_query, post_login,
                       session_token, sign_in_admin)

RETRY_WAIT = 0.2  # seconds; QV_NOTIFY_RETRY_WAIT below
CHANNELS = V1 + "/admin/notifications/channels"
RULES = V1 + "/admin/notifications/rules"
MINE = V1 + "/auth/notifications"


def start(make_server, receiver=None, **extra):
    env = {"QV_NOTIFY_RETRY_WAIT": f"{int(RETRY_WAIT * 1000)}ms"}
    if receiver is not None:
        env["QV_TELEGRAM_API_URL"] = receiver.url("")
    env.update(extra)
    srv = make_server(env)
    return srv, sign_in_admin(srv)


def add_plain_user(srv):
    """A second, plain account sharing the administrator's password; returns (id, token)."""
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT 'plain', password_hash, 'user' FROM users WHERE username = 'root'")
    r = post_login(srv, "plain", ADMIN_PASSWORD)
    assert r.status_code == 200, r.text
    uid = db_query(srv, "SELECT id FROM users WHERE username = 'plain'")[0][0]
    return uid, session_token(r)


def as_user(srv, token, method, path, **kw):
    kw.setdefault("timeout", 20)
    return requests.request(method, srv.url(path), headers=bearer(token), **kw)


def create_channel(admin, type_, config, name="ch", **extra):
    r = admin.post(CHANNELS, json={"name": name, "type": type_, "config": config, **extra})
    assert r.status_code == 201, r.text
    assert r.json()["message"] == "Channel created"
    return r.json()["id"]


def test_channel(admin, cid):
    r = admin.post(f"{CHANNELS}/{cid}/test")
    return r.status_code, r.json()


test_channel.__test__ = False  # a helper, not a test


def deliveries(srv, cid=None):
    sql = ("SELECT channel_id, channel_type, notification_id, status, attempts, last_error, "
           "completed_at FROM notification_delivery_log")
    rows = db_query(srv, sql + (" WHERE channel_id = ?" if cid else "") + " ORDER BY id",
                    (cid,) if cid else ())
    keys = ["channel_id", "channel_type", "notification_id", "status", "attempts", "last_error",
            "completed_at"]
    return [dict(zip(keys, r)) for r in rows]


@pytest.mark.parametrize("statuses,status,attempts,last_error", [
    ((500, 500, 200), "delivered", 3, ""),
    ((204,), "delivered", 1, ""),
    ((404,), "failed", 3, "HTTP 404"),
], ids=["500-500-200", "204", "404x3"])
def test_retry_against_the_fake_receiver(make_server, fake_receiver, statuses, status, attempts,
                                         last_error):
    srv, admin = start(make_server, fake_receiver)
    fake_receiver.script(*statuses)
    cid = create_channel(admin, "custom", {"url": fake_receiver.url("/hook/s3cr3t?k=v")},
                         name="hook")
    assert test_channel(admin, cid) == (200, {"message": "Test notification sent to hook"})

    [row] = deliveries(srv, cid)
    assert row["status"] == status and row["attempts"] == attempts
    assert row["last_error"] == last_error
    assert row["notification_id"] == 0 and row["channel_type"] == "custom"
    assert row["completed_at"]
    got = fake_receiver.received()
    assert len(got) == attempts
    assert all(g["path"] == "/hook/s3cr3t?k=v" for g in got)
    assert got[0]["headers"]["Content-Type"] == "application/json"
    assert got[0]["body"]["title"] == "Quorvelane Test Notification"
    # The waits double: one retry period before the second attempt, two before the third.
    times = [g["time"] for g in got]
    gaps = [b - a for a, b in zip(times, times[1:])]
    for i, gap in enumerate(gaps):
        assert gap >= RETRY_WAIT * (2 ** i) * 0.95, gaps
    srv.sync_log()
    assert "s3cr3t" not in srv.log()


def test_closed_port_keeps_the_token_out_of_error_and_log(make_server):
    srv, admin = start(make_server, QV_TELEGRAM_API_URL=f"http://127.0.0.1:{free_port()}")
    cid = create_channel(admin, "telegram", {"bot_token": "4242:SECRETTOKEN", "chat_id": "7"})
    assert test_channel(admin, cid)[0] == 200
    [row] = deliveries(srv, cid)
    assert row["status"] == "failed" and row["attempts"] == 3 and row["notification_id"] == 0
    assert row["last_error"] and "SECRETTOKEN" not in row["last_error"]
    srv.sync_log()
    assert "SECRETTOKEN" not in srv.log()
    attempts = logparse.find(srv.lines(), "webhook attempt failed")
    assert [str(a["attempt"]) for a in attempts] == ["1", "2", "3"]
    assert all(a["url"] == "http://127.0.0.1" for a in attempts)
    assert len(logparse.find(srv.lines(), "webhook: all attempts failed")) == 1


@pytest.mark.parametrize("url", ["", "file:///etc/passwd", "FILE_IN_WORKDIR",
                                 "gopher://127.0.0.1:1/x", "http://no-such-host.invalid/hook"])
def test_bad_urls_fail_as_transport_errors(make_server, workdir, url):
    srv, admin = start(make_server)
    target = workdir / "target.txt"
    target.write_text("root:x:0:0")
    if url == "FILE_IN_WORKDIR":
        url = f"file://{target}"
    cid = create_channel(admin, "slack", {"url": url})
    assert test_channel(admin, cid)[0] == 200
    [row] = deliveries(srv, cid)
    assert row["status"] == "failed" and row["attempts"] == 3
    assert row["last_error"] and "root:" not in row["last_error"]
    assert target.read_text() == "root:x:0:0"


def test_failures_before_any_request_record_zero_attempts(make_server, fake_receiver):
    srv, admin = start(make_server, fake_receiver)
    cases = [
        ("custom", "a JSON text", "invalid channel config: "),
        ("discord", ["an", "array"], "invalid channel config: "),
        ("telegram", {"bot_token": "t", "chat_id": 5}, "invalid channel config: "),
        ("telegram", {"chat_id": "5"}, "missing bot_token or chat_id"),
        ("telegram", {"bot_token": "", "chat_id": "5"}, "missing bot_token or chat_id"),
    ]
    for type_, config, prefix in cases:
        cid = create_channel(admin, type_, config)
        assert test_channel(admin, cid)[0] == 200
        [row] = deliveries(srv, cid)
        assert (row["status"], row["attempts"]) == ("failed", 0), (config, row)
        assert row["last_error"].startswith(prefix), (config, row)
    # An unknown type can only be stored directly.
    db_execute(srv, "INSERT INTO notification_channels (name, type, config) VALUES (?, ?, ?)",
               ("pager", "pager", json.dumps({"url": fake_receiver.url()})))
    cid = db_query(srv, "SELECT id FROM notification_channels WHERE name = 'pager'")[0][0]
    assert test_channel(admin, cid) == (200, {"message": "Test notification sent to pager"})
    [row] = deliveries(srv, cid)
    assert (row["status"], row["attempts"], row["last_error"]) == (
        "failed", 0, "unknown channel type: pager")
    assert fake_receiver.received() == []


def test_engine_alert_reaches_each_channel_once_and_every_user(make_server, fake_receiver):
    srv, admin = start(make_server, fake_receiver, QV_RULE_EVAL_PERIOD="200ms")
    plain_id, plain = add_plain_user(srv)
    custom = create_channel(admin, "custom", {"url": fake_receiver.url("/custom")})
    tg = create_channel(admin, "telegram", {"bot_token": "77:TOK", "chat_id": "-5"})
    # Threshold text that does not parse counts as 0: the rule fires on the next pass, once
    # (then its five-minute cooldown holds).
    r = admin.post(RULES, json={"name": "CPU_high. 100%", "condition_type": "cpu_usage",
                                "condition_value": "abc", "level": "critical"})
    assert r.status_code == 201, r.text
    assert wait_until(lambda: len(deliveries(srv)) >= 2), srv.log()[-3000:]

    [stored] = db_query(srv, "SELECT id, user_id, title FROM notifications")
    assert stored[1] is None and stored[2] == "CPU_high. 100%"
    rows = deliveries(srv)
    assert sorted(r["channel_id"] for r in rows) == sorted([custom, tg])
    assert all(r["notification_id"] == stored[0] and r["status"] == "delivered" for r in rows)
    by_path = {g["path"]: g["body"] for g in fake_receiver.received()}
    assert by_path["/custom"]["title"] == "CPU_high. 100%"
    assert by_path["/custom"]["level"] == "critical"
    assert by_path["/custom"]["source"] == "quorvelane"
    assert by_path["/bot77:TOK/sendMessage"] == {
        "chat_id": "-5", "parse_mode": "Markdown",
        "text": "\U0001F6A8 *CPU\\_high\\. 100%*\nCPU usage is at " +
                by_path["/custom"]["message"].removeprefix("CPU usage is at ").replace(".", "\\."),
    }

    # The unaddressed alert is every user's: listed, counted and marked by the plain user, and
    # its one read flag is then read for the administrator too.
    r = as_user(srv, plain, "GET", MINE)
    assert r.status_code == 200
    body = r.json()
    assert body["unread_count"] == 1
    [item] = body["notifications"]
    assert "user_id" not in item and item["title"] == "CPU_high. 100%" and item["read"] is False
    assert item["created_at"].endswith("Z")
    r = as_user(srv, plain, "PUT", f"{MINE}/{item['id']}/read")
    assert r.status_code == 200 and r.json() == {"message": "Notification marked as read"}
    assert admin.get(MINE).json()["unread_count"] == 0
    assert admin.get(MINE).json()["notifications"][0]["read"] is True


def test_another_users_notification_is_never_listed_counted_or_marked(make_server):
    srv, admin = start(make_server)
    plain_id, plain = add_plain_user(srv)
    admin_id = db_query(srv, "SELECT id FROM users WHERE username = 'root'")[0][0]
    db_execute(srv, "INSERT INTO notifications (user_id, level, title, message) VALUES "
                    "(?, 'info', 'for root', 'm'), (?, 'info', 'for plain', 'm')",
               (admin_id, plain_id))
    root_row = db_query(srv, "SELECT id FROM notifications WHERE title = 'for root'")[0][0]
    body = as_user(srv, plain, "GET", MINE).json()
    assert [n["title"] for n in body["notifications"]] == ["for plain"]
    assert body["notifications"][0]["user_id"] == plain_id
    assert body["unread_count"] == 1
    for path in (f"{MINE}/{root_row}/read", f"{MINE}/999999/read", f"{MINE}/abc/read"):
        r = as_user(srv, plain, "PUT", path)
        assert r.status_code == 404 and r.json() == {"code": "NOT_FOUND",
                                                     "message": "Notification not found"}
    r = as_user(srv, plain, "POST", f"{MINE}/dismiss-all")
    assert r.status_code == 200 and r.json() == {"message": "All notifications dismissed"}
    assert db_query(srv, "SELECT read FROM notifications WHERE id = ?", (root_row,)) == [(0,)]
    assert admin.get(MINE).json()["unread_count"] == 1
    # Nothing is an empty list, not null.
    db_execute(srv, "DELETE FROM notifications")
    assert admin.get(MINE).json() == {"notifications": [], "unread_count": 0}


def test_limit_and_offset(make_server):
    srv, admin = start(make_server)
    for i in range(60):
        db_execute(srv, "INSERT INTO notifications (level, title, message, created_at) "
                        "VALUES ('info', ?, 'm', ?)", (f"n{i:02d}", f"2026-01-01 00:{i:02d}:00"))
    cases = [("", 50, "n59"), ("?limit=0", 50, "n59"), ("?limit=201", 50, "n59"),
             ("?limit=abc", 50, "n59"), ("?limit=10", 10, "n59"), ("?limit=200", 60, "n59"),
             ("?offset=-5", 50, "n59"), ("?offset=x", 50, "n59"), ("?limit=5&offset=55", 5, "n04"),
             ("?offset=60", 0, None)]
    for prefix in ("/api/v1", "/api"):
        for query, count, first in cases:
            r = admin.get(f"{prefix}/auth/notifications{query}")
            assert r.status_code == 200, (query, r.text)
            items = r.json()["notifications"]
            assert len(items) == count, query
            assert (items[0]["title"] if items else None) == first, query
            assert r.json()["unread_count"] == 60


def test_rules(make_server):
    srv, admin = start(make_server)
    r = admin.post(RULES, json={"name": "x", "condition_type": "x", "condition_value": "1"})
    assert r.status_code == 400 and r.json()["message"] == (
        "Invalid condition_type. Allowed: disk_usage, cpu_usage, memory_usage, service_down")
    for body in ({"name": "x", "condition_type": "cpu_usage"},
                 {"name": "", "condition_type": "cpu_usage", "condition_value": "1"},
                 {"name": 5, "condition_type": "cpu_usage", "condition_value": "1"}):
        r = admin.post(RULES, json=body)
        assert r.status_code == 400 and r.json()["code"] == "BAD_REQUEST", body
    r = admin.post(RULES, json={"name": "svc", "condition_type": "service_down",
                                "condition_value": "nginx"})
    assert r.status_code == 201 and r.json()["message"] == "Rule created"
    rid = r.json()["id"]
    [rule] = admin.get(RULES).json()["rules"]
    assert {k: rule[k] for k in ("id", "name", "condition_type", "level", "enabled")} == {
        "id": rid, "name": "svc", "condition_type": "service_down", "level": "warning",
        "enabled": True}

    r = admin.put(f"{RULES}/{rid}", json={"name": ""})
    assert r.status_code == 400 and r.json() == {"code": "BAD_REQUEST",
                                                 "message": "No fields to update"}
    r = admin.put(f"{RULES}/{rid}", json={"condition_type": "anything"})
    assert r.status_code == 200 and r.json() == {"message": "Rule updated"}
    assert admin.get(RULES).json()["rules"][0]["condition_type"] == "anything"

    # `enabled` false alone disables the rule, and the engine drops it on the reload.
    srv.sync_log()
    before = len(logparse.find(srv.lines(), "loaded active rules"))
    r = admin.put(f"{RULES}/{rid}", json={"enabled": False})
    assert r.status_code == 200
    assert admin.get(RULES).json()["rules"][0]["enabled"] is False
    srv.sync_log()
    loads = logparse.find(srv.lines(), "loaded active rules")
    assert len(loads) == before + 1 and str(loads[-1]["count"]) == "0"

    assert admin.put(f"{RULES}/424242", json={"level": "info"}).status_code == 200
    assert admin.request("DELETE", f"{RULES}/{rid}").json() == {"message": "Rule deleted"}
    assert admin.request("DELETE", f"{RULES}/{rid}").status_code == 200
    assert admin.get("/api/admin/notifications/rules").json() == {"rules": []}


def test_channels_are_stored_sealed_enabled_and_listed_masked(make_server):
    srv, admin = start(make_server)
    cid = create_channel(admin, "telegram",
                         {"bot_token": "123456:ABCDEFwxyz", "chat_id": "-100"},
                         name="tg", enabled=False)
    create_channel(admin, "discord", {"url": "https://discord.test/api/webhooks/1/tail"},
                   name="dc")
    create_channel(admin, "slack", {"url": "abcd"}, name="short")
    create_channel(admin, "custom", "a JSON text", name="text")

    stored = db_query(srv, "SELECT name, config, enabled FROM notification_channels")
    assert all(config.startswith("enc:v1:") for _, config, _ in stored)
    assert all("ABCDEF" not in config and "discord" not in config for _, config, _ in stored)
    assert all(enabled == 1 for _, _, enabled in stored)

    listed = {c["name"]: c for c in admin.get(CHANNELS).json()["channels"]}
    assert json.loads(listed["tg"]["config"]) == {"bot_token": "****wxyz", "chat_id": "-100"}
    assert json.loads(listed["dc"]["config"]) == {"url": "****tail"}
    assert json.loads(listed["short"]["config"]) == {"url": "****"}
    assert listed["text"]["config"] == "****"
    assert listed["tg"]["enabled"] is True and listed["tg"]["id"] == cid
    assert "ABCDEF" not in admin.get(CHANNELS).text

    r = admin.post(CHANNELS, json={"name": "x", "type": "email", "config": {}})
    assert r.status_code == 400 and r.json()["message"] == (
        "Invalid channel type. Allowed: discord, telegram, slack, custom")
    for body in ({"name": "x", "type": "custom"}, {"name": "x", "type": "custom", "config": None},
                 {"name": "x", "type": "custom", "config": {}, "enabled": "no"}):
        r = admin.post(CHANNELS, json=body)
        assert r.status_code == 400 and r.json()["code"] == "BAD_REQUEST", body
    r = admin.post(CHANNELS, data="{not json", headers={"Content-Type": "application/json"})
    assert r.status_code == 400

    r = admin.post(f"{CHANNELS}/999/test")
    assert r.status_code == 404 and r.json() == {"code": "NOT_FOUND",
                                                 "message": "Channel not found"}
    assert admin.request("DELETE", f"{CHANNELS}/{cid}").json() == {"message": "Channel deleted"}
    assert admin.request("DELETE", f"{CHANNELS}/{cid}").status_code == 200
    assert len(admin.get("/api/admin/notifications/channels").json()["channels"]) == 3


def test_channel_config_is_stored_plain_without_a_master_key(make_server, fake_receiver):
    srv, admin = start(make_server, fake_receiver, AES_MASTER_KEY=None)
    cid = create_channel(admin, "custom", {"url": fake_receiver.url("/plain")})
    [(config,)] = db_query(srv, "SELECT config FROM notification_channels")
    assert json.loads(config) == {"url": fake_receiver.url("/plain")}
    assert test_channel(admin, cid)[0] == 200
    assert deliveries(srv, cid)[0]["status"] == "delivered"


def test_plain_users_reach_their_notifications_but_not_the_admin_routes(make_server):
    srv, admin = start(make_server)
    _, plain = add_plain_user(srv)
    assert as_user(srv, plain, "GET", MINE).status_code == 200
    for method, path in (("GET", RULES), ("POST", RULES), ("GET", CHANNELS),
                         ("POST", f"{CHANNELS}/1/test"), ("DELETE", f"{CHANNELS}/1")):
        assert as_user(srv, plain, method, path, json={}).status_code == 403, path
    r = requests.get(srv.url(MINE), headers={"User-Agent": USER_AGENT}, timeout=10)
    assert r.status_code == 401
