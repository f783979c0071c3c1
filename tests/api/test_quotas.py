"""Disk quotas against the real binary with fake usage and quota scripts: the own-quota read,
the administrators' list, change and refresh, the size texts of a change, the error answers,
the user-name rule before any script runs, and the upload guard in front of the file share."""
import json
import socket

import pytest
import requests
from qvhelpers import ADMIN_PASSWORD, bearer, db_execute, db_query, post_login, session_token, sign_in_admin

PREFIXES = ["/api", "/api/v1"]
GIB = 1 << 30
MIB = 1 << 20


def add_user(srv, name, role="user"):
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT ?, password_hash, ? FROM users WHERE username = 'root'", (name, role))
    return db_query(srv, "SELECT id FROM users WHERE username = ?", (name,))[0][0]


@pytest.fixture
def quota_server(make_server, quota_scripts):
    srv = make_server(env_extra=quota_scripts.env())
    admin = sign_in_admin(srv)
    return srv, admin, quota_scripts


@pytest.mark.parametrize("prefix", PREFIXES)
def test_quota_change_reads_sizes_and_refuses_bad_bodies(quota_server, prefix):
    srv, admin, scripts = quota_server
    uid = add_user(srv, "alice")
    cases = [
        ({"quota": "10GB"}, 200, 10 * GIB),
        ({"quota": " 1.5 tb "}, 200, 3 << 39),
        ({"quota_bytes": 5, "quota": "10GB"}, 200, 5),
        ({"quota_bytes": 0, "quota": "512b"}, 200, 512),
        ({}, 400, "quota_bytes or quota is required"),
        ({"quota": "   "}, 400, "quota_bytes or quota is required"),
        ({"quota": "9000PB"}, 400, "quota_bytes or quota is required"),
        ({"quota": "10"}, 400, 'invalid size "10"'),
        ({"quota": "-5GB"}, 400, 'invalid size "-5GB"'),
        ({"quota_bytes": 1.5}, 400, None),
        ({"quota_bytes": "5"}, 400, None),
    ]
    for body, status, want in cases:
        r = admin.put(f"{prefix}/admin/quotas/{uid}", json=body)
        assert r.status_code == status, (body, r.text)
        if status == 200:
            got = r.json()
            assert got["message"] == "Quota updated successfully"
            assert got["quota"]["quota_bytes"] == want
            assert got["quota"]["configured"] is True
            stored = db_query(srv, "SELECT quota_bytes FROM user_quotas WHERE user_id = ?", (uid,))
            assert stored == [(want,)]
        else:
            assert r.json()["code"] == "BAD_REQUEST", (body, r.text)
            if want is not None:
                assert r.json()["message"] == want


def test_quota_script_gets_the_rounded_size_and_the_row_the_exact_bytes(quota_server):
    srv, admin, scripts = quota_server
    uid = add_user(srv, "alice")
    cases = [(1610612736, "2GB"), (500000, "1MB"), ((1 << 40) + 1, "2TB"),
             ((1 << 63) - 1, "8388608TB")]
    for n, size in cases:
        r = admin.put(f"/api/v1/admin/quotas/{uid}", json={"quota_bytes": n})
        assert r.status_code == 200, r.text
        assert scripts.calls("setdisk")[-1] == ["--username", "alice", "--size", size, "--json"]
        assert db_query(srv, "SELECT quota_bytes FROM user_quotas WHERE user_id = ?",
                        (uid,)) == [(n,)]
    assert scripts.calls("showspace")[-1] == ["--user", "alice", "--json"]


def test_ids_and_unknown_users(quota_server):
    srv, admin, scripts = quota_server
    for method, path, body in [("PUT", "/admin/quotas/abc", {"quota": "1GB"}),
                               ("POST", "/admin/quotas/abc/refresh", None),
                               ("PUT", "/admin/quotas/1.5", {"quota": "1GB"})]:
        r = admin.request(method, "/api/v1" + path, json=body)
        assert (r.status_code, r.json()) == (400, {"code": "BAD_REQUEST",
                                                   "message": "Invalid user ID"}), path
    for method, path, body in [("PUT", "/admin/quotas/999", {"quota": "1GB"}),
                               ("POST", "/admin/quotas/999/refresh", None)]:
        r = admin.request(method, "/api/v1" + path, json=body)
        assert r.status_code == 404, r.text
        assert r.json()["code"] == "NOT_FOUND"
        assert "no rows" in r.json()["message"]
    assert scripts.calls("setdisk") == [] and scripts.calls("showspace") == []


@pytest.mark.parametrize("name", ["-rf", "a" * 33])
def test_bad_user_names_run_no_script(quota_server, name):
    srv, admin, scripts = quota_server
    uid = add_user(srv, name)
    r = admin.put(f"/api/v1/admin/quotas/{uid}", json={"quota": "1GB"})
    assert r.status_code == 400, r.text
    assert r.json()["code"] == "BAD_REQUEST"
    assert r.json()["message"].startswith("SetQuotaForUserID: invalid username format: ")
    r = admin.post(f"/api/v1/admin/quotas/{uid}/refresh")
    assert r.status_code == 400, r.text
    assert r.json()["message"].startswith("DetectUserUsageBytes: invalid username format: ")
    assert scripts.calls("setdisk") == [] and scripts.calls("showspace") == []
    assert db_query(srv, "SELECT COUNT(*) FROM user_quotas") == [(0,)]


