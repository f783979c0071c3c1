"""The route table against the real binary: every route the served API document lists is
registered under both prefixes and guarded as its group says, the CSRF switch, the legacy
prefix's deprecation headers and version negotiation, the login limiter's client address, and
bad set-up and login bodies."""
import json
import re

import pytest
import requests
import yaml
from qvhelpers import (USER_AGENT, bearer, db_execute, db_query, post_login, session_token,
                       sign_in_admin)

PREFIXES = ["/api", "/api/v1"]
ADMIN_PASSWORD = "admin-password-1"
UNAUTHORIZED = {"code": "UNAUTHORIZED", "message": "Unauthorized"}
FORBIDDEN = {"code": "FORBIDDEN", "message": "Admin access required"}
CSRF_REFUSED = {"error": "Invalid CSRF token"}
NOT_FOUND_TEXT = "404 page not found"


def call(srv, method, path, **kw):
    kw.setdefault("timeout", 15)
    kw.setdefault("allow_redirects", False)
    return requests.request(method, srv.url(path), **kw)


def sign_in_admin_and_user(srv):
    """Creates the administrator "root" and a plain user "plain" with the same password;
    returns their session tokens (both bound to the helpers' User-Agent)."""
    admin = sign_in_admin(srv, password=ADMIN_PASSWORD).token
    # No API creates further local accounts: the plain user is a users row sharing the hash.
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT 'plain', password_hash, 'user' FROM users WHERE username = 'root'")
    r = post_login(srv, "plain", ADMIN_PASSWORD)
    assert r.status_code == 200, r.text
    assert r.json()["user"]["role"] == "user"
    return admin, session_token(r)


def served_document(srv):
    r = srv.get("/api/v1/public/openapi.yaml")
    assert r.status_code == 200
    return yaml.safe_load(r.text)


def documented_operations(doc):
    """(method, path template) of every operation under the prefixes, and of those at the root."""
    prefixed, root = [], []
    for path, item in doc["paths"].items():
        at_root = any(s.get("url") == "/" for s in item.get("servers", []))
        for method in item:
            if method in ("get", "post", "put", "delete", "patch"):
                (root if at_root else prefixed).append((method.upper(), path))
    return prefixed, root


def concrete(template):
    """Fills a path template's parameters; the Swagger UI wildcard gets its index page."""
    return re.sub(r"\{([^}]+)\}", lambda m: "index.html" if m.group(1) == "any" else "sample1",
                  template)


def gin_pattern(template):
    return re.sub(r"\{([^}]+)\}", lambda m: ("*" if m.group(1) == "any" else ":") + m.group(1),
                  template)


def registered_routes(srv):
    """The routes the framework lists at start-up in debug mode: {(method, path)}."""
    srv.sync_log()
    out = set()
    for line in srv.lines():
        m = re.match(r"\[HTTP-debug\] (\w+)\s+(\S+) --> \d+ handlers", line)
        if m:
            out.add((m.group(1), m.group(2)))
    return out


def passed_the_gates(r):
    """True unless the answer is a refusal of the session gate, the admin gate or the CSRF
    check, or the not-found of an unrouted path."""
    if r.status_code == 404 and r.text == NOT_FOUND_TEXT:
        return False
    if r.status_code not in (401, 403):
        return True
    try:
        body = r.json()
    except ValueError:
        return True
    if body == CSRF_REFUSED or body == FORBIDDEN:
        return False
    return body.get("code") not in ("UNAUTHORIZED", "SESSION_EXPIRED", "SESSION_HIJACKED")


# ---- the route table ----------------------------------------------------------------------


def test_document_lists_exactly_the_registered_routes(make_server):
    server = make_server({"QUORVELANE_MODE": "debug"})  # debug mode lists the routes
    prefixed, root = documented_operations(served_document(server))
    assert prefixed and root
    want = {(m, p + gin_pattern(t)) for p in PREFIXES for m, t in prefixed}
    want |= {(m, gin_pattern(t)) for m, t in root}
    assert registered_routes(server) == want
    assert {t for _, t in root} == {"/.well-known/openid-configuration", "/health",
                                    "/health/live", "/health/ready", "/metrics"}
    for _, template in prefixed:
        assert template.split("/")[1] in ("public", "auth", "admin"), template


