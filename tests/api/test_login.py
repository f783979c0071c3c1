"""Local sign-in against the real binary: first-admin set-up, password login, the session
answer, the profile update and logout, under both API prefixes, with the login limiter."""
import threading

import requests
from qvhelpers import (USER_AGENT, bearer, db_execute, db_query, is_alt, post_login, post_setup,
                       sign_in_admin, user_keys)

PUB = "/api/v1/public/auth"
AUTH = "/api/v1/auth"


def envelope(r):
    return r.json()


def db_path(srv):
    return srv.env["DB_PATH"]


def session_cookie(r):
    """The value of the quorvelane_session Set-Cookie header, None when absent."""
    for part in r.raw.headers.getlist("Set-Cookie"):
        if part.startswith("quorvelane_session="):
            return part, part.split(";", 1)[0].split("=", 1)[1]
    return None, None


def put(srv, path, **kw):
    kw.setdefault("timeout", 10)
    return requests.put(srv.url(path), **kw)


def test_setup_password_rules_and_one_time_setup(server):
    r = server.get(f"{PUB}/setup/check")
    assert r.status_code == 200
    assert r.json() == {"setupRequired": True}

    r = post_setup(server, password="1234567")
    assert r.status_code == 400
    assert envelope(r) == {"code": "VALIDATION_ERROR",
                           "message": "Password must be at least 8 characters"}

    r = post_setup(server, password="p" * 73)
    assert r.status_code == 500
    assert envelope(r) == {"code": "INTERNAL_ERROR", "message": "Failed to hash password"}
    assert db_query(server, "SELECT COUNT(*) FROM users") == [(0,)]

    r = post_setup(server, password="12345678")
    assert r.status_code == 200, r.text
    assert r.text == '{"message":"Admin account created","username":"root"}'
    header, token = session_cookie(r)
    assert token
    assert "Max-Age=900" in header and "HttpOnly" in header and "SameSite=Lax" in header

    rows = db_query(server, "SELECT username, role, password_hash FROM users")
    assert len(rows) == 1
    assert rows[0][:2] == ("root", "admin")
    assert rows[0][2].startswith("$2a$10$") and len(rows[0][2]) == 60
    assert db_query(server, "SELECT COUNT(*) FROM login_history") == [(0,)]

    assert server.get(f"{PUB}/setup/check").json() == {"setupRequired": False}

    # Refused before the body is read: an empty body also gets the conflict.
    r = server.post(f"{PUB}/setup", data=b"", headers={"Content-Type": "application/json"})
    assert r.status_code == 409
    assert envelope(r) == {"code": "CONFLICT", "message": "Admin account already exists"}


def test_concurrent_setups_create_one_administrator(server):
    results = []
    lock = threading.Lock()

    def one(i):
        # Each request comes from its own client address so the limiter does not decide.
        r = post_setup(server, username=f"admin{i}", password=f"password-{i}",
                  headers={"X-Forwarded-For": f"203.0.113.{i + 1}"})
        with lock:
            results.append(r.status_code)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [200] + [409] * 7
    assert db_query(server, "SELECT COUNT(*) FROM users WHERE role = 'admin'") == [(1,)]


def test_login_refusals_and_success(server):
    sign_in_admin(server, username="alice", password="correct horse")

    r = post_login(server, "Alice", "correct horse")
    assert r.status_code == 401
    assert envelope(r) == {"code": "UNAUTHORIZED", "message": "Invalid username or password"}
    assert session_cookie(r) == (None, None)

    r = post_login(server, "alice", "wrong horse")
    assert r.status_code == 401
    assert envelope(r) == {"code": "UNAUTHORIZED", "message": "Invalid username or password"}

    r = post_login(server, "alice", "")
    assert r.status_code == 400
    assert envelope(r)["code"] == "VALIDATION_ERROR"
    assert db_query(server, "SELECT COUNT(*) FROM login_history") == [(0,)]

    r = post_login(server, "alice", "correct horse", headers={"User-Agent": "pytest-agent/1"})
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["message"] == "Login successful"
    assert list(body["user"].keys()) == user_keys(server)
    assert body["user"]["username"] == "alice"
    assert body["user"]["role"] == "admin"
    assert body["user"]["is_oauth"] is False
    assert body["user"].get("totp_enabled", False) is False
    _, token = session_cookie(r)
    assert token

    rows = db_query(server, "SELECT user_id, ip_address, user_agent FROM login_history")
    assert rows == [(body["user"]["id"], "127.0.0.1", "pytest-agent/1")]

    # The token is bound to the client that logged in, User-Agent included.
    s = server.get(f"{AUTH}/session", headers={**bearer(token), "User-Agent": "pytest-agent/1"})
    assert s.status_code == 200, s.text
    assert list(s.json().keys()) == user_keys(server)
    assert s.json()["id"] == body["user"]["id"]


