"""Every route of the API, hostile: the list comes from the server's own API document, so a route
added later is covered without a test of its own. For each route under both prefixes: hostile
path parameters (traversal, NUL, SQL, huge numbers), malformed and mistyped JSON bodies, SQL
metacharacters in every string field and query parameter, an oversized body, forged and expired
session tokens, and a signed-in user without the administrator role on the admin routes.

What must hold: every request gets an answer; a server error is an error envelope, never a bare
500 from a handler that threw; no handler fails with an exception; afterwards the server still
answers, the database passes its integrity check and no row of the users table was lost."""
import json
import time
import urllib.parse

import jwt
import pytest
import requests
import yaml

from conftest import TEST_JWT_SECRET, free_port
from qvhelpers import (ADMIN_USERNAME, USER_AGENT, bearer, db_execute, db_query, post_login,
                       session_token, sign_in_admin)

METHODS = ("get", "post", "put", "patch", "delete")
PREFIXES = ("/api/v1", "/api")
GROUPS = ("public", "auth", "admin")

# Values put in every path parameter, already in their percent-encoded form.
HOSTILE_PARAMS = [
    "..%2F..%2Fetc%2Fpasswd",
    "a%00b",
    "1%27%20OR%20%271%27%3D%271",
    "-1",
    "99999999999999999999999",
    "%22%3E%3Cscript%3E",
]
SQL = "'; DROP TABLE users; --"
TRAVERSAL = "../../etc/passwd\u0000"
HOSTILE_QUERY = urllib.parse.urlencode({
    "q": SQL, "id": "1 OR 1=1", "limit": "-1", "offset": "abc", "days": "1e999",
    "status": TRAVERSAL, "page": "99999999999999999999", "source": SQL, "level": SQL,
})
RAW_BODIES = [b"{", b"[]", b'"text"', b"null", b"123", b'{"a":', b"\xff\xfe{}", b'{"a":1}' * 3]
OVERSIZED = b'{"a":"' + b"x" * (2 * 1024 * 1024) + b'"}'
# Outside services the routes may call: all pointed at closed local ports, so nothing leaves the
# machine and every such call fails at once.
OUTSIDE_URL_SETTINGS = ("QV_GEMINI_API_URL", "QUORVELANE_GITHUB_API_BASE_URL",
                        "QV_UPDATER_API_BASE_URL", "QV_TRANSMISSION_RPC_URL",
                        "QV_GOOGLE_TOKEN_URL", "QV_GOOGLE_USERINFO_URL", "QV_TELEGRAM_API_URL")


def load_routes(srv):
    """(method, path, operation) of every route in the API document, paths with their prefix
    or at the root, in the document's order."""
    r = srv.get("/api/v1/public/openapi.yaml")
    assert r.status_code == 200, r.text
    doc = yaml.safe_load(r.text)
    out = []
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method in METHODS:
                out.append((method.upper(), path, op))
    return doc, out


def body_fields(doc, op):
    """The request body's declared properties: name -> declared type (None when unknown)."""
    body = (op.get("requestBody") or {}).get("content", {}).get("application/json")
    if not body:
        return None
    schema = body.get("schema", {})
    seen = 0
    while "$ref" in schema and seen < 5:
        name = schema["$ref"].rsplit("/", 1)[1]
        schema = doc["components"]["schemas"].get(name, {})
        seen += 1
    return {k: v.get("type") for k, v in (schema.get("properties") or {}).items()}


WRONG_TYPE = {"string": 12345, "integer": "twelve", "number": "twelve", "boolean": "yes",
              "array": {"not": "a list"}, "object": ["not", "an", "object"], None: [[[]]]}


def hostile_bodies(fields):
    """JSON bodies for a route whose body has `fields` (None: the document names none)."""
    bodies = [b for b in RAW_BODIES]
    fields = fields or {}
    if fields:
        bodies.append(json.dumps({k: WRONG_TYPE.get(t, [[[]]]) for k, t in fields.items()}).encode())
        bodies.append(json.dumps({k: SQL if t in ("string", None) else 1
                                  for k, t in fields.items()}).encode())
        bodies.append(json.dumps({k: TRAVERSAL if t in ("string", None) else -1
                                  for k, t in fields.items()}).encode())
    else:
        bodies.append(json.dumps({"name": SQL, "id": SQL, "path": TRAVERSAL}).encode())
    return bodies


def concrete(path, value):
    """`path` with each {parameter} replaced by `value`."""
    parts = []
    for seg in path.split("/"):
        parts.append(value if seg.startswith("{") and seg.endswith("}") else seg)
    return "/".join(parts)


def prefixed(path):
    """The request paths of a document path: under both prefixes for the API groups, else
    at the root."""
    group = path.split("/")[1]
    return [p + path for p in PREFIXES] if group in GROUPS else [path]


def is_stream(op):
    content = (op.get("responses", {}).get("200") or {}).get("content") or {}
    return "text/event-stream" in content