def test_every_route_is_guarded_as_its_group_says(make_server, fake_bin):
    # The service list asks systemd and friends: fakes keep it off the host.
    for tool in ("systemctl", "sudo", "docker", "pm2"):
        fake_bin(tool, "exit 1")
    srv = make_server(fake_bin=fake_bin.dir)
    admin, plain = sign_in_admin_and_user(srv)
    prefixed, _ = documented_operations(served_document(srv))
    # Anonymous probes come from an address of their own so that the login budget of the
    # signed-in client is not spent.
    stranger = {"X-Forwarded-For": "203.0.113.200"}
    checked = 0
    for prefix in PREFIXES:
        for method, template in prefixed:
            path = prefix + concrete(template)
            group = template.split("/")[1]
            what = f"{method} {path}"
            anon = call(srv, method, path, headers=stranger)
            if group == "public":
                # A public handler may refuse by itself (the OpenID Connect endpoints answer
                # invalid_client or invalid_token), never through a gate.
                assert passed_the_gates(anon), (what, anon.status_code, anon.text)
                assert anon.text != NOT_FOUND_TEXT, what
                checked += 1
                continue
            assert anon.status_code == 401, what
            assert anon.json() == UNAUTHORIZED, what

            if group == "auth" and method != "GET":
                checked += 1
                continue
            as_plain = call(srv, method, path, headers=bearer(plain))
            if group == "admin":
                assert as_plain.status_code == 403, what
                assert as_plain.json() == FORBIDDEN, what
            elif method == "GET":
                assert passed_the_gates(as_plain), (what, as_plain.status_code, as_plain.text)
            # Safe methods must get past the gates for an administrator too (a bearer token
            # needs no CSRF header, so whatever answers is the handler). Unsafe ones under
            # /auth are only knocked at anonymously above: signed in, logout would act.
            if method == "GET":
                as_admin = call(srv, method, path, headers=bearer(admin))
                assert passed_the_gates(as_admin), (what, as_admin.status_code, as_admin.text)
            checked += 1
    assert checked == 2 * len(prefixed)
    # Unknown paths inside a gated group are not found, not refused.
    for prefix in PREFIXES:
        for path in ("/auth/no-such-route", "/admin/no-such-route"):
            r = call(srv, "GET", prefix + path)
            assert (r.status_code, r.text) == (404, NOT_FOUND_TEXT), path


def test_plain_user_reaches_auth_but_not_admin_twins(make_server, fake_bin):
    for tool in ("systemctl", "sudo", "docker", "pm2"):
        fake_bin(tool, "exit 1")
    srv = make_server(fake_bin=fake_bin.dir)
    _, plain = sign_in_admin_and_user(srv)
    for prefix in PREFIXES:
        for route in ("/services", "/system/metrics"):
            r = call(srv, "GET", f"{prefix}/auth{route}", headers=bearer(plain))
            assert r.status_code == 200, (prefix, route, r.text)
            r = call(srv, "GET", f"{prefix}/admin{route}", headers=bearer(plain))
            assert r.status_code == 403
            assert r.json() == FORBIDDEN


# ---- the CSRF switch ----------------------------------------------------------------------


def unsafe_requests(prefix, cookie):
    """A profile change under /auth and a refused service action under /admin (an unknown
    action is turned down before any tool runs), both authenticated by the cookie alone."""
    headers = {"Cookie": cookie, "User-Agent": USER_AGENT}
    return [
        ("PUT", f"{prefix}/auth/profile", {"json": {"email": "root@example.com"},
                                           "headers": headers}),
        ("POST", f"{prefix}/admin/services/sample1/control", {"json": {"action": "explode"},
                                                              "headers": headers}),
    ]