def test_google_only_account_is_sent_to_the_google_button(server):
    sign_in_admin(server)
    db_execute(server, "INSERT INTO users (username, password_hash, google_id, email) "
                    "VALUES ('gina@example.com', '', 'google-sub-1', 'gina@example.com')")
    r = post_login(server, "gina@example.com", "anything-at-all")
    assert r.status_code == 401
    assert envelope(r) == {
        "code": "UNAUTHORIZED",
        "message": "This account uses Google OAuth. Use the Google login button.",
    }


def test_session_answer_reports_stored_flags(server):
    sign_in_admin(server, username="bob", password="password-1")
    r = post_login(server, "bob", "password-1")
    _, token = session_cookie(r)
    if not is_alt(server):
        db_execute(server, "UPDATE users SET totp_enabled = NULL WHERE username = 'bob'")
    db_execute(server, "UPDATE users SET google_id = 'sub-9', "
                    "email = 'b<o>b@example.com' WHERE username = 'bob'")
    s = server.get(f"{AUTH}/session", headers=bearer(token))
    assert s.status_code == 200
    assert list(s.json()) == user_keys(server)
    assert s.json().get("totp_enabled", False) is False
    assert s.json()["is_oauth"] is True
    assert "\\u003co\\u003e" in s.text
    assert "google_id" not in s.json()

    r = server.get(f"{AUTH}/session")
    assert r.status_code == 401
    assert envelope(r) == {"code": "UNAUTHORIZED", "message": "Unauthorized"}


def test_logout_revokes_the_token_and_clears_the_cookie(server):
    sign_in_admin(server, username="carol", password="password-1")
    _, token = session_cookie(post_login(server, "carol", "password-1"))
    assert server.get(f"{AUTH}/session", headers=bearer(token)).status_code == 200

    r = server.post(f"{AUTH}/logout", headers=bearer(token))
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "Logged out"}
    header, value = session_cookie(r)
    assert value == ""
    assert "Max-Age=0" in header and "Path=/" in header and "HttpOnly" in header

    r = server.get(f"{AUTH}/session", headers=bearer(token))
    assert r.status_code == 401
    assert envelope(r) == {"code": "SESSION_EXPIRED", "message": "Session revoked"}

    # Logging out again with the revoked token is refused and sets no cookie.
    r = server.post(f"{AUTH}/logout", headers=bearer(token))
    assert r.status_code == 401
    assert session_cookie(r) == (None, None)


def test_cookie_logout_needs_the_csrf_token(server):
    sign_in_admin(server, username="dora", password="password-1")
    _, token = session_cookie(post_login(server, "dora", "password-1"))
    csrf = server.get("/api/v1/public/csrf-token").json()["csrf_token"]
    cookies = {"Cookie": f"quorvelane_session={token}; csrf_token={csrf}",
               "User-Agent": USER_AGENT}

    r = server.post(f"{AUTH}/logout", headers=cookies)
    assert r.status_code == 403
    assert r.json() == {"error": "Invalid CSRF token"}

    r = server.post(f"{AUTH}/logout", headers={**cookies, "X-CSRF-Token": csrf})
    assert r.status_code == 200, r.text
    assert session_cookie(r)[1] == ""
    r = server.get(f"{AUTH}/session", headers=cookies)
    assert envelope(r)["code"] == "SESSION_EXPIRED"


def test_profile_update(server):
    sign_in_admin(server, username="erin", password="password-1")
    _, token = session_cookie(post_login(server, "erin", "password-1"))

    r = put(server, f"{AUTH}/profile", json={"email": ""}, headers=bearer(token))
    assert r.status_code == 400
    assert envelope(r)["code"] == "BAD_REQUEST"
    r = put(server, f"{AUTH}/profile", json={}, headers=bearer(token))
    assert r.status_code == 400

    r = put(server, f"{AUTH}/profile", json={"email": "erin@example.com"}, headers=bearer(token))
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "Profile updated successfully"}
    assert server.get(f"{AUTH}/session", headers=bearer(token)).json()["email"] == \
        "erin@example.com"

    r = put(server, f"{AUTH}/profile", json={"email": "x@example.com"})
    assert r.status_code == 401


def test_login_limiter_is_shared_with_setup_and_counted_per_prefix(server):
    # Two set-ups and three logins use up the five requests of this client under /api/v1.
    sign_in_admin(server, username="frank", password="password-1")
    assert post_setup(server).status_code == 409
    for _ in range(3):
        assert post_login(server, "frank", "wrong-password").status_code == 401
    r = post_login(server, "frank", "password-1")
    assert r.status_code == 429
    assert r.json() == {"error": "Too many requests. Please try again later."}

    # The legacy prefix has its own budget, and another client address is counted apart.
    r = post_login(server, "frank", "password-1", prefix="/api")
    assert r.status_code == 200, r.text
    r = post_login(server, "frank", "password-1", headers={"X-Forwarded-For": "203.0.113.50"})
    assert r.status_code == 200, r.text
