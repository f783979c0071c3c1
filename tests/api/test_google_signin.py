"""Google sign-in against a fake Google: the redirect with its state cookie, the callback for a
new and a returning account, the table of failing callbacks (and which of them reach Google),
the first-account and ADMIN_EMAIL roles, and an enrolled account finishing with its code (the
second program, without two-factor sign-in, has no such second step)."""
import subprocess
import time
import urllib.parse

import pytest
from qvhelpers import USER_AGENT, bearer, db_execute, db_query, post_setup, session_token

V1 = "/api/v1"
UA = {"User-Agent": USER_AGENT}



@pytest.fixture
def gserver(make_server, fake_google):
    return make_server(fake_google.env())


def start_login(srv):
    """GET the login route; returns (answer, state)."""
    r = srv.get(V1 + "/public/auth/google/login", allow_redirects=False, headers=UA)
    assert r.status_code == 307, r.text
    return r, r.cookies.get("oauth2_state")


def callback(srv, query=None, cookies=None, state=True, headers=None):
    """Runs a callback after a real login redirect (its state sent back unless `state` is
    False); returns the answer."""
    _, st = start_login(srv)
    q = {"code": "code-1", **({"state": st} if state else {}), **(query or {})}
    jar = {"oauth2_state": st, **(cookies or {})}
    return srv.get(V1 + "/public/auth/google/callback?" + urllib.parse.urlencode(q),
                   cookies=jar, allow_redirects=False, headers={**UA, **(headers or {})})


def test_login_redirects_to_google_with_a_state_cookie(gserver, fake_google):
    r, state = start_login(gserver)
    loc = urllib.parse.urlsplit(r.headers["Location"])
    assert f"{loc.scheme}://{loc.netloc}{loc.path}" == fake_google.url("/auth")
    assert urllib.parse.parse_qsl(loc.query) == [
        ("client_id", "client-1"), ("redirect_uri", "http://127.0.0.1/cb"),
        ("response_type", "code"), ("scope", "openid email profile"), ("state", state),
        ("access_type", "offline"), ("prompt", "consent")]
    assert "scope=openid+email+profile" in loc.query or "scope=openid%20email" in loc.query
    assert len(state) == 64 and state == state.lower() and int(state, 16) >= 0
    cookie = r.headers["Set-Cookie"]
    for attr in ("Path=/", "Max-Age=600", "HttpOnly", "SameSite=Lax"):
        assert attr in cookie
    assert start_login(gserver)[1] != state


@pytest.mark.parametrize("unset", ["GOOGLE_CLIENT_ID", "GOOGLE_REDIRECT_URI"])
def test_login_without_configuration_is_500(make_server, fake_google, unset):
    srv = make_server({**fake_google.env(), unset: None})
    r = srv.get(V1 + "/public/auth/google/login", allow_redirects=False)
    assert r.status_code == 500
    assert r.json() == {"code": "INTERNAL_ERROR", "message": "OAuth not configured"}


def test_new_then_returning_account(gserver, fake_google):
    base = gserver.base
    r = callback(gserver)
    assert (r.status_code, r.headers["Location"]) == (307, base + "/"), r.headers
    token = session_token(r)
    assert token
    token_req, info_req = fake_google.received()
    assert token_req["form"] == {"code": "code-1", "client_id": "client-1",
                                 "client_secret": "secret-1",
                                 "redirect_uri": "http://127.0.0.1/cb",
                                 "grant_type": "authorization_code"}
    assert token_req["headers"]["Content-Type"] == "application/x-www-form-urlencoded"
    assert info_req["headers"]["Authorization"] == "Bearer at-1"
    rows = db_query(gserver, "SELECT id, username, email, avatar_url, role, google_id, "
                    "COALESCE(password_hash, '') FROM users")
    assert rows == [(1, "alice", "alice@example.com", "https://pics/alice", "admin", "g-1", "")]
    s = gserver.get(V1 + "/auth/session", headers=bearer(token))
    assert s.status_code == 200 and "\"alice\"" in s.text, s.text
    assert db_query(gserver, "SELECT COUNT(*) FROM login_history WHERE user_id = 1") == [(1,)]

    # An administrator made the account a user; Google changed address and picture.
    db_execute(gserver, "UPDATE users SET role = 'user' WHERE id = 1")
    fake_google.userinfo = (200, {"id": "g-1", "email": "a2@example.com", "name": "Alice",
                                  "picture": "https://pics/a2"})
    r = callback(gserver)
    assert r.headers["Location"] == base + "/" and session_token(r)
    assert db_query(gserver, "SELECT id, email, avatar_url, role FROM users") == [
        (1, "a2@example.com", "https://pics/a2", "user")]