def test_script_failures_answer_by_their_words(quota_server):
    srv, admin, scripts = quota_server
    uid = add_user(srv, "alice")
    cases = [
        ("setquota: user is over quota\n", 500, "QUOTA_EXCEEDED"),
        ("disk offline\n", 500, "INTERNAL_ERROR"),
        ("device not found\n", 404, "NOT_FOUND"),
        ("invalid block size\n", 400, "BAD_REQUEST"),
    ]
    for output, status, code in cases:
        scripts.fail("setdisk", output)
        r = admin.put(f"/api/v1/admin/quotas/{uid}", json={"quota": "1GB"})
        assert (r.status_code, r.json()["code"]) == (status, code), output
        assert r.json()["message"] == f"setdisk failed: exit status 1 ({output.strip()})"
    # Nothing was stored by the failed changes.
    assert db_query(srv, "SELECT COUNT(*) FROM user_quotas") == [(0,)]


def test_own_quota_with_a_failing_usage_script(quota_server):
    srv, admin, scripts = quota_server
    scripts.fail("showspace", "du: cannot read\n")
    # Without a quota: the default record, without error.
    r = admin.get("/api/v1/auth/user/quota")
    assert r.status_code == 200, r.text
    got = r.json()
    assert (got["username"], got["quota_bytes"], got["configured"], got["status"],
            got["source"]) == ("root", 0, False, "active", "manual")
    assert "updated_at" not in got and "billing_provider" not in got
    # With a quota: the stored usage counts.
    scripts.heal("showspace")
    scripts.usage("root", 60 * MIB)
    assert admin.put("/api/v1/admin/quotas/1", json={"quota": "100MB"}).status_code == 200
    scripts.fail("showspace")
    r = admin.get("/api/v1/auth/user/quota")
    assert r.status_code == 200, r.text
    got = r.json()
    assert (got["used_bytes"], got["available_bytes"], got["usage_pct"]) == (60 * MIB, 40 * MIB, 60)
    assert got["updated_at"].endswith("Z") and "T" in got["updated_at"]
    # The refresh of a user with a quota keeps the stored usage too; one without fails.
    r = admin.post("/api/v1/admin/quotas/1/refresh")
    assert r.status_code == 200 and r.json()["quota"]["used_bytes"] == 60 * MIB
    uid = add_user(srv, "bob")
    r = admin.post(f"/api/v1/admin/quotas/{uid}/refresh")
    assert r.status_code == 500, r.text
    assert r.json()["message"] == "showspace failed: exit status 1 (failed)"


def test_list_joins_every_user_without_running_a_script(quota_server):
    srv, admin, scripts = quota_server
    add_user(srv, "zed")
    bob = add_user(srv, "bob")
    db_execute(srv, "INSERT INTO user_quotas (user_id, username, quota_bytes, used_bytes, "
                    "status, source, billing_provider, billing_external_id, updated_at) VALUES "
                    "(?, 'old-name', 2147483648, 3221225472, 'suspended', 'billing_webhook', "
                    "'whmcs', 'svc-1', '2026-12-19 09:15:00')", (bob,))
    r = admin.get("/api/v1/admin/quotas")
    assert r.status_code == 200, r.text
    quotas = r.json()["quotas"]
    assert [q["username"] for q in quotas] == ["bob", "root", "zed"]
    b = quotas[0]
    assert list(b) == ["user_id", "username", "quota_bytes", "used_bytes", "available_bytes",
                       "usage_pct", "configured", "status", "source", "billing_provider",
                       "billing_external_id", "updated_at", "usedGB", "totalGB", "percentage"]
    assert (b["available_bytes"], b["usage_pct"], b["usedGB"], b["totalGB"], b["status"],
            b["updated_at"]) == (0, 150, 3, 2, "suspended", "2026-12-19 09:15:00")
    assert (quotas[1]["status"], quotas[1]["source"], quotas[1]["configured"]) == (
        "active", "manual", False)
    assert scripts.calls("showspace") == []


def test_plain_users_read_only_their_own_quota(quota_server):
    srv, admin, scripts = quota_server
    add_user(srv, "plain")
    r = post_login(srv, "plain", ADMIN_PASSWORD)
    token = session_token(r)
    scripts.usage("plain", 7)
    r = requests.get(srv.url("/api/auth/user/quota"), headers=bearer(token), timeout=20)
    assert r.status_code == 200 and r.json()["username"] == "plain" and r.json()["used_bytes"] == 7
    r = requests.get(srv.url("/api/v1/admin/quotas"), headers=bearer(token), timeout=20)
    assert r.status_code == 403
