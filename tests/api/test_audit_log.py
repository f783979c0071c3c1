"""The audit-log endpoint against the real binary: paging with the limit and offset echoed
as read, the action and user-name filters, a null list when nothing matches, the entry's
fields, and the administrator gate."""
import pytest
import requests
from qvhelpers import ADMIN_PASSWORD, bearer, db_execute, post_login, session_token

V1 = "/api/v1"


def seed_audit(srv, n=60):
    """n entries, one second apart (id i is newer than i-1): every third is a
    "system_deployment" by "deployer", the others "service_restart" by "root"."""
    for i in range(1, n + 1):
        action, user = ("system_deployment", "deployer") if i % 3 == 0 else ("service_restart",
                                                                             "root")
        db_execute(srv, "INSERT INTO admin_audit_log (id, user_id, username, action, "
                        "target_type, target_id, created_at) VALUES (?, 1, ?, ?, 'x', ?, "
                        "datetime('2026-01-01', ?))",
                   (i, user, action, str(i), f"+{i} seconds"))


@pytest.mark.parametrize("query,ids,total,limit,offset", [
    ("", list(range(60, 10, -1)), 60, 50, 0),
    ("?limit=abc", list(range(60, 10, -1)), 60, 0, 0),
    ("?limit=", list(range(60, 10, -1)), 60, 0, 0),
    ("?limit=500", list(range(60, 10, -1)), 60, 500, 0),
    ("?limit=200", list(range(60, 0, -1)), 60, 200, 0),
    ("?limit=0", list(range(60, 10, -1)), 60, 0, 0),
    ("?limit=%2B3", [60, 59, 58], 60, 3, 0),
    ("?limit=3&offset=2", [58, 57, 56], 60, 3, 2),
    ("?limit=3&offset=-4", [60, 59, 58], 60, 3, -4),
    ("?limit=3&offset=x", [60, 59, 58], 60, 3, 0),
    ("?action=system_deployment&limit=5", [60, 57, 54, 51, 48], 20, 5, 0),
    ("?username=deployer&action=system_deployment&limit=2&offset=19", [3], 20, 2, 19),
    ("?username=root&limit=2", [59, 58], 40, 2, 0),
    ("?username=ROOT", None, 0, 50, 0),
    ("?action=nothing", None, 0, 50, 0),
    ("?limit=3&offset=60", None, 60, 3, 60),
    ("?action=", list(range(60, 10, -1)), 60, 50, 0),
])
def test_audit_log_paging_and_filters(admin_client, query, ids, total, limit, offset):
    seed_audit(admin_client.srv)
    r = admin_client.get(V1 + "/admin/audit-log" + query)
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["entries", "total", "limit", "offset"]
    got = None if body["entries"] is None else [int(e["target_id"]) for e in body["entries"]]
    assert (got, body["total"], body["limit"], body["offset"]) == (ids, total, limit, offset)


def test_audit_entry_fields_and_legacy_prefix(admin_client):
    srv = admin_client.srv
    db_execute(srv, "INSERT INTO admin_audit_log (user_id, username, action, target_type, "
                    "target_id, detail, ip_address, user_agent, created_at) VALUES "
                    "(1, 'root', 'user_delete', 'user', '7', 'd<&>', '10.0.0.1', 'ua', "
                    "'2026-03-04 05:06:07')")
    for prefix in ("/api", "/api/v1"):
        r = admin_client.get(prefix + "/admin/audit-log")
        assert r.status_code == 200, r.text
        assert "\\u003c\\u0026\\u003e" in r.text
        (entry,) = r.json()["entries"]
        assert entry == {"id": entry["id"], "user_id": 1, "username": "root",
                         "action": "user_delete", "target_type": "user", "target_id": "7",
                         "detail": "d<&>", "ip_address": "10.0.0.1", "user_agent": "ua",
                         "created_at": "2026-03-04T05:06:07Z"}


def test_audit_log_is_for_administrators_only(admin_client):
    srv = admin_client.srv
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT 'plain', password_hash, 'user' FROM users WHERE username = 'root'")
    r = post_login(srv, "plain", ADMIN_PASSWORD)
    assert r.status_code == 200, r.text
    r = requests.get(srv.url(V1 + "/admin/audit-log"), headers=bearer(session_token(r)),
                     timeout=20)
    assert r.status_code == 403
