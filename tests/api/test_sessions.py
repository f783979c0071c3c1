"""Active sessions against the real binary: the caller's list newest first with the current
one marked, the purge of expired rows, revocation by full or short id (also of the current
session), identifiers too short or matching nobody of the caller's, and LIKE wildcards that
still only reach the caller's own rows."""
import jwt
import pytest
import requests
from qvhelpers import ADMIN_PASSWORD, bearer, db_execute, db_query, post_login, session_token

V1 = "/api/v1"
NOT_FOUND = {"code": "NOT_FOUND", "message": "Session not found"}
REVOKED = {"code": "SESSION_EXPIRED", "message": "Session revoked"}


def jti_of(token):
    return jwt.decode(token, options={"verify_signature": False})["jti"]


def short(jti):
    return jti[:8] + "..."


def call(srv, token, method, path, **kw):
    kw.setdefault("timeout", 20)
    return requests.request(method, srv.url(V1 + path), headers=bearer(token), **kw)


def sessions(srv, token):
    r = call(srv, token, "GET", "/auth/sessions")
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["sessions", "count"] and body["count"] == len(body["sessions"])
    return body["sessions"]


def three_sessions(admin_client):
    """The administrator's set-up session and two more, their rows written one minute apart
    (oldest first) so the order does not hang on the clock's second."""
    tokens = [admin_client.token, admin_client.fresh_session(), admin_client.fresh_session()]
    for minute, token in enumerate(tokens):
        db_execute(admin_client.srv, "UPDATE active_sessions SET last_active = "
                   "datetime('2026-01-01 10:00:00', ?) WHERE jti = ?",
                   (f"+{minute} minutes", jti_of(token)))
    return tokens


def test_list_is_newest_first_with_exactly_the_caller_current(admin_client):
    srv = admin_client.srv
    tokens = three_sessions(admin_client)
    for current in tokens:
        items = sessions(srv, current)
        assert [i["jti"] for i in items] == [short(jti_of(t)) for t in reversed(tokens)]
        assert [i["is_current"] for i in items] == [t == current for t in reversed(tokens)]
        assert [i["last_active"] for i in items] == [
            "2026-01-01T10:02:00Z", "2026-01-01T10:01:00Z", "2026-01-01T10:00:00Z"]
        for i in items:
            assert list(i) == ["jti", "ip_address", "user_agent", "expires_at", "last_active",
                               "is_current"]
            assert i["ip_address"] == "127.0.0.1" and i["user_agent"] == admin_client.headers[
                "User-Agent"]
            stored = db_query(srv, "SELECT expires_at FROM active_sessions WHERE jti LIKE ?",
                              (i["jti"][:8] + "%",))[0][0]
            assert i["expires_at"] == stored


def test_expired_rows_go_and_an_empty_list_is_a_list(admin_client):
    srv = admin_client.srv
    tokens = three_sessions(admin_client)
    db_execute(srv, "UPDATE active_sessions SET expires_at = '2000-01-01T00:00:00Z' "
                    "WHERE jti = ?", (jti_of(tokens[1]),))
    assert [i["jti"] for i in sessions(srv, tokens[0])] == [
        short(jti_of(tokens[2])), short(jti_of(tokens[0]))]
    assert db_query(srv, "SELECT COUNT(*) FROM active_sessions")[0][0] == 2
    db_execute(srv, "DELETE FROM active_sessions")
    r = call(srv, tokens[0], "GET", "/auth/sessions")
    assert r.json() == {"sessions": [], "count": 0}


def test_revoke_by_short_and_full_id_and_own_current_session(admin_client):
    srv = admin_client.srv
    tokens = three_sessions(admin_client)
    # The list's short form is sent back as it is.
    r = call(srv, tokens[0], "DELETE", "/auth/sessions/" + short(jti_of(tokens[1])))
    assert (r.status_code, r.json()) == (200, {"message": "Session revoked"})
    r = call(srv, tokens[1], "GET", "/auth/session")
    assert (r.status_code, r.json()) == (401, REVOKED)
    # A full id, and the letter case of the prefix does not matter.
    r = call(srv, tokens[0], "DELETE", "/auth/sessions/" + jti_of(tokens[2]).upper())
    assert r.status_code == 200, r.text
    assert call(srv, tokens[2], "GET", "/auth/session").status_code == 401
    # The caller's own current session: answered, then refused from the next request on.
    r = call(srv, tokens[0], "DELETE", "/auth/sessions/" + jti_of(tokens[0]))
    assert r.status_code == 200, r.text
    r = call(srv, tokens[0], "GET", "/auth/sessions")
    assert (r.status_code, r.json()) == (401, REVOKED)
    assert db_query(srv, "SELECT COUNT(*) FROM active_sessions")[0][0] == 0


def test_identifiers_that_reach_nothing_of_the_caller(admin_client):
    srv = admin_client.srv
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT 'plain', password_hash, 'user' FROM users WHERE username = 'root'")
    r = post_login(srv, "plain", ADMIN_PASSWORD)
    assert r.status_code == 200, r.text
    plain = session_token(r)
    admin = admin_client.token
    cases = [
        ("7 characters", jti_of(plain)[:7], 400,
         {"code": "BAD_REQUEST", "message": "Invalid session identifier"}),
        ("another user's prefix", short(jti_of(plain)), 404, NOT_FOUND),
        ("another user's full id", jti_of(plain), 404, NOT_FOUND),
        ("no such id", "00000000-0000-4000-8000-000000000000", 404, NOT_FOUND),
    ]
    for name, ident, status, want in cases:
        r = call(srv, admin, "DELETE", "/auth/sessions/" + ident)
        assert (r.status_code, r.json()) == (status, want), name
    assert call(srv, plain, "GET", "/auth/session").status_code == 200
    # Wildcards match, but only among the caller's rows: "plain" loses its own only session.
    r = call(srv, plain, "DELETE", "/auth/sessions/" + "%25" * 8)
    assert r.status_code == 200, r.text
    assert call(srv, plain, "GET", "/auth/session").status_code == 401
    assert call(srv, admin, "GET", "/auth/session").status_code == 200
    assert len(sessions(srv, admin)) == 1


def test_revocation_needs_the_csrf_check_for_cookie_sessions(admin_client):
    srv = admin_client.srv
    r = requests.delete(srv.url(V1 + "/auth/sessions/" + jti_of(admin_client.token)),
                        cookies={"quorvelane_session": admin_client.token},
                        headers=admin_client.headers, timeout=20)
    assert r.status_code == 403
    assert call(srv, admin_client.token, "GET", "/auth/session").status_code == 200
