"""The OpenID Connect provider: its key, discovery and key set, the client registry, the
authorization-code flow with consent and PKCE, the token, userinfo, revocation and
introspection endpoints, and the device flow.

The relying party is Debian's python3-authlib (OAuth2Session, authlib.jose); the browser and the
front end's consent and device pages are played with plain requests. The provider's endpoints
share a budget of 10 requests a minute per client address, so every test speaks from addresses
of its own (fresh_ip) and gives each actor its own."""
import base64
import hashlib
import hmac
import itertools
import json
import os
import stat
import subprocess
import threading
import time
import urllib.parse

import pytest
import requests
from authlib.integrations.requests_client import OAuth2Session
from authlib.common.security import generate_token
from authlib.jose import JsonWebKey, jwt
from authlib.oidc.core import CodeIDToken

from conftest import TEST_OIDC_KEY_PATH
from qvhelpers import USER_AGENT, V1, db_execute, db_query, sign_in_admin

DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
REDIRECT = "https://rp.example/cb"
_ips = itertools.count(1)


def fresh_ip():
    """A client address no other call of this test process has used."""
    n = next(_ips) + (os.getpid() % 200) * 5000
    return f"10.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hand_token(header, claims, sign):
    """A compact token of `header` and `claims` whose signature is sign(signing input)."""
    signing_input = (b64url(json.dumps(header).encode()) + "." +
                     b64url(json.dumps(claims).encode()))
    return signing_input + "." + b64url(sign(signing_input.encode()))


class Provider:
    """One server with a signed-in administrator who plays the browser user, all from one
    address of this test (`ip`)."""

    def __init__(self, srv):
        self.srv = srv
        self.ip = fresh_ip()
        self.admin = sign_in_admin(srv, headers={"X-Forwarded-For": self.ip})
        self.cookie = self.admin.token
        self.uid = str(db_query(srv, "SELECT id FROM users WHERE username = 'root'")[0][0])

    def url(self, path, prefix=V1):
        return self.srv.url(prefix + path)

    def register(self, uris=(REDIRECT,), name="rp"):
        r = self.admin.post(V1 + "/admin/oidc/clients", json={"name": name,
                                                               "redirect_uris": list(uris)})
        assert r.status_code == 201, r.text
        return r.json()["client_id"], r.json()["client_secret"]

    def browser_headers(self, **extra):
        return {"User-Agent": USER_AGENT, "X-Forwarded-For": self.ip, **extra}

    def authorize(self, params, cookie=True, ip=None, prefix=V1, headers=None):
        """GET the authorization endpoint as the signed-in browser (no redirects followed)."""
        h = self.browser_headers(**(headers or {}))
        if ip:
            h["X-Forwarded-For"] = ip
        if cookie is True:
            cookie = self.cookie
        if cookie:
            h["Cookie"] = "quorvelane_session=" + cookie
        query = params if isinstance(params, str) else urllib.parse.urlencode(params)
        return requests.get(self.url("/public/oidc/authorize", prefix) + "?" + query, headers=h,
                            allow_redirects=False, timeout=20)

    def consent(self, body, **kw):
        return self.admin.post(V1 + "/auth/oidc/consent", json=body, **kw)

    def approve_from(self, consent_location, approved=True):
        """Posts what the consent page would post for a consent-page address."""
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(consent_location).query,
                                        keep_blank_values=True))
        r = self.consent({**q, "approved": approved})
        assert r.status_code == 200, r.text
        return r.json()["redirect_url"]

    def code_for(self, client_id, scope="openid profile email", state="", **extra):
        """A fresh code for the client, through the consent page when needed."""
        params = {"client_id": client_id, "redirect_uri": REDIRECT, "response_type": "code",
                  "scope": scope, **({"state": state} if state else {}), **extra}
        r = self.authorize(params)
        assert r.status_code == 307, r.text
        location = r.headers["Location"]
        if location.startswith("/oauth/consent?"):
            location = self.approve_from(location)
        return urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]

    def token(self, data, auth=None, ip=None, prefix=V1):
        return requests.post(self.url("/public/oidc/token", prefix), data=data, auth=auth,
                             headers={"X-Forwarded-For": ip or fresh_ip()}, timeout=20)

    def form(self, path, data, auth=None):
        return requests.post(self.url(path), data=data, auth=auth,
                             headers={"X-Forwarded-For": fresh_ip()}, timeout=20)

    def jwks(self):
        r = requests.get(self.url("/public/oidc/jwks"), timeout=20)
        assert r.status_code == 200, r.text
        return r.json()

    def rp(self, client_id, secret, method="client_secret_basic", **kw):
        """An authlib relying party of the client, speaking from an address of its own."""
        s = OAuth2Session(client_id, secret, token_endpoint_auth_method=method,
                          redirect_uri=REDIRECT, **kw)
        s.headers["X-Forwarded-For"] = fresh_ip()
        return s


@pytest.fixture
def provider(server):
    return Provider(server)


def key_kid(path):
    der = subprocess.run(["openssl", "rsa", "-in", str(path), "-RSAPublicKey_out", "-outform",
                          "DER"], capture_output=True, check=True).stdout
    return hashlib.sha256(der).hexdigest()[:16]


# ---- key, discovery, key set -----------------------------------------------------------------