NO_TOKEN = (200, {"token_type": "Bearer"})


@pytest.mark.parametrize("query,cookies,state,token,userinfo,error,google_calls", [
    ({"error": "access_denied"}, None, True, None, None, "access_denied", 0),
    ({"error": "a&b#c"}, None, True, None, None, "a%26b%23c", 0),
    ({"state": "x" * 64}, None, True, None, None, "invalid_state", 0),
    ({}, None, False, None, None, "invalid_state", 0),
    ({}, {"oauth2_state": "other"}, True, None, None, "invalid_state", 0),
    ({}, None, True, (500, {"error": "x"}), None, "token_exchange_failed", 1),
    ({}, None, True, NO_TOKEN, None, "no_access_token", 1),
    ({}, None, True, (200, {"access_token": 5}), None, "no_access_token", 1),
    ({}, None, True, (200, "not json"), None, "no_access_token", 1),
    ({}, None, True, None, (500, {}), "userinfo_failed", 2),
    ({}, None, True, None, (200, {"email": "x@y"}), "no_google_id", 2),
    ({}, None, True, None, (200, {"id": 7, "email": "x@y"}), "no_google_id", 2),
    ({}, None, True, None, (200, "[]"), "no_google_id", 2),
], ids=["error", "error-amp", "bad-state", "no-state", "other-cookie", "token-500",
        "no-access-token", "access-token-number", "token-not-json", "userinfo-500", "no-id",
        "id-number", "userinfo-list"])
def test_failing_callbacks(gserver, fake_google, query, cookies, state, token, userinfo, error,
                           google_calls):
    if token:
        fake_google.token = token
    if userinfo:
        fake_google.userinfo = userinfo
    r = callback(gserver, query, cookies, state)
    assert r.status_code == 307
    assert r.headers["Location"] == gserver.base + "/login?error=" + error
    assert session_token(r) is None
    assert len(fake_google.received()) == google_calls
    assert db_query(gserver, "SELECT COUNT(*) FROM users") == [(0,)]


def test_callback_without_cookie_makes_no_request(gserver, fake_google):
    _, st = start_login(gserver)
    r = gserver.get(V1 + f"/public/auth/google/callback?code=c&state={st}",
                    allow_redirects=False)
    assert r.headers["Location"] == gserver.base + "/login?error=invalid_state"
    assert fake_google.received() == []


def test_name_taken_by_a_local_admin_is_db_error(gserver, fake_google):
    assert post_setup(gserver, "alice", "Password-1234!").status_code == 200
    r = callback(gserver)
    assert r.headers["Location"] == gserver.base + "/login?error=db_error"
    assert db_query(gserver, "SELECT username, IFNULL(google_id, '') FROM users") == [
        ("alice", "")]
    gserver.sync_log()
    assert "user creation error during OAuth" in gserver.log()


def test_user_name_keeps_only_safe_characters(gserver, fake_google):
    fake_google.userinfo = (200, {"id": "g-9", "email": "o'b.r-i_e+n@example.com"})
    assert callback(gserver).headers["Location"] == gserver.base + "/"
    assert db_query(gserver, "SELECT username FROM users") == [("ob.r-i_en",)]


@pytest.mark.parametrize("admin_email,email,verified,role", [
    ("boss@example.com", "boss@example.com", True, "admin"),
    ("boss@example.com", "boss@example.com", False, "user"),
    ("boss@example.com", "boss@example.com", "true", "user"),
    ("boss@example.com", "Boss@example.com", True, "user"),
    (None, "boss@example.com", True, "user"),
    (None, None, True, "user"),
], ids=["verified", "unverified", "verified-as-text", "other-case", "no-admin-email",
        "no-email"])
def test_second_account_role(make_server, fake_google, admin_email, email, verified, role):
    srv = make_server({**fake_google.env(), "ADMIN_EMAIL": admin_email})
    assert callback(srv).headers["Location"] == srv.base + "/"  # the first account: admin
    info = {"id": "g-2", "name": "Bob", "verified_email": verified}
    if email:
        info["email"] = email
    fake_google.userinfo = (200, info)
    assert callback(srv).headers["Location"] == srv.base + "/"
    assert db_query(srv, "SELECT role FROM users WHERE google_id = 'g-2'") == [(role,)]


def test_without_jwt_secret_the_callback_fails_and_the_server_serves(make_server, fake_google):
    srv = make_server({**fake_google.env(), "JWT_SECRET": None})
    r = callback(srv)
    assert r.headers["Location"] == srv.base + "/login?error=jwt_failed"
    assert srv.get("/health").status_code == 200


