"""User administration against the real binary: the user list, role changes and deletions
with the last-administrator rule (also under two racing demotions or deletions) and their
audit entries."""
import threading

import pytest
import requests
from qvhelpers import (ADMIN_PASSWORD, USER_AGENT, bearer, db_execute, db_query, is_alt, post_login,
                       session_token)

V1 = "/api/v1"
LAST_DEMOTE = {"code": "BAD_REQUEST", "message": "Cannot demote the last remaining admin."}
LAST_DELETE = {"code": "BAD_REQUEST", "message": "Cannot delete the last remaining admin."}
BAD_ID = {"code": "BAD_REQUEST", "message": "Invalid user ID"}
BAD_ROLE = {"code": "BAD_REQUEST",
            "message": "Invalid role specified. Must be 'admin' or 'user'."}


def add_user(srv, name, role):
    """A users row sharing the administrator's password; returns its id."""
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT ?, password_hash, ? FROM users WHERE username = 'root'", (name, role))
    return db_query(srv, "SELECT id FROM users WHERE username = ?", (name,))[0][0]


def login_token(srv, name, prefix=V1):
    """A session of `name` (each prefix has its own login limiter of 5 a minute)."""
    r = post_login(srv, name, ADMIN_PASSWORD, prefix=prefix)
    assert r.status_code == 200, r.text
    return session_token(r)


def call(srv, token, method, path, **kw):
    kw.setdefault("timeout", 20)
    return requests.request(method, srv.url(V1 + path), headers=bearer(token), **kw)


def role_of(srv, uid):
    rows = db_query(srv, "SELECT role FROM users WHERE id = ?", (uid,))
    return rows[0][0] if rows else None


def admin_count(srv):
    return db_query(srv, "SELECT COUNT(*) FROM users WHERE role = 'admin'")[0][0]


def test_user_list_shows_records_with_oauth_and_totp_unread(admin_client):
    srv = admin_client.srv
    uid = add_user(srv, "plain", "user")
    db_execute(srv, "UPDATE users SET google_id = 'g-1', email = 'p@x' WHERE id = ?", (uid,))
    if not is_alt(srv):
        db_execute(srv, "UPDATE users SET totp_enabled = 1 WHERE id = ?", (uid,))
    r = admin_client.get(V1 + "/admin/users")
    assert r.status_code == 200, r.text
    users = r.json()
    assert [u["username"] for u in users] == ["root", "plain"]
    want = {"id": uid, "username": "plain", "email": "p@x", "avatar_url": "",
            "role": "user", "is_oauth": False, "totp_enabled": False}
    if is_alt(srv):
        del want["totp_enabled"]
    assert users[1] == want


@pytest.mark.parametrize("method,path,body,status,want", [
    ("PUT", "/admin/users/abc/role", {"role": "user"}, 400, BAD_ID),
    ("PUT", "/admin/users/1.5/role", {"role": "user"}, 400, BAD_ID),
    ("DELETE", "/admin/users/abc", None, 400, BAD_ID),
    ("PUT", "/admin/users/{plain}/role", {"role": "Admin"}, 400, BAD_ROLE),
    ("PUT", "/admin/users/{plain}/role", {"role": ""}, 400, None),
    ("PUT", "/admin/users/{plain}/role", {"role": 7}, 400, None),
    ("PUT", "/admin/users/{plain}/role", {}, 400, None),
    ("DELETE", "/admin/users/9999", None, 404, {"code": "NOT_FOUND",
                                                  "message": "User not found"}),
    ("PUT", "/admin/users/9999/role", {"role": "admin"}, 200,
     {"message": "Role updated successfully"}),
    ("PUT", "/admin/users/{root}/role", {"role": "user"}, 400, LAST_DEMOTE),
    ("DELETE", "/admin/users/{root}", None, 400, LAST_DELETE),
    ("PUT", "/admin/users/{root}/role", {"role": "admin"}, 200,
     {"message": "Role updated successfully"}),
    ("PUT", "/admin/users/{plain}/role", {"role": "user"}, 200,
     {"message": "Role updated successfully"}),
])
def test_role_change_and_delete_refusals(admin_client, method, path, body, status, want):
    srv = admin_client.srv
    ids = {"root": 1, "plain": add_user(srv, "plain", "user")}
    r = admin_client.request(method, V1 + path.format(**ids), json=body)
    assert r.status_code == status, r.text
    if want is not None:
        assert r.json() == want
    elif status == 400:
        assert r.json()["code"] == "BAD_REQUEST"
    assert admin_count(srv) == 1
    assert role_of(srv, ids["plain"]) == "user"