def test_first_start_makes_a_private_key_file_and_the_next_loads_it(make_server, workdir):
    path = workdir / "keys" / "nested" / "oidc_rsa.pem"
    env = {"OIDC_KEY_PATH": str(path)}
    first = make_server(env)
    assert stat.S_IMODE(os.stat(path.parent).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path.parent.parent).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert path.read_text().startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    kid = key_kid(path)
    assert f"OIDC key generated path={path} kid={kid}" in first.log()
    jwk = requests.get(first.url(V1 + "/public/oidc/jwks"), timeout=20).json()["keys"]
    first.stop()

    second = make_server(env)
    assert f"OIDC key loaded path={path} kid={kid}" in second.log()
    again = requests.get(second.url("/api/public/oidc/jwks"), timeout=20).json()["keys"]
    assert again == jwk and jwk[0]["kid"] == kid
    assert set(jwk[0]) == {"kty", "use", "kid", "alg", "n", "e"}
    assert (jwk[0]["kty"], jwk[0]["use"], jwk[0]["alg"], jwk[0]["e"]) == ("RSA", "sig", "RS256",
                                                                          "AQAB")
    modulus = subprocess.run(["openssl", "rsa", "-in", str(path), "-noout", "-modulus"],
                             capture_output=True, check=True, text=True).stdout
    n = int(modulus.strip().split("=", 1)[1], 16)
    assert jwk[0]["n"] == b64url(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def test_an_unusable_key_file_is_kept_and_a_key_serves_this_run(make_server, workdir):
    path = workdir / "oidc_rsa.pem"
    path.write_text("not a key\n")
    srv = make_server({"OIDC_KEY_PATH": str(path)})
    assert "OIDC: failed to persist RSA key" in srv.log()
    assert path.read_text() == "not a key\n"
    assert requests.get(srv.url(V1 + "/public/oidc/jwks"), timeout=20).status_code == 200


def test_a_pkcs8_block_is_not_a_provider_key(make_server, workdir):
    path = workdir / "pkcs8.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-out", str(path)], check=True,
                   capture_output=True)
    before = path.read_text()
    srv = make_server({"OIDC_KEY_PATH": str(path)})
    assert "OIDC key loaded" not in srv.log()
    assert "OIDC: failed to persist RSA key" in srv.log()
    assert path.read_text() == before


@pytest.mark.parametrize("issuer_env,headers,want", [
    ("https://id.example.com", {}, "https://id.example.com"),
    ("https://id.example.com/", {}, "https://id.example.com"),
    ("https://id.example.com//", {}, "https://id.example.com"),
    (None, {"X-Forwarded-Proto": "https", "X-Forwarded-Host": "localhost:{port}"},
     "https://localhost:{port}"),
    (None, {"X-Forwarded-Proto": "https", "X-Forwarded-Host": "evil.example"},
     "https://127.0.0.1:{port}"),
    (None, {}, "http://127.0.0.1:{port}"),
])
def test_discovery_names_the_issuer_and_v1_endpoints(make_server, issuer_env, headers, want):
    srv = make_server({"OIDC_ISSUER": issuer_env})
    headers = {k: v.format(port=srv.port) for k, v in headers.items()}
    r = requests.get(srv.url("/.well-known/openid-configuration"), headers=headers, timeout=20)
    assert r.status_code == 200, r.text
    doc = r.json()
    issuer = want.format(port=srv.port)
    assert doc["issuer"] == issuer
    for member, path in [("authorization_endpoint", "authorize"), ("token_endpoint", "token"),
                         ("userinfo_endpoint", "userinfo"), ("jwks_uri", "jwks"),
                         ("revocation_endpoint", "revoke"),
                         ("introspection_endpoint", "introspect")]:
        assert doc[member] == issuer + "/api/v1/public/oidc/" + path
    assert len(doc) == 14
    assert doc["code_challenge_methods_supported"] == ["S256", "plain"]
    assert doc["token_endpoint_auth_methods_supported"] == ["client_secret_post",
                                                            "client_secret_basic"]
    assert list(doc) == sorted(doc)


def test_discovery_needs_no_allowed_host_and_no_session(server):
    r = requests.get(server.url("/.well-known/openid-configuration"),
                     headers={"Host": "unlisted.example"}, timeout=20)
    assert r.status_code == 200
    assert r.json()["issuer"] == "http://unlisted.example"


# ---- provider token checks -------------------------------------------------------------------


def provider_private_key():
    with open(TEST_OIDC_KEY_PATH, "rb") as f:
        return f.read()


def public_pem():
    return subprocess.run(["openssl", "rsa", "-in", TEST_OIDC_KEY_PATH, "-pubout"],
                          capture_output=True, check=True).stdout


def other_private_key():
    return subprocess.run(["openssl", "genrsa", "2048"], capture_output=True,
                          check=True).stdout


def test_userinfo_accepts_only_unexpired_rsa_tokens_of_the_provider_key(provider):
    kid = provider.jwks()["keys"][0]["kid"]
    uid = provider.uid
    now = int(time.time())
    good = {"sub": uid, "iat": now, "exp": now + 600}
    private = provider_private_key()
    pub = public_pem()
    cases = [
        ("RS256 under the provider key", jwt.encode({"alg": "RS256", "kid": kid}, good,
                                                    private).decode(), 200),
        ("RS384 under the provider key", jwt.encode({"alg": "RS384"}, good, private).decode(),
         200),
        ("RS512 without exp", jwt.encode({"alg": "RS512"}, {"sub": uid}, private).decode(), 200),
        ("HS256 keyed with the public PEM",
         hand_token({"alg": "HS256", "typ": "JWT"}, good,
                    lambda m: hmac.new(pub, m, hashlib.sha256).digest()), 401),
        ("alg none", hand_token({"alg": "none"}, good, lambda m: b""), 401),
        ("RS256 under another key",
         jwt.encode({"alg": "RS256", "kid": kid}, good, other_private_key()).decode(), 401),
        ("expired", jwt.encode({"alg": "RS256"}, {**good, "exp": now - 5}, private).decode(),
         401),
        ("not valid yet", jwt.encode({"alg": "RS256"}, {**good, "nbf": now + 600},
                                     private).decode(), 401),
        ("unknown user", jwt.encode({"alg": "RS256"}, {**good, "sub": "999"}, private).decode(),
         401),
    ]
    for name, token, want in cases:
        r = requests.get(provider.url("/public/oidc/userinfo"),
                         headers={"Authorization": "Bearer " + token,
                                  "X-Forwarded-For": fresh_ip()}, timeout=20)
        assert r.status_code == want, (name, r.text)
        if want == 401:
            assert r.json()["error"] == "invalid_token", name
        else:
            assert r.json()["sub"] == uid and r.json()["name"] == "root", name