@pytest.mark.parametrize("value,checked", [
    ("TRUE", False),
    ("true", False),
    ("True", False),
    (None, True),
    ("1", True),
    ("yes", True),
    ("false", True),
    (" true", True),
    ("", True),
])
def test_csrf_switch_on_both_prefixes(make_server, fake_bin, value, checked):
    for tool in ("systemctl", "sudo", "docker", "pm2"):
        fake_bin(tool, "exit 1")
    srv = make_server({"CSRF_DISABLED": value}, fake_bin=fake_bin.dir)
    admin, _ = sign_in_admin_and_user(srv)
    csrf = srv.get("/api/v1/public/csrf-token").json()["csrf_token"]
    cookie = f"quorvelane_session={admin}; csrf_token={csrf}"
    for prefix in PREFIXES:
        for method, path, kw in unsafe_requests(prefix, cookie):
            r = call(srv, method, path, **kw)
            if checked:
                assert r.status_code == 403, (path, r.text)
                assert r.json() == CSRF_REFUSED
            else:
                assert r.status_code != 403, (path, r.text)
            # With the header equal to the cookie the request always gets past the check.
            kw["headers"] = {**kw["headers"], "X-CSRF-Token": csrf}
            r = call(srv, method, path, **kw)
            assert r.status_code != 403, (path, r.text)
    # Past the check the handlers answer for themselves.
    r = call(srv, "PUT", "/api/v1/auth/profile", json={"email": "root@example.com"},
             headers={"Cookie": cookie, "X-CSRF-Token": csrf, "User-Agent": USER_AGENT})
    assert r.json() == {"message": "Profile updated successfully"}
    r = call(srv, "POST", "/api/v1/admin/services/sample1/control", json={"action": "explode"},
             headers={"Cookie": cookie, "X-CSRF-Token": csrf, "User-Agent": USER_AGENT})
    assert r.status_code == 400
    assert r.json()["code"] == "BAD_REQUEST"
    # A GET never needs the header.
    assert call(srv, "GET", "/api/auth/session",
                headers={"Cookie": cookie, "User-Agent": USER_AGENT}).status_code == 200


# ---- the legacy prefix and version negotiation ---------------------------------------------


def vary_values(r):
    return [v.strip() for v in r.headers.get("Vary", "").split(",") if v.strip()]


def test_legacy_prefix_is_deprecated_and_names_its_successor(server):
    token = sign_in_admin(server, password=ADMIN_PASSWORD).token

    legacy = server.get("/api/auth/session?tab=1&x=%2F", headers=bearer(token))
    current = server.get("/api/v1/auth/session", headers=bearer(token))
    assert legacy.status_code == current.status_code == 200
    assert legacy.text == current.text
    assert legacy.headers["Deprecation"] == "true"
    assert legacy.headers["Link"] == '</api/v1/auth/session>; rel="successor-version"'
    assert "Deprecation" not in current.headers
    assert "Link" not in current.headers
    for r in (legacy, current):
        assert r.headers["X-API-Version"] == "v1"
        assert vary_values(r)[-2:] == ["Accept", "X-API-Version"]

    # Refusals under the legacy prefix carry the headers too: the prefix runs before the gates.
    r = server.get("/api/admin/services")
    assert r.status_code == 401
    assert r.headers["Deprecation"] == "true"
    assert r.headers["Link"] == '</api/v1/admin/services>; rel="successor-version"'
    r = server.get("/api/public/swagger/doc.json")
    assert r.headers["Link"] == '</api/v1/public/swagger/doc.json>; rel="successor-version"'

    # The root routes take no part in versioning.
    for path in ("/health", "/health/live", "/health/ready"):
        r = server.get(path)
        assert "X-API-Version" not in r.headers and "Deprecation" not in r.headers, path


UNSUPPORTED = "Unsupported API version"

