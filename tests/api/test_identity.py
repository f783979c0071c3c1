"""The identity layer against the real binary: forged and damaged session tokens, where the
request's token comes from (bearer header or session cookie), revocation, deleted and demoted
users, the client fingerprint and the client address behind a local proxy, revocations shared
through a real Redis (and Redis dying mid-run), the security headers, host validation, the
double-submit CSRF check, the Secure-flag rule of the cookies and the missing signing key."""
import base64
import datetime
import hashlib
import hmac
import http.client
import json
import math
import socket
import time
import uuid

import jwt
import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

import logparse
from conftest import TEST_JWT_SECRET, Redis, free_port
from qvhelpers import (ADMIN_USERNAME, USER_AGENT, db_execute, db_query, post_login, post_setup,
                       session_token, sign_in_admin)

V1 = "/api/v1"
# The helpers' User-Agent: the administrator's sessions and the tokens made here carry it.
UA = USER_AGENT
LOOPBACK = "127.0.0.1"

UNAUTHORIZED = (401, {"code": "UNAUTHORIZED", "message": "Unauthorized"})
BAD_CLAIMS = (401, {"code": "UNAUTHORIZED", "message": "Invalid token claims"})
REVOKED = (401, {"code": "SESSION_EXPIRED", "message": "Session revoked"})
HIJACKED = (401, {"code": "SESSION_HIJACKED", "message": "Session bound to a different client"})
NOT_ADMIN = (403, {"code": "FORBIDDEN", "message": "Admin access required"})
NO_KEY = (500, {"code": "INTERNAL_ERROR", "message": "Session signing key is not configured"})
CSRF_REFUSED = (403, {"error": "Invalid CSRF token"})

SECURITY_HEADERS = [
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Strict-Transport-Security", "max-age=31536000; includeSubDomains"),
    ("X-XSS-Protection", "1; mode=block"),
    ("Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
     "img-src 'self' data:; connect-src 'self' ws: wss:; frame-ancestors 'none'"),
    ("Referrer-Policy", "strict-origin-when-cross-origin"),
    ("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"),
]

# Key material for the algorithm-confusion rows, made once per run.
RSA_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
RSA_PUBLIC_PEM = RSA_KEY.public_key().public_bytes(
    serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
RSA_PRIVATE_PEM = RSA_KEY.private_bytes(
    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
    serialization.NoEncryption()).decode()
EC_KEY = ec.generate_private_key(ec.SECP256R1())


# ---- helpers ----

def set_cookie_header(r, name):
    for part in r.raw.headers.getlist("Set-Cookie"):
        if part.startswith(name + "="):
            return part
    return None


def cookie_attrs(r, name):
    return [a.strip() for a in set_cookie_header(r, name).split(";")]


def add_user(srv, username, role="user"):
    db_execute(srv, "INSERT INTO users (username, password_hash, role) VALUES (?, '', ?)",
               (username, role))
    return db_query(srv, "SELECT id FROM users WHERE username = ?", (username,))[0][0]


def call(srv, method, path, token=None, cookie=None, headers=None, ua=UA, timeout=10, **kw):
    """One request with a chosen User-Agent, bearer token and Cookie header."""
    h = {"User-Agent": ua}
    if token is not None:
        h["Authorization"] = "Bearer " + token
    if cookie is not None:
        h["Cookie"] = cookie
    h.update(headers or {})
    return requests.request(method, srv.url(path), headers=h, timeout=timeout, **kw)


def answer(r):
    try:
        body = r.json()
    except ValueError:
        body = r.text
    return r.status_code, body


def fingerprint(ip, ua=UA):
    return hashlib.sha256(f"{ip}|{ua}".encode()).hexdigest()


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def now():
    return int(time.time())


DROP = object()


def claims(user_id=1, ip=LOOPBACK, ua=UA, **over):
    """The claims of a token this server would issue for `user_id` at `ip` with `ua`; keyword
    arguments replace claims, DROP removes one."""
    t = now()
    c = {"user_id": user_id, "sub": str(user_id), "iss": "quorvelane", "iat": t, "exp": t + 900,
         "jti": str(uuid.uuid4()), "cfp": fingerprint(ip, ua)}
    if user_id is DROP:
        del c["user_id"], c["sub"]
    for k, v in over.items():
        if v is DROP:
            c.pop(k, None)
        else:
            c[k] = v
    return c


HASHES = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}


def hand_token(header, payload, key=TEST_JWT_SECRET, mac="HS256", signature=None):
    """A compact JWS made by hand: `header` and `payload` (dicts, or raw bytes), signed with
    HMAC `mac` under `key` unless `signature` (bytes) is given."""
    h = b64u(header if isinstance(header, bytes) else json.dumps(header).encode())
    p = b64u(payload if isinstance(payload, bytes) else json.dumps(payload).encode())
    if signature is None:
        key_bytes = key.encode() if isinstance(key, str) else key
        signature = hmac.new(key_bytes, f"{h}.{p}".encode(), HASHES[mac]).digest()
    return f"{h}.{p}.{b64u(signature)}"


def token(payload=None, key=TEST_JWT_SECRET, alg="HS256"):
    return jwt.encode(payload if payload is not None else claims(), key, algorithm=alg)


def jti_of(tok):
    return jwt.decode(tok, options={"verify_signature": False})["jti"]


def check_rows(rows, run):
    """Runs every row, collects the mismatches and fails once with all of them."""
    bad = []
    for row in rows:
        name, want = row[0], row[-1]
        got = run(*row[1:-1])
        if got != want:
            bad.append(f"{name}: got {got!r}, want {want!r}")
    assert not bad, "\n".join(bad)


def logged(srv, msg, pred=lambda rec: True, timeout=10.0):
    """The records with message `msg` that satisfy `pred`, waiting for the output reader to
    catch up; [] when none arrives in time."""
    deadline = time.time() + timeout
    while True:
        found = [rec for rec in logparse.find(srv.lines(), msg) if pred(rec)]
        if found or time.time() > deadline:
            return found
        time.sleep(0.05)