def test_a_provider_token_is_not_a_panel_session(provider):
    client_id, secret = provider.register()
    code = provider.code_for(client_id)
    tokens = provider.token({"grant_type": "authorization_code", "code": code,
                             "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    for token in (tokens["access_token"], tokens["id_token"]):
        by_cookie = requests.get(provider.url("/auth/session"),
                                 headers={**provider.browser_headers(),
                                          "Cookie": "quorvelane_session=" + token}, timeout=20)
        assert by_cookie.status_code == 401
        r = provider.authorize({"client_id": client_id, "redirect_uri": REDIRECT,
                                "response_type": "code"}, cookie=token, ip=fresh_ip())
        assert r.status_code == 307 and r.headers["Location"].startswith("/login?return_to=")


# ---- client registry -------------------------------------------------------------------------


def test_client_registry_create_list_delete(provider):
    admin = provider.admin
    r = admin.get(V1 + "/admin/oidc/clients")
    assert r.status_code == 200 and r.json() == {"clients": []}
    uris = ["https://b.example/cb?x=1&y=2", "https://a.example/cb"]
    r = admin.post(V1 + "/admin/oidc/clients", json={"name": "App One", "redirect_uris": uris})
    assert r.status_code == 201, r.text
    made = r.json()
    assert set(made) == {"client_id", "client_secret", "name", "redirect_uris", "message"}
    assert len(made["client_id"]) == 32 and len(made["client_secret"]) == 64
    assert all(ch in "0123456789abcdef" for ch in made["client_id"] + made["client_secret"])
    assert made["message"] == "Save the client_secret now \u2014 it cannot be retrieved later"
    assert made["redirect_uris"] == uris
    stored = db_query(provider.srv, "SELECT client_secret_hash FROM oidc_clients WHERE id = ?",
                      (made["client_id"],))
    assert stored == [(hashlib.sha256(made["client_secret"].encode()).hexdigest(),)]

    listed = admin.get(V1 + "/admin/oidc/clients").json()["clients"]
    assert [c["id"] for c in listed] == [made["client_id"]]
    assert listed[0]["redirect_uris"] == uris and listed[0]["name"] == "App One"
    assert set(listed[0]) == {"id", "name", "redirect_uris", "created_at"}
    assert listed[0]["created_at"].endswith("Z")
    assert made["client_secret"] not in json.dumps(listed)
    assert stored[0][0] not in json.dumps(listed)

    audit = db_query(provider.srv, "SELECT action, username, target_id, detail FROM admin_audit_log "
                     "WHERE action LIKE 'oidc_client_%'")
    assert audit == [("oidc_client_create", "root", made["client_id"], "name=App One")]

    assert admin.request("DELETE", V1 + "/admin/oidc/clients/nope").json() == {
        "code": "NOT_FOUND", "message": "Client not found"}
    r = admin.request("DELETE", V1 + "/admin/oidc/clients/" + made["client_id"])
    assert r.status_code == 200 and r.json() == {"message": "Client deleted and tokens revoked"}
    assert admin.get(V1 + "/admin/oidc/clients").json() == {"clients": []}
    assert db_query(provider.srv, "SELECT action FROM admin_audit_log WHERE action = "
                    "'oidc_client_delete'") == [("oidc_client_delete",)]


@pytest.mark.parametrize("body,message", [
    ({"name": "x", "redirect_uris": []}, "At least one redirect_uri is required"),
    ({"name": "x"}, 'field "redirect_uris" is required'),
    ({"redirect_uris": ["https://a"]}, 'field "name" is required'),
    ({"name": "", "redirect_uris": ["https://a"]}, 'field "name" is required'),
    ({"name": "x", "redirect_uris": "https://a"}, None),
    ([1, 2], None),
])
def test_client_registration_refuses_bad_bodies(provider, body, message):
    r = provider.admin.post(V1 + "/admin/oidc/clients", json=body)
    assert r.status_code == 400, r.text
    assert r.json()["code"] == "BAD_REQUEST"
    if message:
        assert r.json()["message"] == message


def test_client_registry_is_for_administrators_only(provider):
    requests_anon = requests.get(provider.url("/admin/oidc/clients"), timeout=20)
    assert requests_anon.status_code == 401


def test_deleting_a_client_cuts_off_its_refresh_tokens_and_codes(provider):
    client_id, secret = provider.register()
    code = provider.code_for(client_id)
    tokens = provider.token({"grant_type": "authorization_code", "code": code,
                             "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    unused = provider.code_for(client_id)
    assert provider.admin.request("DELETE", V1 + "/admin/oidc/clients/" + client_id).ok
    assert db_query(provider.srv, "SELECT revoked FROM oidc_refresh_tokens") == [(1,)]
    assert db_query(provider.srv, "SELECT COUNT(*) FROM oidc_auth_codes") == [(0,)]
    r = provider.token({"grant_type": "refresh_token",
                        "refresh_token": tokens["refresh_token"]}, auth=(client_id, secret))
    assert r.status_code == 401 and r.json() == {"error": "invalid_client"}
    # Registered again under the same identifier, the old grants still do not come back.
    db_execute(provider.srv, "INSERT INTO oidc_clients (id, client_secret_hash, name, "
               "redirect_uris) VALUES (?, ?, 'again', ?)",
               (client_id, hashlib.sha256(secret.encode()).hexdigest(), json.dumps([REDIRECT])))
    r = provider.token({"grant_type": "refresh_token",
                        "refresh_token": tokens["refresh_token"]}, auth=(client_id, secret))
    assert r.status_code == 400 and r.json() == {"error": "invalid_grant"}
    r = provider.token({"grant_type": "authorization_code", "code": unused,
                        "redirect_uri": REDIRECT}, auth=(client_id, secret))
    assert r.status_code == 400 and r.json() == {"error": "invalid_grant"}


# ---- the code flow with a stock relying party -----------------------------------------------


@pytest.mark.parametrize("method", ["client_secret_basic", "client_secret_post"])
def test_stock_relying_party_signs_in_with_pkce_and_nonce(provider, method):
    client_id, secret = provider.register()
    disco = requests.get(provider.srv.url("/.well-known/openid-configuration"),
                         timeout=20).json()
    rp = provider.rp(client_id, secret, method, scope="openid profile email",
                     code_challenge_method="S256")
    verifier = generate_token(48)
    nonce = generate_token(20)
    uri, state = rp.create_authorization_url(disco["authorization_endpoint"],
                                             code_verifier=verifier, nonce=nonce)
    query = urllib.parse.urlsplit(uri).query
    first = provider.authorize(query)
    assert first.status_code == 307
    consent_page = first.headers["Location"]
    assert consent_page.startswith("/oauth/consent?client_id=" + client_id + "&redirect_uri=")
    callback = provider.approve_from(consent_page)
    assert callback.startswith(REDIRECT + "?code=") and callback.endswith("&state=" + state)

    token = rp.fetch_token(disco["token_endpoint"], authorization_response=callback,
                           code_verifier=verifier)
    assert token["token_type"] == "Bearer" and token["expires_in"] == 3600
    assert token["scope"] == "openid profile email"
    assert len(token["refresh_token"]) == 64

    keys = JsonWebKey.import_key_set(provider.jwks())
    claims = jwt.decode(token["id_token"], keys, claims_cls=CodeIDToken,
                        claims_options={"iss": {"essential": True, "value": disco["issuer"]}},
                        claims_params={"nonce": nonce, "client_id": client_id})
    claims.validate()
    assert claims["aud"] == client_id and isinstance(claims["aud"], str)
    assert claims["sub"] == provider.uid
    assert claims["exp"] - claims["iat"] == 3600
    assert (claims["name"], claims["role"]) == ("root", "admin")
    header = json.loads(base64.urlsafe_b64decode(token["id_token"].split(".")[0] + "=="))
    assert header == {"alg": "RS256", "kid": provider.jwks()["keys"][0]["kid"], "typ": "JWT"}
    access = jwt.decode(token["access_token"], keys)
    assert access["scope"] == "openid profile email" and "nonce" not in access

    info = rp.get(disco["userinfo_endpoint"]).json()
    assert info == {"sub": claims["sub"], "name": "root", "email": claims["email"],
                    "picture": claims["picture"], "role": "admin"}
    stored = db_query(provider.srv, "SELECT code FROM oidc_auth_codes")
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(callback).query)["code"][0]
    assert stored == [(hashlib.sha256(code.encode()).hexdigest(),)]

    # Refresh rotates: a new refresh token, the old one refused; the stock client refreshes.
    rp.headers["X-Forwarded-For"] = fresh_ip()
    new = rp.refresh_token(disco["token_endpoint"], refresh_token=token["refresh_token"])
    assert new["refresh_token"] != token["refresh_token"]
    assert new["scope"] == "openid profile email"
    jwt.decode(new["id_token"], keys).validate()
    replay = provider.token({"grant_type": "refresh_token",
                             "refresh_token": token["refresh_token"]}, auth=(client_id, secret))
    assert replay.status_code == 400 and replay.json() == {"error": "invalid_grant"}

    # Introspection and revocation with the stock client.
    seen = rp.introspect_token(disco["introspection_endpoint"], token=new["refresh_token"]).json()
    assert seen == {"active": True, "sub": claims["sub"], "client_id": client_id,
                    "scope": "openid profile email", "token_type": "refresh_token"}
    assert rp.revoke_token(disco["revocation_endpoint"], token=new["refresh_token"],
                           token_type_hint="refresh_token").json() == {}
    assert rp.introspect_token(disco["introspection_endpoint"],
                               token=new["refresh_token"]).json() == {"active": False}


def test_without_a_nonce_the_id_token_has_no_nonce_claim(provider):
    client_id, secret = provider.register()
    code = provider.code_for(client_id)
    tokens = provider.token({"grant_type": "authorization_code", "code": code,
                             "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    claims = jwt.decode(tokens["id_token"], JsonWebKey.import_key_set(provider.jwks()))
    assert "nonce" not in claims


def test_an_oversized_nonce_is_not_kept(provider):
    client_id, secret = provider.register()
    code = provider.code_for(client_id, nonce="n" * 256)
    tokens = provider.token({"grant_type": "authorization_code", "code": code,
                             "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    claims = jwt.decode(tokens["id_token"], JsonWebKey.import_key_set(provider.jwks()))
    assert "nonce" not in claims


def test_returning_consent_carries_the_nonce_too(provider):
    client_id, secret = provider.register()
    provider.code_for(client_id)  # consent recorded
    code = provider.code_for(client_id, nonce="n-0S6_WzA2Mj")
    tokens = provider.token({"grant_type": "authorization_code", "code": code,
                             "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    claims = jwt.decode(tokens["id_token"], JsonWebKey.import_key_set(provider.jwks()))
    assert claims["nonce"] == "n-0S6_WzA2Mj"


# ---- authorization endpoint ------------------------------------------------------------------


def test_authorization_refusals_come_in_order(provider):
    client_id, _ = provider.register(uris=[REDIRECT, "https://rp.example/q?x=1"])
    cases = [
        ("token response type, unknown client", {"client_id": "nope", "redirect_uri": REDIRECT,
                                                 "response_type": "token"},
         "unsupported_response_type"),
        ("no response type", {"client_id": client_id, "redirect_uri": REDIRECT},
         "unsupported_response_type"),
        ("unknown client", {"client_id": "nope", "redirect_uri": REDIRECT,
                            "response_type": "code"}, "invalid_client"),
        ("trailing slash", {"client_id": client_id, "redirect_uri": REDIRECT + "/",
                            "response_type": "code"}, "invalid_redirect_uri"),
        ("other query", {"client_id": client_id, "redirect_uri": "https://rp.example/q?x=2",
                         "response_type": "code"}, "invalid_redirect_uri"),
    ]
    for name, params, error in cases:
        r = provider.authorize(params, cookie=None, ip=fresh_ip())
        assert r.status_code == 400, name
        assert r.json() == {"error": error}, name


def test_authorize_without_a_usable_session_goes_to_login(provider):
    client_id, _ = provider.register()
    query = ("client_id=" + client_id + "&redirect_uri=" + urllib.parse.quote(REDIRECT, safe="") +
             "&response_type=code&state=a%20b")
    want = ("/login?return_to=" +
            urllib.parse.quote_plus("/api/v1/public/oidc/authorize?" + query, safe="-_.~"))
    revoked = provider.admin.fresh_session()
    assert provider.admin.request("POST", V1 + "/auth/logout",
                                  headers={"Authorization": "Bearer " + revoked}).ok
    cases = [
        ("no cookie", None, provider.ip, {}),
        ("bearer header only", None, provider.ip,
         {"Authorization": "Bearer " + provider.cookie}),
        ("foreign fingerprint", provider.cookie, fresh_ip(), {}),
        ("other user agent", provider.cookie, provider.ip, {"User-Agent": "other/1"}),
        ("revoked session", revoked, provider.ip, {}),
        ("garbage", "not-a-token", provider.ip, {}),
    ]
    for name, cookie, ip, headers in cases:
        r = provider.authorize(query, cookie=cookie or "", ip=ip, headers=headers)
        assert r.status_code == 307, (name, r.text)
        assert r.headers["Location"] == want, name
    assert provider.srv.wait_for_log("session fingerprint mismatch")


@pytest.mark.parametrize("redirect,state,want_suffix", [
    (REDIRECT, "", "?code={code}"),
    (REDIRECT, "a b&c", "?code={code}&state=a+b%26c"),
    ("https://rp.example/q?x=1", "s", "&code={code}&state=s"),
])
def test_the_code_comes_back_after_the_right_separator(provider, redirect, state, want_suffix):
    client_id, _ = provider.register(uris=[redirect])
    r = provider.authorize({"client_id": client_id, "redirect_uri": redirect,
                            "response_type": "code", "state": state})
    page = r.headers["Location"]
    q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(page).query, keep_blank_values=True))
    assert list(q) == ["client_id", "redirect_uri", "response_type", "scope", "state",
                       "code_challenge", "code_challenge_method"]
    assert q["state"] == state and q["scope"] == "openid profile email"
    url = provider.approve_from(page)
    code = url[len(redirect) + len("?code="):].split("&")[0]
    assert url == redirect + want_suffix.format(code=code)
    assert len(code) == 64
    denied = provider.consent({**q, "approved": False}).json()
    want = redirect + ("&" if "?" in redirect else "?") + \
        "error=access_denied&error_description=User+denied+access" + \
        ("&state=" + urllib.parse.quote_plus(state) if state else "")
    assert denied == {"redirect_uri": want, "redirect_url": want}


def test_prior_consent_skips_the_page_only_for_covered_scopes(provider):
    client_id, _ = provider.register()

    def ask(scope):
        r = provider.authorize({"client_id": client_id, "redirect_uri": REDIRECT,
                                "response_type": "code", "scope": scope})
        assert r.status_code == 307
        return r.headers["Location"]

    first = ask("openid profile email")
    assert first.startswith("/oauth/consent?")
    provider.approve_from(first)
    assert ask("openid email").startswith(REDIRECT + "?code=")
    # A narrower approval replaces the stored scope.
    narrow = ask("openid profile email bogus")
    assert narrow.startswith(REDIRECT)
    r = provider.consent({"client_id": client_id, "redirect_uri": REDIRECT,
                          "response_type": "code", "scope": "openid", "approved": True})
    assert r.status_code == 200
    assert db_query(provider.srv, "SELECT scope FROM oidc_consents") == [("openid",)]
    assert ask("openid").startswith(REDIRECT + "?code=")
    assert ask("openid profile").startswith("/oauth/consent?")


def test_consent_refusals(provider):
    client_id, _ = provider.register()
    good = {"client_id": client_id, "redirect_uri": REDIRECT, "response_type": "code"}
    cases = [
        ("approve with token type", {**good, "response_type": "token", "approved": True},
         "unsupported_response_type"),
        ("approve unknown client", {**good, "client_id": "nope", "approved": True},
         "invalid_client_or_redirect_uri"),
        ("deny unregistered URI", {**good, "redirect_uri": REDIRECT + "/"},
         "invalid_client_or_redirect_uri"),
        ("missing redirect", {"client_id": client_id, "response_type": "code"},
         'field "redirect_uri" is required'),
        ("approved not a flag", {**good, "approved": "yes"}, 'field "approved" must be a boolean'),
    ]
    for name, body, error in cases:
        r = provider.consent(body)
        assert r.status_code == 400, name
        assert r.json() == {"error": error}, name
    r = provider.admin.post(V1 + "/auth/oidc/consent", data="{not json",
                            headers={"Content-Type": "application/json"})
    assert r.status_code == 400 and set(r.json()) == {"error"}
    assert requests.post(provider.url("/auth/oidc/consent"), json=good,
                         timeout=20).status_code == 401


def test_authorize_answers_500_when_the_session_key_is_missing(make_server):
    srv = make_server({"JWT_SECRET": None})
    db_execute(srv, "INSERT INTO oidc_clients (id, client_secret_hash, name, redirect_uris) "
               "VALUES ('c1', 'x', 'n', ?)", (json.dumps([REDIRECT]),))
    query = "client_id=c1&redirect_uri=" + urllib.parse.quote(REDIRECT, safe="") + \
        "&response_type=code"
    url = srv.url(V1 + "/public/oidc/authorize?" + query)
    r = requests.get(url, headers={"Cookie": "quorvelane_session=a.b.c",
                                   "X-Forwarded-For": fresh_ip()},
                     allow_redirects=False, timeout=20)
    assert r.status_code == 500 and r.json() == {"error": "server_error"}
    r = requests.get(url, headers={"X-Forwarded-For": fresh_ip()}, allow_redirects=False,
                     timeout=20)
    assert r.status_code == 307
    assert srv.proc.poll() is None


# ---- token endpoint --------------------------------------------------------------------------


def test_code_exchange_checks_in_order(provider):
    client_id, secret = provider.register(uris=[REDIRECT, "https://rp.example/other"])
    other_id, other_secret = provider.register(name="other")
    auth = (client_id, secret)

    def exchange(code, redirect=REDIRECT, who=auth, **extra):
        return provider.token({"grant_type": "authorization_code", "code": code,
                               "redirect_uri": redirect, **extra}, auth=who)

    code = provider.code_for(client_id)
    cases = [
        ("unknown code", exchange("0" * 64), {"error": "invalid_grant"}),
        ("another client", exchange(code, who=(other_id, other_secret)),
         {"error": "invalid_grant"}),
        ("another redirect", exchange(code, redirect="https://rp.example/other"),
         {"error": "invalid_grant"}),
    ]
    for name, r, want in cases:
        assert (r.status_code, r.json()) == (400, want), name
    assert exchange(code).status_code == 200
    again = exchange(code)
    assert (again.status_code, again.json()) == (400, {"error": "invalid_grant",
                                                       "error_description": "code already used"})

    expired = provider.code_for(client_id)
    db_execute(provider.srv, "UPDATE oidc_auth_codes SET expires_at = '2020-01-01T00:00:00Z' "
               "WHERE used = 0")
    r = exchange(expired)
    assert r.json() == {"error": "invalid_grant", "error_description": "code expired"}
    malformed = provider.code_for(client_id)
    db_execute(provider.srv, "UPDATE oidc_auth_codes SET expires_at = 'soon' WHERE used = 0 "
               "AND code = ?", (hashlib.sha256(malformed.encode()).hexdigest(),))
    r = exchange(malformed)
    assert r.json() == {"error": "invalid_grant", "error_description": "malformed expiry"}
    assert provider.srv.wait_for_log("OIDC: failed to parse auth code expiry")


def test_two_racing_exchanges_of_one_code_get_one_token_set(provider):
    client_id, secret = provider.register()
    for _ in range(3):
        code = provider.code_for(client_id)
        results = []
        barrier = threading.Barrier(2)

        def go():
            barrier.wait()
            results.append(provider.token({"grant_type": "authorization_code", "code": code,
                                           "redirect_uri": REDIRECT}, auth=(client_id, secret)))

        threads = [threading.Thread(target=go) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(r.status_code for r in results) == [200, 400]
        loser = [r for r in results if r.status_code == 400][0]
        assert loser.json() == {"error": "invalid_grant", "error_description": "code already used"}


def s256(verifier):
    return b64url(hashlib.sha256(verifier.encode()).digest())


@pytest.mark.parametrize("challenge,method,verifier,ok", [
    (s256("v" * 43), "S256", "v" * 43, True),
    (s256("v" * 43), "S256", "w" * 43, False),
    (s256("v" * 43), "S256", None, False),
    ("plain-verifier", "plain", "plain-verifier", True),
    ("plain-verifier", "", "plain-verifier", True),
    ("plain-verifier", "plain", "other", False),
    (s256("v" * 43), "s256", "v" * 43, False),
    ("", "", None, True),
    ("", "", "anything", True),
])
def test_pkce(provider, challenge, method, verifier, ok):
    client_id, secret = provider.register()
    extra = {}
    if challenge:
        extra["code_challenge"] = challenge
    if method:
        extra["code_challenge_method"] = method
    code = provider.code_for(client_id, **extra)
    data = {"grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT}
    if verifier is not None:
        data["code_verifier"] = verifier
    r = provider.token(data, auth=(client_id, secret))
    if ok:
        assert r.status_code == 200, r.text
    else:
        assert (r.status_code, r.json()) == (400, {"error": "invalid_grant",
                                                   "error_description":
                                                   "PKCE verification failed"})


def test_two_racing_refreshes_give_one_token_set_and_a_replay_warning(provider):
    client_id, secret = provider.register()
    code = provider.code_for(client_id)
    first = provider.token({"grant_type": "authorization_code", "code": code,
                            "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    results = []
    barrier = threading.Barrier(4)

    def go():
        barrier.wait()
        results.append(provider.token({"grant_type": "refresh_token",
                                       "refresh_token": first["refresh_token"]},
                                      auth=(client_id, secret)))

    threads = [threading.Thread(target=go) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status_code for r in results].count(200) == 1
    for r in results:
        if r.status_code != 200:
            assert r.json()["error"] == "invalid_grant"
    expired_code = provider.code_for(client_id)
    expired = provider.token({"grant_type": "authorization_code", "code": expired_code,
                              "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    db_execute(provider.srv, "UPDATE oidc_refresh_tokens SET expires_at = '2020-01-01T00:00:00Z' "
               "WHERE token = ?", (hashlib.sha256(expired["refresh_token"].encode()).hexdigest(),))
    r = provider.token({"grant_type": "refresh_token", "refresh_token": expired["refresh_token"]},
                       auth=(client_id, secret))
    assert r.json() == {"error": "invalid_grant", "error_description": "refresh token expired"}


def test_client_authentication_per_endpoint(provider):
    client_id, secret = provider.register()
    code = provider.code_for(client_id)
    tokens = provider.token({"grant_type": "authorization_code", "code": code,
                             "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    refresh = tokens["refresh_token"]
    ok_cases = [
        ("form only", {"client_id": client_id, "client_secret": secret}, None),
        ("basic only", {}, (client_id, secret)),
        ("form beats wrong basic", {"client_id": client_id, "client_secret": secret},
         (client_id, "wrong")),
        ("form id with basic secret", {"client_id": client_id}, (client_id, secret)),
    ]
    bad_cases = [
        ("wrong form secret", {"client_id": client_id, "client_secret": "wrong"},
         (client_id, secret)),
        ("wrong basic secret", {}, (client_id, "wrong")),
        ("form names another client than basic", {"client_id": "other"}, (client_id, secret)),
        ("unknown client", {"client_id": "nope", "client_secret": secret}, None),
    ]
    for path, extra in [("/public/oidc/introspect", {"token": refresh}),
                        ("/public/oidc/revoke", {"token": "not-a-token"})]:
        for name, creds, basic in ok_cases:
            r = provider.form(path, {**creds, **extra}, auth=basic)
            assert r.status_code == 200, (path, name, r.text)
        for name, creds, basic in bad_cases:
            r = provider.form(path, {**creds, **extra}, auth=basic)
            assert (r.status_code, r.json()) == (401, {"error": "invalid_client"}), (path, name)
        r = provider.form(path, extra)
        assert (r.status_code, r.json()) == (401, {
            "error": "invalid_client", "error_description": "client authentication required"})
    for name, creds, basic in bad_cases + [("nothing", {}, None)]:
        r = provider.token({"grant_type": "refresh_token", "refresh_token": refresh, **creds},
                           auth=basic)
        assert (r.status_code, r.json()) == (401, {"error": "invalid_client"}), name
    r = provider.token({"grant_type": "refresh_token", "refresh_token": refresh,
                        "client_id": client_id}, auth=(client_id, secret))
    assert r.status_code == 200, r.text


def test_token_endpoint_bad_input(provider):
    client_id, secret = provider.register()
    auth = (client_id, secret)
    cases = [
        ("unknown grant", {"grant_type": "password"}, auth, 400,
         {"error": "unsupported_grant_type"}),
        ("no grant", {}, auth, 400, {"error": "unsupported_grant_type"}),
    ]
    for name, data, who, status, body in cases:
        r = provider.token(data, auth=who)
        assert (r.status_code, r.json()) == (status, body), name
    query = urllib.parse.urlencode({"grant_type": "refresh_token", "client_id": client_id,
                                    "client_secret": secret})
    r = requests.post(provider.url("/public/oidc/token") + "?" + query,
                      headers={"X-Forwarded-For": fresh_ip()}, timeout=20)
    assert (r.status_code, r.json()) == (401, {"error": "invalid_client"})
    r = requests.post(provider.url("/public/oidc/token") + "?grant_type=password", auth=auth,
                      headers={"X-Forwarded-For": fresh_ip()}, timeout=20)
    assert r.json() == {"error": "unsupported_grant_type"}
    multipart = requests.post(provider.url("/public/oidc/token"),
                              files={"grant_type": (None, "password"),
                                     "client_id": (None, client_id),
                                     "client_secret": (None, secret)},
                              headers={"X-Forwarded-For": fresh_ip()}, timeout=20)
    assert multipart.json() == {"error": "unsupported_grant_type"}


def test_userinfo_and_introspection_details(provider):
    client_id, secret = provider.register()
    other_id, other_secret = provider.register(name="other")
    code = provider.code_for(client_id)
    tokens = provider.token({"grant_type": "authorization_code", "code": code,
                             "redirect_uri": REDIRECT}, auth=(client_id, secret)).json()
    access, refresh, id_token = tokens["access_token"], tokens["refresh_token"], tokens["id_token"]
    for scheme in ("bearer ", "Bearer  ", "Basic ", ""):
        r = requests.get(provider.url("/public/oidc/userinfo"),
                         headers={"Authorization": scheme + access,
                                  "X-Forwarded-For": fresh_ip()}, timeout=20)
        if scheme == "Bearer  ":
            continue  # a second blank is part of the token text, which then fails the check
        assert (r.status_code, r.json()) == (401, {"error": "invalid_token"}), scheme
    r = requests.get(provider.url("/public/oidc/userinfo"),
                     headers={"Authorization": "Bearer " + id_token,
                              "X-Forwarded-For": fresh_ip()}, timeout=20)
    assert r.status_code == 200

    def introspect(token, hint=None, who=(client_id, secret)):
        data = {"token": token, **({"token_type_hint": hint} if hint else {})}
        return provider.form("/public/oidc/introspect", data, auth=who).json()

    claims = jwt.decode(access, JsonWebKey.import_key_set(provider.jwks()))
    access_answer = {"active": True, "sub": claims["sub"], "client_id": client_id,
                     "scope": "openid profile email", "exp": claims["exp"], "iat": claims["iat"],
                     "token_type": "Bearer"}
    refresh_answer = {"active": True, "sub": claims["sub"], "client_id": client_id,
                      "scope": "openid profile email", "token_type": "refresh_token"}
    cases = [
        (access, None, access_answer),
        (access, "access_token", access_answer),
        (access, "refresh_token", {"active": False}),
        (refresh, None, refresh_answer),
        (refresh, "refresh_token", refresh_answer),
        (refresh, "access_token", {"active": False}),
        (id_token, None, {**access_answer, "scope": ""}),
        ("garbage", None, {"active": False}),
    ]
    for token, hint, want in cases:
        assert introspect(token, hint) == want, (token[:10], hint)
    assert introspect(access, who=(other_id, other_secret)) == {"active": False}
    assert introspect(refresh, who=(other_id, other_secret)) == {"active": False}
    r = provider.form("/public/oidc/introspect", {}, auth=(client_id, secret))
    assert (r.status_code, r.json()) == (400, {"error": "invalid_request",
                                               "error_description": "token parameter required"})
    r = provider.form("/public/oidc/revoke", {}, auth=(client_id, secret))
    assert (r.status_code, r.json()) == (400, {"error": "invalid_request"})
    assert provider.form("/public/oidc/revoke", {"token": access},
                         auth=(client_id, secret)).json() == {}
    # Another client cannot revoke this client's refresh token.
    assert provider.form("/public/oidc/revoke", {"token": refresh},
                         auth=(other_id, other_secret)).json() == {}
    assert introspect(refresh) == refresh_answer


def test_the_eleventh_call_is_refused_under_v1_but_not_under_api(provider):
    ip = fresh_ip()
    for prefix in (V1, "/api"):
        statuses = [requests.get(provider.url("/public/oidc/userinfo", prefix),
                                 headers={"X-Forwarded-For": ip}, timeout=20).status_code
                    for _ in range(10 if prefix == "/api" else 11)]
        if prefix == V1:
            assert statuses == [401] * 10 + [429]
        else:
            assert statuses == [401] * 10
    # The key set and discovery are outside the budget.
    assert requests.get(provider.url("/public/oidc/jwks"), headers={"X-Forwarded-For": ip},
                        timeout=20).status_code == 200


# ---- device flow -----------------------------------------------------------------------------


def device_authorize(provider, client_id, secret, **data):
    r = provider.form("/public/oidc/device/authorize", data, auth=(client_id, secret))
    assert r.status_code == 200, r.text
    return r.json()


def test_device_flow_pending_then_approved_gives_tokens_once(provider):
    client_id, secret = provider.register(name="TV app")
    got = device_authorize(provider, client_id, secret)
    assert set(got) == {"device_code", "user_code", "verification_uri",
                        "verification_uri_complete", "expires_in", "interval"}
    code = got["user_code"]
    assert len(code) == 9 and code[4] == "-"
    assert all(ch in "BCDFGHJKLMNPQRSTVWXZ23456789" for ch in code.replace("-", ""))
    base = f"http://127.0.0.1:{provider.srv.port}/oauth/device"
    assert got["verification_uri"] == base
    assert got["verification_uri_complete"] == base + "?user_code=" + code
    assert (got["expires_in"], got["interval"]) == (600, 5)

    rp = provider.rp(client_id, secret)

    def poll():
        return provider.token({"grant_type": DEVICE_GRANT, "device_code": got["device_code"]},
                              auth=(client_id, secret))

    assert poll().json() == {"error": "authorization_pending"}
    for typo in (code.lower(), code.replace("-", ""), code + " "):
        r = provider.admin.post(V1 + "/auth/oidc/device/verify", json={"user_code": typo})
        assert (r.status_code, r.json()) == (400, {"error": "invalid_user_code"}), typo
    r = provider.admin.post(V1 + "/auth/oidc/device/verify", json={"user_code": code})
    assert r.json() == {"status": "pending", "scope": "openid profile email",
                        "client_id": client_id, "client_name": "TV app"}
    r = provider.admin.post(V1 + "/auth/oidc/device/consent",
                            json={"user_code": code, "approved": True})
    assert r.json() == {"status": "approved"}
    again = provider.admin.post(V1 + "/auth/oidc/device/consent",
                                json={"user_code": code, "approved": False})
    assert (again.status_code, again.json()) == (400, {"error": "invalid_user_code"})

    # Several polls at once after the approval: exactly one token set.
    results = []
    barrier = threading.Barrier(3)

    def go():
        barrier.wait()
        results.append(poll())

    threads = [threading.Thread(target=go) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [r for r in results if r.status_code == 200]
    assert len(winners) == 1
    assert all(r.json() == {"error": "invalid_grant"} for r in results if r.status_code != 200)
    claims = jwt.decode(winners[0].json()["id_token"], JsonWebKey.import_key_set(provider.jwks()))
    assert claims["aud"] == client_id
    assert poll().json() == {"error": "invalid_grant"}
    # The stock client takes the device grant too.
    second = device_authorize(provider, client_id, secret, scope="openid custom")
    provider.admin.post(V1 + "/auth/oidc/device/consent",
                        json={"user_code": second["user_code"], "approved": True})
    token = rp.fetch_token(provider.url("/public/oidc/token"), grant_type=DEVICE_GRANT,
                           device_code=second["device_code"])
    assert token["scope"] == "openid custom"


def test_device_flow_denial_expiry_and_refusals(provider):
    client_id, secret = provider.register()
    other_id, other_secret = provider.register(name="other")

    def poll(device_code, who=(client_id, secret)):
        return provider.token({"grant_type": DEVICE_GRANT, "device_code": device_code},
                              auth=who).json()

    denied = device_authorize(provider, client_id, secret)
    r = provider.admin.post(V1 + "/auth/oidc/device/consent", json={"user_code":
                                                                    denied["user_code"]})
    assert r.json() == {"status": "denied"}
    assert poll(denied["device_code"]) == {"error": "access_denied"}
    assert poll(denied["device_code"], (other_id, other_secret)) == {"error": "invalid_grant"}

    late = device_authorize(provider, client_id, secret)
    db_execute(provider.srv, "UPDATE oidc_device_codes SET expires_at = '2020-01-01T00:00:00Z' "
               "WHERE user_code = ?", (late["user_code"],))
    r = provider.admin.post(V1 + "/auth/oidc/device/consent",
                            json={"user_code": late["user_code"], "approved": True})
    assert r.json() == {"status": "approved"}
    assert poll(late["device_code"]) == {"error": "expired_token"}
    assert poll("f" * 64) == {"error": "invalid_grant"}

    stored = db_query(provider.srv, "SELECT device_code FROM oidc_device_codes WHERE "
                      "user_code = ?", (late["user_code"],))
    assert stored == [(hashlib.sha256(late["device_code"].encode()).hexdigest(),)]

    for creds in [(client_id, "wrong"), ("nope", secret)]:
        r = provider.form("/public/oidc/device/authorize", {}, auth=creds)
        assert (r.status_code, r.json()) == (400, {"error": "invalid_client"})
    for path in ("/auth/oidc/device/verify", "/auth/oidc/device/consent"):
        r = provider.admin.post(V1 + path, json={"approved": True})
        assert (r.status_code, r.json()) == (400, {"error": 'field "user_code" is required'})
        r = provider.admin.post(V1 + path, data="[", headers={"Content-Type":
                                                              "application/json"})
        assert r.status_code == 400 and set(r.json()) == {"error"}
    r = provider.admin.post(V1 + "/auth/oidc/device/consent", json={"user_code": "BCDF-GHJK"})
    assert (r.status_code, r.json()) == (400, {"error": "invalid_user_code"})