# (X-API-Version header, Accept header, the version selected or None for the one refused).
VERSION_ROWS = [
    ("1", None, "v1"),
    ("V1", None, "v1"),
    ("v1", None, "v1"),
    ('version="1"', None, "v1"),
    ("Version=1 ", None, "v1"),
    ('"v1"', None, "v1"),
    ("", None, "v1"),
    ("2", None, ("refused", "v2")),
    ("V2", None, ("refused", "v2")),
    ("version=2", None, ("refused", "v2")),
    ("1.0", None, ("refused", "v1.0")),
    ("beta", None, ("refused", "beta")),
    (None, "application/vnd.quorvelane.v1+json", "v1"),
    (None, "application/vnd.quorvelane.1+json", "v1"),
    (None, "APPLICATION/VND.QUORVELANE.V1+JSON", "v1"),
    (None, "application/vnd.quorvelane.2+json", ("refused", "v2")),
    (None, "application/vnd.quorvelane.v3+json; q=0.9", ("refused", "v3")),
    (None, "application/json; version=1", "v1"),
    (None, 'text/plain; q=0.5; version="1"', "v1"),
    (None, "application/json;version=2", ("refused", "v2")),
    (None, "application/json", "v1"),
    (None, "*/*", "v1"),
    (None, "text/html, , application/vnd.quorvelane.v2+json", ("refused", "v2")),
    (None, ", , application/json; version=1, application/vnd.quorvelane.v2+json", "v1"),
    (None, "application/vnd.quorvelane.beta+json", "v1"),
    ("1", "application/vnd.quorvelane.v2+json", "v1"),
    ("2", "application/vnd.quorvelane.v1+json", ("refused", "v2")),
    ("", "application/vnd.quorvelane.v2+json", ("refused", "v2")),
]


def test_version_negotiation_table(server):
    for xver, accept, want in VERSION_ROWS:
        headers = {}
        if xver is not None:
            headers["X-API-Version"] = xver
        if accept is not None:
            headers["Accept"] = accept
        row = (xver, accept)
        legacy = server.get("/api/public/auth/setup/check", headers=headers)
        current = server.get("/api/v1/public/auth/setup/check", headers=headers)
        # The fixed prefix never looks at the request's version.
        assert current.status_code == 200, row
        assert current.headers["X-API-Version"] == "v1", row
        assert "Deprecation" not in current.headers, row
        if isinstance(want, tuple):
            assert legacy.status_code == 400, row
            assert legacy.headers["Content-Type"] == "application/json; charset=utf-8", row
            assert legacy.text == json.dumps(
                {"error": UNSUPPORTED, "requested_version": want[1], "supported": ["v1"]},
                separators=(",", ":")), row
        else:
            assert legacy.status_code == 200, row
            assert legacy.json() == {"setupRequired": True}, row
            assert legacy.headers["X-API-Version"] == want, row
            assert legacy.headers["Deprecation"] == "true", row


def test_version_is_checked_before_the_host(server):
    wrong_host = {"Host": "127.0.0.1:9"}
    r = server.get("/api/public/auth/setup/check", headers={**wrong_host, "X-API-Version": "2"})
    assert r.status_code == 400
    assert r.json() == {"error": UNSUPPORTED, "requested_version": "v2", "supported": ["v1"]}
    r = server.get("/api/public/auth/setup/check", headers=wrong_host)
    assert (r.status_code, r.content) == (400, b"")
    r = server.get("/api/v1/public/auth/setup/check", headers={**wrong_host, "X-API-Version": "2"})
    assert (r.status_code, r.content) == (400, b"")
    r = server.get("/api/v1/public/openapi.yaml", headers=wrong_host)
    assert (r.status_code, r.content) == (400, b"")
    r = server.get("/health", headers=wrong_host)
    assert r.status_code == 200 and r.json()["status"] == "ok"


# ---- the login limiter and the client address ----------------------------------------------