def test_with_two_admins_either_may_go_and_the_audit_says_who(admin_client):
    srv = admin_client.srv
    second = add_user(srv, "second", "admin")
    r = admin_client.put(f"{V1}/admin/users/{second}/role", json={"role": "user"})
    assert r.status_code == 200, r.text
    r = admin_client.put(f"{V1}/admin/users/{second}/role", json={"role": "admin"})
    assert r.status_code == 200, r.text
    # An administrator may demote themself while another remains; the token then loses /admin.
    token = login_token(srv, "second")
    r = call(srv, token, "PUT", f"/admin/users/{second}/role", json={"role": "user"})
    assert r.status_code == 200, r.text
    assert call(srv, token, "GET", "/admin/users").status_code == 403
    assert role_of(srv, second) == "user"

    r = admin_client.get(V1 + "/admin/audit-log?action=user_role_change")
    assert r.status_code == 200, r.text
    got = [(e["username"], e["user_id"], e["target_type"], e["target_id"], e["detail"],
            e["user_agent"]) for e in r.json()["entries"]]
    assert sorted(got) == sorted([
        ("root", 1, "user", str(second), "role=user", USER_AGENT),
        ("root", 1, "user", str(second), "role=admin", USER_AGENT),
        ("second", second, "user", str(second), "role=user", USER_AGENT),
    ])


def test_deleted_user_is_refused_and_deletion_is_audited(admin_client):
    srv = admin_client.srv
    uid = add_user(srv, "gone", "admin")
    token = login_token(srv, "gone")
    assert call(srv, token, "GET", "/auth/session").status_code == 200
    r = admin_client.request("DELETE", f"{V1}/admin/users/{uid}")
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "User deleted successfully"}
    r = call(srv, token, "GET", "/auth/session")
    assert r.status_code == 401
    assert r.json() == {"code": "UNAUTHORIZED", "message": "Unauthorized"}
    entries = admin_client.get(V1 + "/admin/audit-log?action=user_delete").json()["entries"]
    assert [(e["username"], e["target_id"], e["detail"]) for e in entries] == [
        ("root", str(uid), "")]


@pytest.mark.parametrize("kind", ["demote", "delete"])
def test_two_racing_removals_of_two_admins_leave_one(admin_client, kind):
    """Each of two administrators removes the other at the same moment, several rounds: at
    most one request wins each round and one administrator always remains."""
    srv = admin_client.srv
    root_hash = db_query(srv, "SELECT password_hash FROM users WHERE id = 1")[0][0]
    for round_no in range(6):
        other = add_user(srv, f"other{round_no}", "admin")
        tokens = {1: admin_client.token, other: login_token(srv, f"other{round_no}",
                                                     prefix="/api" if round_no % 2 else V1)}
        if round_no % 2:
            tokens = dict(reversed(list(tokens.items())))
        (a, ta), (b, tb) = tokens.items()
        start = threading.Barrier(2)
        results = {}

        def remove(token, target):
            start.wait()
            if kind == "demote":
                r = call(srv, token, "PUT", f"/admin/users/{target}/role", json={"role": "user"})
            else:
                r = call(srv, token, "DELETE", f"/admin/users/{target}")
            results[target] = r.status_code

        threads = [threading.Thread(target=remove, args=(ta, b)),
                   threading.Thread(target=remove, args=(tb, a))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert admin_count(srv) == 1, results
        assert sorted(results.values()) in ([200, 400], [200, 403], [200, 401]), results
        # Put the panel back to one administrator, root.
        db_execute(srv, "DELETE FROM users WHERE username LIKE 'other%'")
        db_execute(srv, "INSERT OR IGNORE INTO users (id, username, password_hash, role) "
                        "VALUES (1, 'root', ?, 'admin')", (root_hash,))
        db_execute(srv, "UPDATE users SET role = 'admin' WHERE id = 1")