def raw_get(srv, path, headers=None, source=None, method="GET", body=None):
    """A request over http.client, optionally from a chosen loopback source address; returns
    (status, ordered header list, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def raw_http(srv, request_bytes):
    """Sends raw request bytes and returns the status code of the answer."""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
        s.sendall(request_bytes)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1])


# ---- forged and damaged tokens ----

def forged_rows():
    base_header = {"alg": "HS256", "typ": "JWT"}
    t = now()
    good_sig = hand_token(base_header, claims()).rsplit(".", 1)[1]
    pem_signed = hand_token(base_header, claims(), key=RSA_PUBLIC_PEM)
    rs_header_hmac_sig = hand_token({"alg": "RS256", "typ": "JWT"}, claims())
    none_with_sig = hand_token({"alg": "none", "typ": "JWT"}, claims()).rsplit(".", 1)[0] + \
        "." + good_sig
    return [
        ("control: HS256 under the session key", token(), (200, "ok")),
        ("HS384 under the session key is of the pinned family", token(alg="HS384"), (200, "ok")),
        ("HS512 under the session key is of the pinned family", token(alg="HS512"), (200, "ok")),
        ("HS256 under another key", token(key="another-secret-entirely"), UNAUTHORIZED),
        ("HS256 under the key plus one byte", token(key=TEST_JWT_SECRET + "x"), UNAUTHORIZED),
        ("HS512 under another key", token(key="another-secret-entirely", alg="HS512"),
         UNAUTHORIZED),
        ("alg none, empty signature",
         hand_token({"alg": "none", "typ": "JWT"}, claims(), signature=b""), UNAUTHORIZED),
        ("alg None, empty signature",
         hand_token({"alg": "None", "typ": "JWT"}, claims(), signature=b""), UNAUTHORIZED),
        ("alg none carrying a valid HS256 signature", none_with_sig, UNAUTHORIZED),
        ("alg missing, valid HS256 signature", hand_token({"typ": "JWT"}, claims()),
         UNAUTHORIZED),
        ("alg hs256 in lower case", hand_token({"alg": "hs256", "typ": "JWT"}, claims()),
         UNAUTHORIZED),
        ("alg as a number", hand_token({"alg": 256, "typ": "JWT"}, claims()), UNAUTHORIZED),
        # The header's typ is not checked: a well-signed token is accepted whatever it says.
        ("typ JWS", hand_token({"alg": "HS256", "typ": "JWS"}, claims()), (200, "ok")),
        ("typ at+jwt", hand_token({"alg": "HS256", "typ": "at+jwt"}, claims()), (200, "ok")),
        ("typ foo, HS384", hand_token({"alg": "HS384", "typ": "foo"}, claims(), mac="HS384"),
         (200, "ok")),
        ("typ foo under another key",
         hand_token({"alg": "HS256", "typ": "foo"}, claims(), key="another-secret-entirely"),
         UNAUTHORIZED),
        ("RS256 signed with an RSA private key", token(key=RSA_PRIVATE_PEM, alg="RS256"),
         UNAUTHORIZED),
        ("RS256 header over an HMAC signature under the session key", rs_header_hmac_sig,
         UNAUTHORIZED),
        ("HS256 keyed with an RSA public key PEM", pem_signed, UNAUTHORIZED),
        ("ES256 signed with an EC key", token(key=EC_KEY, alg="ES256"), UNAUTHORIZED),
        ("expired a minute ago", token(claims(exp=t - 60)), UNAUTHORIZED),
        ("exp equal to the current second", token(claims(exp=t)), UNAUTHORIZED),
        ("exp as text", token(claims(exp=str(t + 900))), UNAUTHORIZED),
        ("exp absent", token(claims(exp=DROP)), (200, "ok")),
        ("nbf an hour ahead", token(claims(nbf=t + 3600)), UNAUTHORIZED),
        ("nbf at the current second", token(claims(nbf=t)), (200, "ok")),
        ("nbf in the past", token(claims(nbf=t - 60)), (200, "ok")),
        ("user_id absent", token(claims(user_id=DROP)), BAD_CLAIMS),
        ("user_id as text", token(claims(user_id="1")), BAD_CLAIMS),
        ("user_id null", token(claims(user_id=None)), BAD_CLAIMS),
        ("user_id beyond the integer range", token(claims(user_id=1e300)), BAD_CLAIMS),
        ("user_id 1.9 is truncated to 1", token(claims(user_id=1.9)), (200, "ok")),
        ("user_id of no user", token(claims(user_id=999)), UNAUTHORIZED),
        ("user_id 0", token(claims(user_id=0)), UNAUTHORIZED),
        ("jti absent", token(claims(jti=DROP)), (200, "ok")),
        ("cfp absent", token(claims(cfp=DROP)), (200, "ok")),
        ("cfp of another client", token(claims(ip="203.0.113.9")), HIJACKED),
        ("cfp in upper case", token(claims(cfp=fingerprint(LOOPBACK).upper())), HIJACKED),
        ("claims are an array", hand_token(base_header, b"[1,2,3]"), UNAUTHORIZED),
        ("claims are not JSON", hand_token(base_header, b"{user_id: 1"), UNAUTHORIZED),
        ("header is not JSON", hand_token(b"{alg: HS256}", claims()), UNAUTHORIZED),
        ("header is an array", hand_token(b'["HS256"]', claims()), UNAUTHORIZED),
        ("one segment", "garbage", UNAUTHORIZED),
        ("two segments", ".".join(token().split(".")[:2]), UNAUTHORIZED),
        ("four segments", token() + ".extra", UNAUTHORIZED),
        ("three empty segments", "..", UNAUTHORIZED),
        ("signature is not base64url", token().rsplit(".", 1)[0] + ".!!!!", UNAUTHORIZED),
        ("signature cut short", token()[:-4], UNAUTHORIZED),
        ("payload altered after signing",
         token().split(".")[0] + "." + b64u(json.dumps(claims(user_id=2)).encode()) + "." +
         token().split(".")[2], UNAUTHORIZED),
    ]


def session_status(srv, tok, how):
    if how == "bearer":
        r = call(srv, "GET", f"{V1}/auth/session", token=tok)
    else:
        r = call(srv, "GET", f"{V1}/auth/session", cookie=f"quorvelane_session={tok}")
    if r.status_code == 200:
        assert r.json()["id"] == 1, r.text
        return 200, "ok"
    return answer(r)


@pytest.mark.usefixtures("admin_client")
def test_forged_and_damaged_tokens_in_bearer_and_cookie(server):
    rows = forged_rows()
    for how in ("bearer", "cookie"):
        check_rows([(f"{how}: {name}", tok, want) for name, tok, want in rows],
                   lambda tok, how=how: session_status(server, tok, how))


def test_rs256_token_refused_when_the_key_is_an_rsa_public_pem(make_server):
    # libjwt would verify an RS256 token against a PEM key: the header's algorithm is pinned.
    srv = make_server({"JWT_SECRET": RSA_PUBLIC_PEM})
    sign_in_admin(srv)
    rows = [
        ("HS256 keyed with the configured PEM text is a token of this key",
         hand_token({"alg": "HS256", "typ": "JWT"}, claims(), key=RSA_PUBLIC_PEM), (200, "ok")),
        ("RS256 signed by the matching private key", token(key=RSA_PRIVATE_PEM, alg="RS256"),
         UNAUTHORIZED),
        ("RS384 signed by the matching private key", token(key=RSA_PRIVATE_PEM, alg="RS384"),
         UNAUTHORIZED),
        ("PS256 signed by the matching private key", token(key=RSA_PRIVATE_PEM, alg="PS256"),
         UNAUTHORIZED),
        ("HS256 under the suite's usual key", token(), UNAUTHORIZED),
    ]
    check_rows(rows, lambda tok: session_status(srv, tok, "bearer"))


def test_issued_token_carries_the_documented_claims(make_server):
    server = make_server({"TZ": "UTC"})
    tok = sign_in_admin(server).token
    header = json.loads(base64.urlsafe_b64decode(tok.split(".")[0] + "=="))
    assert header["alg"] == "HS256" and header["typ"] == "JWT"
    c = jwt.decode(tok, TEST_JWT_SECRET, algorithms=["HS256"])
    assert set(c) == {"user_id", "sub", "iss", "iat", "exp", "jti", "cfp"}
    assert (c["user_id"], c["sub"], c["iss"]) == (1, "1", "quorvelane")
    assert c["exp"] - c["iat"] == 900
    assert abs(c["iat"] - time.time()) < 120
    assert str(uuid.UUID(c["jti"])) == c["jti"] and uuid.UUID(c["jti"]).version == 4
    assert c["cfp"] == fingerprint(LOOPBACK, UA)
    rows = db_query(server, "SELECT jti, user_id, ip_address, user_agent, expires_at "
                            "FROM active_sessions")
    assert [row[:4] for row in rows] == [(c["jti"], 1, LOOPBACK, UA)]
    # RFC 3339 in local time, here UTC, 15 minutes after issue.
    expires = rows[0][4]
    assert expires.endswith("Z"), expires
    expires_at = datetime.datetime.fromisoformat(expires[:-1] + "+00:00").timestamp()
    assert abs(expires_at - (c["iat"] + 900)) < 2


# ---- where the request's token comes from ----

@pytest.mark.usefixtures("admin_client")
def test_bearer_and_cookie_resolution(server):
    second = add_user(server, "second")
    t1, t2 = token(claims(1)), token(claims(second))
    bad = token(key="wrong-key")
    expired = token(claims(1, exp=now() - 5))
    gone = token(claims(424242))

    def who(headers):
        # http.client sends the header values exactly as given, blanks included.
        h = {"User-Agent": UA, "Host": f"127.0.0.1:{server.port}", **headers}
        status, _, body = raw_get(server, f"{V1}/auth/session", headers=h)
        body = json.loads(body)
        return (200, body["id"]) if status == 200 else (status, body)

    c2 = f"quorvelane_session={t2}"
    rows = [
        ("valid bearer alone", {"Authorization": "Bearer " + t1}, (200, 1)),
        ("valid cookie alone", {"Cookie": c2}, (200, second)),
        ("bearer is tried before the cookie", {"Authorization": "Bearer " + t1, "Cookie": c2},
         (200, 1)),
        ("invalid bearer, valid cookie: the cookie decides",
         {"Authorization": "Bearer " + bad, "Cookie": c2}, (200, second)),
        ("expired bearer, valid cookie", {"Authorization": "Bearer " + expired, "Cookie": c2},
         (200, second)),
        ("valid bearer, damaged cookie",
         {"Authorization": "Bearer " + t1, "Cookie": "quorvelane_session=x.y.z"}, (200, 1)),
        ("empty bearer, valid cookie", {"Authorization": "Bearer ", "Cookie": c2},
         (200, second)),
        ("lower-case bearer is not a bearer token", {"Authorization": "bearer " + t1},
         UNAUTHORIZED),
        ("lower-case bearer with a valid cookie: the cookie decides",
         {"Authorization": "bearer " + t1, "Cookie": c2}, (200, second)),
        ("BEARER in capitals", {"Authorization": "BEARER " + t1}, UNAUTHORIZED),
        ("another scheme with a valid cookie", {"Authorization": "Basic " + t1, "Cookie": c2},
         (200, second)),
        ("blanks between scheme and token and after it are trimmed",
         {"Authorization": "Bearer    " + t1 + "   "}, (200, 1)),
        ("a tab after Bearer is not the prefix", {"Authorization": "Bearer\t" + t1},
         UNAUTHORIZED),
        ("bearer without a blank", {"Authorization": "Bearer" + t1}, UNAUTHORIZED),
        ("cookie value with blanks around it",
         {"Cookie": f"other=1; quorvelane_session= {t2} "}, (200, second)),
        ("empty cookie", {"Cookie": "quorvelane_session="}, UNAUTHORIZED),
        ("nothing at all", {}, UNAUTHORIZED),
        # A bearer token that validates by itself is the request's token even when its user is
        # gone; the cookie is not consulted then.
        ("well-signed bearer of a missing user hides a valid cookie",
         {"Authorization": "Bearer " + gone, "Cookie": c2}, UNAUTHORIZED),
    ]
    check_rows(rows, who)


# ---- revocation, deleted and demoted users ----

def test_logout_revokes_only_that_token_until_it_expires(make_server):
    srv = make_server({"REDIS_ADDR": f"127.0.0.1:{_closed_port()}"})
    tok = sign_in_admin(srv).token
    other = token(claims(1))
    assert call(srv, "GET", f"{V1}/auth/session", token=tok).status_code == 200

    r = call(srv, "POST", f"{V1}/auth/logout", token=tok)
    assert answer(r) == (200, {"message": "Logged out"})
    for path in (f"{V1}/auth/session", "/api/auth/session", f"{V1}/admin/system/metrics"):
        assert answer(call(srv, "GET", path, token=tok)) == REVOKED, path
    assert answer(call(srv, "GET", f"{V1}/auth/session",
                       cookie=f"quorvelane_session={tok}")) == REVOKED
    # Another token of the same user is untouched.
    assert call(srv, "GET", f"{V1}/auth/session", token=other).status_code == 200

    # A revoked token whose expiry has come is refused as expired, no longer as revoked. It
    # lives at least a second (the logout and the check below come first), at most two.
    short = token(claims(1, exp=math.ceil(time.time()) + 1))
    assert call(srv, "POST", f"{V1}/auth/logout", token=short).status_code == 200
    assert answer(call(srv, "GET", f"{V1}/auth/session", token=short)) == REVOKED
    exp = jwt.decode(short, options={"verify_signature": False})["exp"]
    while time.time() < exp + 0.2:
        time.sleep(0.1)
    assert answer(call(srv, "GET", f"{V1}/auth/session", token=short)) == UNAUTHORIZED


@pytest.mark.usefixtures("admin_client")
def test_deleted_and_demoted_users(server):
    second = add_user(server, "second", role="admin")
    admin_tok, second_tok = token(claims(1)), token(claims(second))
    metrics = f"{V1}/admin/system/metrics"
    assert call(server, "GET", metrics, token=admin_tok, timeout=30).status_code == 200

    db_execute(server, "UPDATE users SET role = 'user' WHERE id = 1")
    assert answer(call(server, "GET", metrics, token=admin_tok, timeout=30)) == NOT_ADMIN
    assert answer(call(server, "GET", f"{V1}/admin/services", token=admin_tok)) == NOT_ADMIN
    r = call(server, "GET", f"{V1}/auth/session", token=admin_tok)
    assert r.status_code == 200 and r.json()["role"] == "user"
    for role in ("Admin", "admin ", ""):
        db_execute(server, "UPDATE users SET role = ? WHERE id = 1", (role,))
        assert answer(call(server, "GET", metrics, token=admin_tok, timeout=30)) == NOT_ADMIN, role
    db_execute(server, "UPDATE users SET role = 'admin' WHERE id = 1")
    assert call(server, "GET", metrics, token=admin_tok, timeout=30).status_code == 200

    db_execute(server, "DELETE FROM users WHERE id = ?", (second,))
    for path in (f"{V1}/auth/session", metrics, f"{V1}/auth/services"):
        assert answer(call(server, "GET", path, token=second_tok, timeout=30)) == UNAUTHORIZED, path


# ---- the client fingerprint ----

def test_fingerprint_binds_the_token_to_agent_and_address(server):
    tok = sign_in_admin(server, headers={"X-Forwarded-For": "203.0.113.7"}).token
    session = f"{V1}/auth/session"

    def status(headers):
        r = call(server, "GET", session, token=tok, headers=headers)
        return (200, "ok") if r.status_code == 200 else answer(r)

    rows = [
        ("same agent through the same proxy", {"X-Forwarded-For": "203.0.113.7"}, (200, "ok")),
        ("forged first address, real one appended by the proxy",
         {"X-Forwarded-For": "198.51.100.66, 203.0.113.7"}, (200, "ok")),
        ("same address in X-Real-IP", {"X-Real-IP": "203.0.113.7"}, (200, "ok")),
        ("another client address", {"X-Forwarded-For": "203.0.113.8"}, HIJACKED),
        ("no forwarding header: the loopback peer", {}, HIJACKED),
        ("the real address first, another appended last",
         {"X-Forwarded-For": "203.0.113.7, 198.51.100.66"}, HIJACKED),
        ("another User-Agent", {"X-Forwarded-For": "203.0.113.7", "User-Agent": UA + "x"},
         HIJACKED),
        ("no User-Agent at all", {"X-Forwarded-For": "203.0.113.7", "User-Agent": None},
         HIJACKED),
    ]
    check_rows(rows, status)

    warnings = logged(server, "session fingerprint mismatch")
    assert warnings, server.log()
    w = warnings[0]
    assert (w["level"], w["user_id"], w["ip"]) == ("WARN", "1", "203.0.113.8")
    assert w["expected"] == fingerprint("203.0.113.7")[:8]
    assert w["got"] == fingerprint("203.0.113.8")[:8]

    # A claim shorter than eight characters is logged whole.
    short = token(claims(cfp="abc"))
    assert answer(call(server, "GET", session, token=short)) == HIJACKED
    assert logged(server, "session fingerprint mismatch", lambda w: w.get("expected") == "abc")


@pytest.mark.usefixtures("admin_client")
def test_client_address_behind_the_local_proxy(server):
    """The client address, seen through the fingerprint: a token bound to `want` passes exactly
    when the request resolves to that address."""
    session = f"{V1}/auth/session"

    def resolves_to(headers, source, want):
        h = {"User-Agent": UA, "Host": f"127.0.0.1:{server.port}",
             "Authorization": "Bearer " + token(claims(ip=want))}
        h.update(headers)
        status, _, body = raw_get(server, session, headers=h, source=source)
        return status if status == 200 else (status, json.loads(body)["code"])

    rows = [
        ("no headers: the peer", {}, None, LOOPBACK, 200),
        ("another loopback peer is its own address", {}, "127.0.0.5", "127.0.0.5", 200),
        ("another loopback peer is not 127.0.0.1", {}, "127.0.0.5", LOOPBACK,
         (401, "SESSION_HIJACKED")),
        ("X-Forwarded-For from a loopback peer", {"X-Forwarded-For": "203.0.113.5"}, None,
         "203.0.113.5", 200),
        ("X-Forwarded-For trusted from any loopback peer", {"X-Forwarded-For": "203.0.113.5"},
         "127.0.0.5", "203.0.113.5", 200),
        ("the peer is not used while a header yields an address",
         {"X-Forwarded-For": "203.0.113.5"}, None, LOOPBACK, (401, "SESSION_HIJACKED")),
        ("right-most non-loopback wins", {"X-Forwarded-For": "198.51.100.1, 203.0.113.5"}, None,
         "203.0.113.5", 200),
        ("loopback proxies on the right are skipped",
         {"X-Forwarded-For": "203.0.113.5, 127.0.0.1, ::1"}, None, "203.0.113.5", 200),
        ("mapped loopback is loopback", {"X-Forwarded-For": "203.0.113.5, ::ffff:127.0.0.1"},
         None, "203.0.113.5", 200),
        ("all loopback: the left-most", {"X-Forwarded-For": "127.0.0.2, 127.0.0.3"}, None,
         "127.0.0.2", 200),
        ("items are trimmed", {"X-Forwarded-For": "  203.0.113.5  "}, None, "203.0.113.5", 200),
        ("IPv6 client", {"X-Forwarded-For": "::1, 2001:db8::7"}, None, "2001:db8::7", 200),
        ("a malformed item makes the header absent", {"X-Forwarded-For": "not-an-ip"}, None,
         LOOPBACK, 200),
        ("a malformed right-most item makes the header absent",
         {"X-Forwarded-For": "203.0.113.5, junk"}, None, LOOPBACK, 200),
        ("an address with a port is malformed", {"X-Forwarded-For": "203.0.113.5:4444"}, None,
         LOOPBACK, 200),
        ("items left of the chosen one are not read", {"X-Forwarded-For": "junk, 203.0.113.5"},
         None, "203.0.113.5", 200),
        ("empty X-Forwarded-For", {"X-Forwarded-For": ""}, None, LOOPBACK, 200),
        ("X-Real-IP when there is no X-Forwarded-For", {"X-Real-IP": "203.0.113.9"}, None,
         "203.0.113.9", 200),
        ("X-Real-IP when X-Forwarded-For is malformed",
         {"X-Forwarded-For": "bogus", "X-Real-IP": "203.0.113.9"}, None, "203.0.113.9", 200),
        ("X-Forwarded-For before X-Real-IP",
         {"X-Forwarded-For": "203.0.113.5", "X-Real-IP": "203.0.113.9"}, None, "203.0.113.5",
         200),
        ("loopback-only X-Real-IP", {"X-Real-IP": "127.0.0.9"}, None, "127.0.0.9", 200),
        ("malformed X-Real-IP", {"X-Real-IP": "203.0.113.900"}, None, LOOPBACK, 200),
    ]
    check_rows(rows, resolves_to)


# ---- revocations shared through Redis ----

def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _second_server(make_server, workdir, env):
    d = workdir / "second"
    d.mkdir(exist_ok=True)
    return make_server({**env, "DB_PATH": str(d / "quorvelane.sqlite")}, cwd=d)


def test_revocation_is_seen_by_a_second_instance_sharing_redis(make_server, workdir,
                                                               redis_server):
    env = {"REDIS_ADDR": redis_server.addr}
    one = make_server(env)
    two = _second_server(make_server, workdir, env)
    admins = []
    for srv in (one, two):
        assert srv.wait_for_log("Redis connected successfully."), srv.log()
        admins.append(sign_in_admin(srv))  # user 1 on both databases

    tok = admins[0].fresh_session()
    assert call(two, "GET", f"{V1}/auth/session", token=tok).status_code == 200

    assert call(one, "POST", f"{V1}/auth/logout", token=tok).status_code == 200
    jti = jti_of(tok)
    assert redis_server.cli("GET", f"blacklist:{jti}").strip() == "true"
    ttl = int(redis_server.cli("TTL", f"blacklist:{jti}").strip())
    assert 0 < ttl <= 900
    assert answer(call(two, "GET", f"{V1}/auth/session", token=tok)) == REVOKED
    assert answer(call(one, "GET", f"{V1}/auth/session", token=tok)) == REVOKED

    # A revocation written straight into Redis counts too.
    other = token(claims(1))
    assert call(two, "GET", f"{V1}/auth/session", token=other).status_code == 200
    redis_server.cli("SET", f"blacklist:{jti_of(other)}", "true", "EX", "60")
    assert answer(call(two, "GET", f"{V1}/auth/session", token=other)) == REVOKED


def test_redis_killed_mid_run(make_server, workdir, redis_server):
    env = {"REDIS_ADDR": redis_server.addr}
    one = make_server(env)
    two = _second_server(make_server, workdir, env)
    for srv in (one, two):
        assert srv.wait_for_log("Redis connected successfully."), srv.log()
        sign_in_admin(srv)

    before = token(claims(1))
    assert call(one, "POST", f"{V1}/auth/logout", token=before).status_code == 200
    assert answer(call(two, "GET", f"{V1}/auth/session", token=before)) == REVOKED

    redis_server.stop()
    session = f"{V1}/auth/session"
    # The instance that revoked answers from memory; the other one only knew it through Redis,
    # and a failing Redis counts as "not revoked".
    assert answer(call(one, "GET", session, token=before, timeout=30)) == REVOKED
    assert call(two, "GET", session, token=before, timeout=30).status_code == 200

    after = token(claims(1))
    assert call(one, "GET", session, token=after, timeout=30).status_code == 200
    r = call(one, "POST", f"{V1}/auth/logout", token=after, timeout=30)
    assert answer(r) == (200, {"message": "Logged out"})
    assert answer(call(one, "GET", session, token=after, timeout=30)) == REVOKED
    for _ in range(5):
        assert answer(call(one, "GET", session, token=before, timeout=30)) == REVOKED
        assert call(one, "GET", session, token=token(claims(1)), timeout=30).status_code == 200
    assert one.get("/health/live", timeout=30).status_code == 200
    assert one.proc.poll() is None and two.proc.poll() is None


def test_redis_password(make_server, workdir):
    redis = Redis(free_port(), password="redis-pass-1").start()
    try:
        rows = [("wrong password", "wrong-pass-9", "Redis unavailable, falling back to in-memory "
                 "JWT blacklist", ""),
                ("right password", "redis-pass-1", "Redis connected successfully.", "true")]
        for i, (name, password, line, stored) in enumerate(rows):
            d = workdir / f"r{i}"
            d.mkdir()
            srv = make_server({"REDIS_ADDR": redis.addr, "REDIS_PASSWORD": password,
                               "DB_PATH": str(d / "q.sqlite")}, cwd=d)
            assert srv.wait_for_log(line), (name, srv.log())
            assert password not in srv.log(), name
            sign_in_admin(srv)
            tok = token(claims(1))
            assert call(srv, "POST", f"{V1}/auth/logout", token=tok).status_code == 200, name
            assert answer(call(srv, "GET", f"{V1}/auth/session", token=tok)) == REVOKED, name
            got = redis.cli("GET", f"blacklist:{jti_of(tok)}").strip()
            assert got == stored, (name, got)
    finally:
        redis.stop()


# ---- security headers and the request id ----

def _assert_security_headers(headers, what):
    names = [k.lower() for k, _ in headers]
    got = {k.lower(): v for k, v in headers}
    for name, value in SECURITY_HEADERS:
        assert got.get(name.lower()) == value, (what, name, got.get(name.lower()))
    order = [names.index(n.lower()) for n, _ in SECURITY_HEADERS]
    assert order == sorted(order), (what, names)


def test_security_headers_on_every_kind_of_answer(make_server):
    srv = make_server({"JWT_SECRET": None})
    host = {"Host": f"127.0.0.1:{srv.port}", "User-Agent": UA}
    rows = [
        ("200 health", "GET", "/health", {}, 200),
        ("200 csrf token", "GET", f"{V1}/public/csrf-token", {}, 200),
        ("404 unknown root path", "GET", "/no/such/path", {}, 404),
        ("404 unknown API path", "GET", f"{V1}/no/such/path", {}, 404),
        ("401 no session", "GET", f"{V1}/auth/session", {}, 401),
        ("400 host refused", "GET", f"{V1}/public/csrf-token", {"Host": "evil.example"}, 400),
        ("500 signing key missing", "GET", f"{V1}/auth/session",
         {"Authorization": "Bearer " + token()}, 500),
    ]
    for name, method, path, extra, want in rows:
        status, headers, body = raw_get(srv, path, headers={**host, **extra}, method=method)
        assert status == want, (name, status, body)
        _assert_security_headers(headers, name)
        if want == 500:
            assert json.loads(body) == NO_KEY[1]
    assert srv.proc.poll() is None


def test_request_id(server):
    r = server.get("/health", headers={"X-Request-ID": "trace-abc 123"})
    assert r.headers["X-Request-ID"] == "trace-abc 123"
    r = server.get(f"{V1}/public/csrf-token", headers={"X-Request-ID": ""})
    assert r.headers["X-Request-ID"].isdigit()
    first = int(server.get("/health").headers["X-Request-ID"])
    second = int(server.get("/health").headers["X-Request-ID"])
    # Unix time in nanoseconds: after 2020 and moving forward.
    assert first > 1_577_836_800 * 10**9 and second >= first


# ---- a missing signing key ----

def key_errors(srv, timeout=10.0):
    deadline = time.time() + timeout
    while True:
        found = [rec for rec in logparse.records(srv.lines())
                 if rec.get("level") == "ERROR" and "JWT_SECRET" in rec.get("msg", "")]
        if found or time.time() > deadline:
            return found
        time.sleep(0.05)


def test_missing_signing_key_answers_500_and_keeps_serving(make_server):
    srv = make_server({"JWT_SECRET": None})
    assert srv.get("/health").status_code == 200
    # Requests without a token never reach the key.
    assert answer(call(srv, "GET", f"{V1}/auth/session")) == UNAUTHORIZED
    assert not key_errors(srv, timeout=0)
    r = post_setup(srv)
    assert answer(r) == (500, {"code": "INTERNAL_ERROR", "message": "Failed to create session"})
    assert session_token(r) is None
    assert answer(call(srv, "GET", f"{V1}/auth/session", token=token())) == NO_KEY
    assert answer(call(srv, "GET", f"{V1}/admin/services",
                       cookie=f"quorvelane_session={token()}")) == NO_KEY
    assert answer(post_login(srv, ADMIN_USERNAME, "wrong-password")) == (
        401, {"code": "UNAUTHORIZED", "message": "Invalid username or password"})
    assert key_errors(srv), srv.log()
    assert srv.get("/health").status_code == 200
    assert srv.proc.poll() is None


def test_signing_key_from_the_dotenv_file(make_server, workdir):
    (workdir / ".env").write_text("JWT_SECRET=dotenv-only-secret-value\n")
    srv = make_server({"JWT_SECRET": None})
    tok = sign_in_admin(srv).token
    assert jwt.decode(tok, "dotenv-only-secret-value", algorithms=["HS256"])["user_id"] == 1
    assert call(srv, "GET", f"{V1}/auth/session", token=tok).status_code == 200
    assert answer(call(srv, "GET", f"{V1}/auth/session", token=token())) == UNAUTHORIZED


# ---- host validation ----

def test_host_validation_matrix(make_server, workdir):
    def host_status(srv, path, host):
        return raw_get(srv, path, headers={"Host": host})[0]

    configs = [
        ("unset", None, [
            ("127.0.0.1:8080", 200), ("localhost:8080", 200), ("api.quorvelane.io", 200),
            ("127.0.0.1:9090", 400), ("LOCALHOST:8080", 400), ("localhost", 400),
            ("api.quorvelane.io:443", 400), ("<self>", 400), ("evil.example", 400)]),
        ("empty", "", [("127.0.0.1:8080", 200), ("api.quorvelane.io", 200), ("<self>", 400)]),
        ("a list", " panel.example:8443 ,<self>", [
            ("panel.example:8443", 200), ("<self>", 200), ("127.0.0.1:8080", 400),
            ("localhost:8080", 400), ("api.quorvelane.io", 400), ("panel.example", 400),
            ("Panel.example:8443", 400)]),
        ("only commas and blanks", " , ,", [
            ("127.0.0.1:8080", 400), ("<self>", 400), ("api.quorvelane.io", 400)]),
    ]
    bad = []
    for i, (name, value, rows) in enumerate(configs):
        d = workdir / f"h{i}"
        d.mkdir()
        port = free_port()
        self_host = f"127.0.0.1:{port}"
        env = {"ALLOWED_HOSTS": value.replace("<self>", self_host) if value else value,
               "DB_PATH": str(d / "q.sqlite")}
        srv = make_server(env, port=port, cwd=d)
        for host, want in rows:
            host = host.replace("<self>", self_host)
            for path in (f"{V1}/public/csrf-token", "/api/public/csrf-token"):
                status, _, body = raw_get(srv, path, headers={"Host": host})
                if status != want or (want == 400 and body != b""):
                    bad.append(f"{name}: Host {host!r} on {path}: {status} {body!r}, want {want}")
            # The health routes at the root are outside both prefixes.
            if host_status(srv, "/health", host) != 200:
                bad.append(f"{name}: /health refused Host {host!r}")
        srv.stop()
    assert not bad, "\n".join(bad)


def test_empty_host_header_matches_the_empty_entry(make_server):
    srv = make_server({"ALLOWED_HOSTS": ","})
    req = (f"GET {V1}/public/csrf-token HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n").encode()
    assert raw_http(srv, req) == 200
    req = (f"GET {V1}/public/csrf-token HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode()
    assert raw_http(srv, req) == 400


# ---- the double-submit CSRF check ----

@pytest.mark.usefixtures("admin_client")
def test_csrf_matrix(server):
    csrf = server.get(f"{V1}/public/csrf-token").json()["csrf_token"]
    other_csrf = server.get(f"{V1}/public/csrf-token").json()["csrf_token"]
    assert csrf != other_csrf
    tok = token(claims(1))
    session = f"quorvelane_session={tok}"
    with_csrf = f"{session}; csrf_token={csrf}"
    profile = {"email": "root@example.com"}
    ok_profile = (200, {"message": "Profile updated successfully"})

    def send(method, path, headers, body):
        h = {"User-Agent": UA, **headers}
        r = requests.request(method, server.url(path), headers=h, json=body, timeout=30)
        return answer(r)

    P, L = f"{V1}/auth/profile", f"{V1}/auth/session"
    C = f"{V1}/admin/services/apache2/control"
    bad_body = (400, {"code": "BAD_REQUEST"})
    rows = [
        ("cookie session, no header", "PUT", P, {"Cookie": with_csrf}, profile, CSRF_REFUSED),
        ("cookie session, mismatched header", "PUT", P,
         {"Cookie": with_csrf, "X-CSRF-Token": other_csrf}, profile, CSRF_REFUSED),
        ("cookie session, header in upper case", "PUT", P,
         {"Cookie": with_csrf, "X-CSRF-Token": csrf.upper()}, profile, CSRF_REFUSED),
        ("cookie session, header with no csrf cookie", "PUT", P,
         {"Cookie": session, "X-CSRF-Token": csrf}, profile, CSRF_REFUSED),
        ("cookie session, empty header and empty cookie", "PUT", P,
         {"Cookie": f"{session}; csrf_token=", "X-CSRF-Token": ""}, profile, CSRF_REFUSED),
        ("cookie session, matching header", "PUT", P,
         {"Cookie": with_csrf, "X-CSRF-Token": csrf}, profile, ok_profile),
        ("cookie session, matching header under /api", "PUT", "/api/auth/profile",
         {"Cookie": with_csrf, "X-CSRF-Token": csrf}, profile, ok_profile),
        ("cookie session, GET needs no header", "GET", L, {"Cookie": session}, None, "200"),
        ("valid bearer, no header", "PUT", P, {"Authorization": "Bearer " + tok}, profile,
         ok_profile),
        ("invalid bearer, cookie session, no header", "PUT", P,
         {"Authorization": "Bearer " + token(key="wrong"), "Cookie": with_csrf}, profile,
         CSRF_REFUSED),
        ("invalid bearer, cookie session, matching header", "PUT", P,
         {"Authorization": "Bearer " + token(key="wrong"), "Cookie": with_csrf,
          "X-CSRF-Token": csrf}, profile, ok_profile),
        ("lower-case bearer, cookie session, no header", "PUT", P,
         {"Authorization": "bearer " + tok, "Cookie": with_csrf}, profile, CSRF_REFUSED),
        ("no session at all: the session check answers first", "PUT", P,
         {"Cookie": f"csrf_token={csrf}"}, profile, UNAUTHORIZED),
        ("admin POST with cookie session, no header", "POST", C, {"Cookie": with_csrf}, {},
         CSRF_REFUSED),
        ("admin POST with cookie session, matching header", "POST", C,
         {"Cookie": with_csrf, "X-CSRF-Token": csrf}, {}, bad_body),
        ("admin POST with bearer, no header", "POST", C, {"Authorization": "Bearer " + tok},
         {}, bad_body),
    ]

    def run(method, path, headers, body):
        status, got = send(method, path, headers, body)
        if status == 200 and method == "GET":
            return "200"
        if status == 400 and isinstance(got, dict):
            return status, {"code": got.get("code")}
        return status, got

    check_rows(rows, run)

    warn = logged(server, "CSRF validation failed")
    assert warn and (warn[0]["level"], warn[0]["method"], warn[0]["path"], warn[0]["ip"]) == \
        ("WARN", "PUT", P, LOOPBACK)

    # The client address in the warning is the forwarded one.
    fwd_tok = token(claims(1, ip="203.0.113.77"))
    r = call(server, "POST", f"{V1}/auth/logout", cookie=f"quorvelane_session={fwd_tok}",
             headers={"X-Forwarded-For": "203.0.113.77"})
    assert answer(r) == CSRF_REFUSED
    assert logged(server, "CSRF validation failed",
                  lambda w: w["ip"] == "203.0.113.77" and w["path"] == f"{V1}/auth/logout")
    # The refused logout revoked nothing.
    assert call(server, "GET", f"{V1}/auth/session", token=fwd_tok,
                headers={"X-Forwarded-For": "203.0.113.77"}).status_code == 200


def test_csrf_switch(make_server, workdir):
    rows = [("true", 200), ("TRUE", 200), ("True", 200), ("true ", 403), ("1", 403),
            ("yes", 403), ("", 403)]
    bad = []
    for i, (value, want) in enumerate(rows):
        d = workdir / f"c{i}"
        d.mkdir()
        srv = make_server({"CSRF_DISABLED": value, "DB_PATH": str(d / "q.sqlite")}, cwd=d)
        sign_in_admin(srv)
        r = call(srv, "PUT", f"{V1}/auth/profile", cookie=f"quorvelane_session={token()}",
                 json={"email": "a@example.com"})
        if r.status_code != want:
            bad.append(f"CSRF_DISABLED={value!r}: {r.status_code} {r.text}, want {want}")
        srv.stop()
    assert not bad, "\n".join(bad)


def test_csrf_token_issue(server):
    seen = set()
    for prefix in (V1, "/api"):
        r = server.get(f"{prefix}/public/csrf-token")
        assert r.status_code == 200
        value = r.json()["csrf_token"]
        assert list(r.json()) == ["csrf_token"]
        assert len(value) == 64 and all(ch in "0123456789abcdef" for ch in value)
        attrs = cookie_attrs(r, "csrf_token")
        assert attrs[0] == f"csrf_token={value}"
        assert "Path=/" in attrs and "Max-Age=3600" in attrs and "SameSite=Strict" in attrs
        assert "Secure" in attrs
        assert not any(a.lower() == "httponly" or a.lower().startswith(("domain", "expires"))
                       for a in attrs)
        seen.add(value)
    assert len(seen) == 2


def test_secure_flag_of_the_cookies(make_server, workdir):
    rows = [(None, True), ("false", False), ("FALSE", False), ("False", False), ("no", True),
            ("0", True), ("false ", True), ("true", True)]
    bad = []
    for i, (value, want_secure) in enumerate(rows):
        d = workdir / f"s{i}"
        d.mkdir()
        srv = make_server({"COOKIE_SECURE": value, "DB_PATH": str(d / "q.sqlite")}, cwd=d)
        r = sign_in_admin(srv).response
        attrs = cookie_attrs(r, "quorvelane_session")
        csrf_attrs = cookie_attrs(srv.get(f"{V1}/public/csrf-token"), "csrf_token")
        logout = call(srv, "POST", f"{V1}/auth/logout", token=session_token(r))
        clear_attrs = cookie_attrs(logout, "quorvelane_session")
        for what, got in (("session", attrs), ("csrf", csrf_attrs), ("clear", clear_attrs)):
            if ("Secure" in got) != want_secure:
                bad.append(f"COOKIE_SECURE={value!r}: {what} cookie {got}")
        if not {"Path=/", "Max-Age=900", "HttpOnly", "SameSite=Lax"} <= set(attrs):
            bad.append(f"session cookie attributes {attrs}")
        if any(a.lower().startswith(("domain", "expires")) for a in attrs):
            bad.append(f"session cookie attributes {attrs}")
        if clear_attrs[0] != "quorvelane_session=" or "Max-Age=0" not in clear_attrs:
            bad.append(f"clearing cookie {clear_attrs}")
        srv.stop()
    assert not bad, "\n".join(bad)


# ---- the audit trail carries the caller's identity ----

def test_audit_entry_records_caller_and_client_address(make_server, fake_bin):
    calls = fake_bin("sudo", "exit 0")
    srv = make_server(fake_bin=fake_bin.dir)
    sign_in_admin(srv)
    fwd = {"X-Forwarded-For": "198.51.100.3, 203.0.113.44"}
    tok = token(claims(1, ip="203.0.113.44", ua="audit-agent/2"))
    csrf = srv.get(f"{V1}/public/csrf-token").json()["csrf_token"]
    r = call(srv, "POST", f"{V1}/admin/services/apache2/control", ua="audit-agent/2",
             cookie=f"quorvelane_session={tok}; csrf_token={csrf}",
             headers={**fwd, "X-CSRF-Token": csrf}, json={"action": "restart"}, timeout=30)
    assert r.status_code == 200, r.text
    assert json.loads(calls.read_text().splitlines()[0]) == ["systemctl", "restart", "--",
                                                             "apache2"]
    rows = db_query(srv, "SELECT user_id, username, action, target_type, target_id, detail, "
                         "ip_address, user_agent FROM admin_audit_log")
    assert rows == [(1, "root", "service_restart", "service", "apache2", "", "203.0.113.44",
                     "audit-agent/2")]