def test_login_limiter_counts_the_proxied_client_not_the_forged_address(server):
    sign_in_admin(server, password=ADMIN_PASSWORD, headers={"X-Forwarded-For": "198.51.100.1"})
    creds = {"username": "root", "password": "wrong-password"}
    # A forged first address in front of the one the proxy appended buys no fresh budget.
    for i in range(5):
        r = server.post("/api/v1/public/auth/login", json=creds,
                        headers={"X-Forwarded-For": f"192.0.2.{i + 1}, 203.0.113.9"})
        assert r.status_code == 401, r.text
    r = server.post("/api/v1/public/auth/login", json=creds,
                    headers={"X-Forwarded-For": "192.0.2.99, 203.0.113.9"})
    assert r.status_code == 429
    assert r.text == '{"error":"Too many requests. Please try again later."}'
    assert "Retry-After" not in r.headers
    r = server.post("/api/v1/public/auth/setup", json=creds,
                    headers={"X-Real-IP": "203.0.113.9", "X-Forwarded-For": "203.0.113.9"})
    assert r.status_code == 429
    # Routes without a limiter stay open to that client.
    r = server.get("/api/v1/public/auth/setup/check", headers={"X-Forwarded-For": "203.0.113.9"})
    assert r.status_code == 200
    # Another client through the same proxy, and the bare X-Real-IP form, have budgets of their own.
    r = server.post("/api/v1/public/auth/login", json=creds,
                    headers={"X-Forwarded-For": "203.0.113.10"})
    assert r.status_code == 401
    r = server.post("/api/v1/public/auth/login", json=creds, headers={"X-Real-IP": "203.0.113.11"})
    assert r.status_code == 401


# ---- bad set-up and login bodies -----------------------------------------------------------

JSON_CT = {"Content-Type": "application/json"}

# (name, raw body).
BAD_BODIES = [
    ("empty", b""),
    ("blank", b"  \n"),
    ("truncated", b'{"username":"root","password":'),
    ("not JSON", b"username=root&password=12345678"),
    ("trailing garbage", b'{"username":"root","password":"12345678"} x'),
    ("array", b'["root","12345678"]'),
    ("string", b'"root"'),
    ("missing password", b'{"username":"root"}'),
    ("missing username", b'{"password":"12345678"}'),
    ("empty username", b'{"username":"","password":"12345678"}'),
    ("null password", b'{"username":"root","password":null}'),
    ("numeric username", b'{"username":5,"password":"12345678"}'),
    ("boolean password", b'{"username":"root","password":true}'),
    ("object password", b'{"username":"root","password":{"p":"12345678"}}'),
    ("invalid UTF-8", b'{"username":"r\xffot","password":"12345678"}'),
    ("nested too deeply", b"[" * 5000 + b"]" * 5000),
    ("oversized (100 KiB)",
     json.dumps({"username": "r" * (100 << 10), "password": "12345678"}).encode()),
    ("oversized (2 MiB)",
     json.dumps({"username": "r" * (2 << 20), "password": "12345678"}).encode()),
]


def assert_validation_error(r, what):
    assert r.status_code == 400, (what, r.status_code, r.text[:200])
    assert r.headers["Content-Type"] == "application/json; charset=utf-8", what
    body = r.json()
    assert list(body) == ["code", "message"], what
    assert body["code"] == "VALIDATION_ERROR", what
    assert body["message"], what


@pytest.mark.parametrize("route", ["setup", "login"])
def test_bad_credential_bodies_are_validation_errors(server, route):
    if route == "login":
        sign_in_admin(server, password=ADMIN_PASSWORD,
                      headers={"X-Forwarded-For": "198.51.100.1"})
    for i, (name, body) in enumerate(BAD_BODIES):
        # One client address per row keeps the login limiter out of the way.
        headers = {**JSON_CT, "X-Forwarded-For": f"198.51.100.{i + 10}"}
        r = server.post(f"/api/v1/public/auth/{route}", data=body, headers=headers)
        assert_validation_error(r, name)
    want_users = 0 if route == "setup" else 1
    assert db_query(server, "SELECT COUNT(*) FROM users") == [(want_users,)]
    assert db_query(server, "SELECT COUNT(*) FROM login_history") == [(0,)]
    # The server is unharmed and the well-formed request still works on a kept-alive session.
    with requests.Session() as s:
        r = s.post(server.url(f"/api/v1/public/auth/{route}"),
                   json={"username": "root", "password": ADMIN_PASSWORD},
                   headers={"X-Forwarded-For": "198.51.100.250"}, timeout=15)
        assert r.status_code == 200, r.text
        assert s.get(server.url("/health/live"), timeout=10).status_code == 200