class Client:
    """Requests on one server with a fixed User-Agent, never following redirects; those without
    a session each from a client address of their own (so no per-address budget of one route
    spills into another's)."""

    def __init__(self, srv):
        self.srv = srv
        self.n = 0
        self.answers = []

    def send(self, method, path, token=None, body=None, headers=None, stream=False):
        self.n += 1
        h = {"User-Agent": USER_AGENT}
        if token:
            h["Authorization"] = f"Bearer {token}"
        else:
            # A session is bound to the address it was issued to; the requests without one
            # come from an address of their own.
            h["X-Forwarded-For"] = f"10.{self.n // 65536 % 256}.{self.n // 256 % 256}.{self.n % 256}"
        if body is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        try:
            r = requests.request(method, self.srv.url(path), data=body, headers=h, timeout=30,
                                 allow_redirects=False, stream=stream)
        except requests.exceptions.ConnectionError as e:
            # A refused oversized body may close the connection before the client has written
            # it all; anything else is a failure.
            if body is not None and len(body) > 1024 * 1024:
                return None
            raise AssertionError(f"{method} {path}: no answer ({e})")
        if stream:
            r.close()
        self.answers.append((method, path, r.status_code, "" if stream else r.text[:300]))
        return r


def check_answer(method, path, r, stream=False):
    if r is None:
        return
    what = f"{method} {path} -> {r.status_code}"
    if r.status_code >= 500 and not stream:
        ctype = r.headers.get("Content-Type", "")
        assert r.content, what + ": a bare server error"
        if ctype.startswith("application/json"):
            body = r.json()
            assert isinstance(body, dict) and "message" in body or "error" in body, (what, r.text)


def forged_tokens(admin_id):
    now = int(time.time())
    claims = {"user_id": admin_id, "username": ADMIN_USERNAME, "role": "admin", "iat": now - 7200,
              "nbf": now - 7200, "exp": now - 3600, "jti": "forged-expired"}
    expired = jwt.encode(claims, TEST_JWT_SECRET, algorithm="HS256")
    unsigned = jwt.encode({**claims, "exp": now + 3600}, None, algorithm="none")
    other_key = jwt.encode({**claims, "exp": now + 3600}, "another-secret-of-32-bytes-length!",
                           algorithm="HS256")
    return {"expired": expired, "none": unsigned, "other-key": other_key, "garbage": "a.b.c"}


@pytest.fixture
def hostile_server(make_server):
    env = {name: f"http://127.0.0.1:{free_port()}" for name in OUTSIDE_URL_SETTINGS}
    # Test-only clocks of the subsystems that poll are left as they are; nothing here waits.
    return make_server(env_extra=env)


def test_every_route_under_both_prefixes_survives_hostile_input(hostile_server):
    srv = hostile_server
    admin = sign_in_admin(srv)
    doc, routes = load_routes(srv)
    assert len(routes) >= 40
    (admin_id,), = db_query(srv, "SELECT id FROM users WHERE username = ?", (ADMIN_USERNAME,))

    # A second account without the administrator role, sharing the administrator's password.
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT 'plain', password_hash, 'user' FROM users WHERE username = ?",
               (ADMIN_USERNAME,))
    login = post_login(srv, "plain", admin.password)
    assert login.status_code == 200, login.text
    user_token = session_token(login)

    client = Client(srv)
    token = admin.token
    users_before = db_query(srv, "SELECT COUNT(*) FROM users")[0][0]

    def fresh_admin_token():
        r = srv.get("/api/v1/auth/session", headers=bearer(token))
        if r.status_code == 200:
            return token
        # Only the logout routes end the session, once per prefix: the login budget holds.
        r = post_login(srv, ADMIN_USERNAME, admin.password)
        assert r.status_code == 200, r.text
        return session_token(r)

    forged = forged_tokens(admin_id)
    for method, path, op in routes:
        stream = is_stream(op)
        fields = body_fields(doc, op)
        group = path.split("/")[1]
        for full in prefixed(path):
            # Public routes are asked without a session, each request from its own address.
            token_here = None if group not in ("auth", "admin") else token
            has_params = "{" in full
            targets = [concrete(full, v) for v in HOSTILE_PARAMS] if has_params else [full]
            for target in targets:
                r = client.send(method, target, token=token_here, stream=stream)
                check_answer(method, target, r, stream)
            target = targets[0]
            if method == "GET" and not stream:
                r = client.send(method, f"{concrete(full, '1')}?{HOSTILE_QUERY}", token=token_here)
                check_answer(method, full + "?hostile", r)
            if method in ("POST", "PUT", "PATCH", "DELETE"):
                for body in hostile_bodies(fields):
                    r = client.send(method, concrete(full, "1"), token=token_here, body=body)
                    check_answer(method, full, r)
                r = client.send(method, concrete(full, "1"), token=token_here, body=OVERSIZED)
                check_answer(method, full + " (oversized)", r)
                # A route that reads a body must refuse one past its limit (a route that reads
                # none may ignore it).
                if r is not None and r.status_code < 300 and fields is not None:
                    pytest.fail(f"{method} {full} accepted a 2 MiB body of junk: {r.text[:200]}")
            if group in ("auth", "admin") and path != "/auth/ws":
                for name, bad in forged.items():
                    r = client.send(method, target, token=bad, stream=stream,
                                    headers={"X-Forwarded-For": "127.0.0.1"})
                    assert r.status_code == 401, (method, target, name, r.status_code)
            if group == "admin" and user_token:
                r = client.send(method, concrete(full, "1"), token=user_token, stream=stream)
                assert r.status_code in (401, 403), (method, full, r.status_code, r.text[:200])
            token = fresh_admin_token()

    # The server is whole: it answers, nothing threw, the file is sound, no account is gone.
    assert requests.get(srv.url("/health/live"), timeout=5).status_code == 200
    srv.sync_log()
    threw = [line for line in srv.lines() if "request handler failed" in line]
    assert threw == [], threw[:5]
    assert db_query(srv, "PRAGMA integrity_check") == [("ok",)]
    assert db_query(srv, "SELECT COUNT(*) FROM users")[0][0] >= users_before