def totp(secret):
    out = subprocess.run(["oathtool", "--totp", "-b", "-N", f"@{int(time.time())}", secret],
                         check=True, capture_output=True, text=True, timeout=10)
    return out.stdout.strip()


@pytest.mark.only_program("quorvelane")
def test_enrolled_account_finishes_with_its_code(gserver, fake_google):
    token = session_token(callback(gserver))
    setup = gserver.get(V1 + "/auth/user/2fa/setup", headers=bearer(token))
    secret = setup.json()["secret"]
    assert gserver.post(V1 + "/auth/user/2fa/verify", json={"code": totp(secret)},
                        headers=bearer(token)).status_code == 200

    def held_back():
        r = callback(gserver)
        assert r.headers["Location"] == gserver.base + "/login?2fa=required"
        assert session_token(r) is None
        cookie = [c for c in r.raw.headers.getlist("Set-Cookie") if c.startswith("oauth2_2fa=")]
        assert len(cookie) == 1
        for attr in ("Path=/", "Max-Age=300", "HttpOnly", "SameSite=Lax"):
            assert attr in cookie[0]
        return r.cookies.get("oauth2_2fa")

    def finish(pending, code, headers=None):
        return gserver.post(V1 + "/public/auth/google/2fa", json={"code": code},
                            cookies={"oauth2_2fa": pending} if pending else None,
                            headers={**UA, **(headers or {})})

    expired = {"code": "UNAUTHORIZED", "message": "Two-factor sign-in expired"}
    # Five tries: the login limiter's whole budget.
    pending = held_back()
    bad = "000000" if totp(secret) != "000000" else "111111"
    r = finish(pending, bad)
    assert r.status_code == 401 and r.json()["message"] == "Invalid verification code"
    assert finish(pending, totp(secret)).json() == expired  # used up by the wrong try

    pending = held_back()
    r = finish(pending, totp(secret), headers={"X-Forwarded-For": "203.0.113.9"})
    assert r.json() == expired  # another client address

    pending = held_back()
    r = finish(pending, totp(secret))
    assert r.status_code == 200, r.text
    assert r.json()["message"] == "Login successful"
    assert r.json()["user"]["username"] == "alice"
    s = gserver.get(V1 + "/auth/session", headers=bearer(session_token(r)))
    assert s.status_code == 200
    assert finish(pending, totp(secret)).json() == expired  # single use


def test_two_first_sign_ins_at_once_make_one_admin(gserver, fake_google):
    """Two new accounts signing in together on an empty panel: the count and the insert of
    each run as one, so exactly one of them sees the empty table. Several rounds, each on a
    fresh table."""
    import threading

    for round_ in range(4):
        db_execute(gserver, "DELETE FROM users")
        fake_google.userinfo_queue = [(200, {"id": f"g-{round_}-{i}", "email": f"u{i}@x.io"})
                                      for i in range(2)]
        barrier = threading.Barrier(2)
        results = []

        def run():
            barrier.wait()
            results.append(callback(gserver))

        threads = [threading.Thread(target=run) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert [r.headers["Location"] for r in results] == [gserver.base + "/"] * 2
        assert sorted(r for (r,) in db_query(gserver, "SELECT role FROM users")) == [
            "admin", "user"]


@pytest.mark.only_program("quorvelane")
def test_second_step_refusals(gserver):
    """On the other prefix, so the login limiter's budget under /api/v1 is not touched."""
    def finish(body, cookies=None):
        return gserver.post("/api/public/auth/google/2fa", json=body, cookies=cookies,
                            headers=UA)

    required = {"code": "VALIDATION_ERROR", "message": "A 6-digit code is required"}
    expired = {"code": "UNAUTHORIZED", "message": "Two-factor sign-in expired"}
    assert finish({}).json() == required
    assert finish({"code": ""}).json() == required
    assert finish({"code": "123456"}).json() == expired
    r = finish({"code": "123456"}, {"oauth2_2fa": "f" * 64})
    assert (r.status_code, r.json()) == (401, expired)
    assert any(c.startswith("oauth2_2fa=;") and "Max-Age=0" in c
               for c in r.raw.headers.getlist("Set-Cookie")), r.headers


@pytest.mark.only_program("quorvelane-alt")
def test_the_second_program_has_no_second_step(gserver):
    for prefix in ("/api", V1):
        r = gserver.post(prefix + "/public/auth/google/2fa", json={"code": "123456"}, headers=UA)
        assert r.status_code == 404, r.text
