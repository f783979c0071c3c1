"""The teardown check of answer bodies (conftest.answer_leaks) on recorded exchanges made here,
without a server: a secret is reported wherever it appears except in the one answer that handed
it out, whatever the test sent it as."""
import json

import pytest
import requests

from conftest import Exchange, answer_leaks

SECRET = "cs-0123456789abcdef"
REFRESH = "rt-0123456789abcdef"
CODE = "code-0123456789abcdef"
JWT = "jwt-secret-of-this-server-0123456789"


class FakeServer:
    def __init__(self):
        self.env = {"JWT_SECRET": JWT, "OIDC_KEY_PATH": "/tmp/key.pem", "PORT": "1"}
        self.exchanges = []

    def exchange(self, method, path, body=None, headers=None, answer=None, location=None,
                 kind="application/json"):
        req = requests.Request(method, "http://127.0.0.1:1" + path, headers=headers or {},
                               **({"json": body} if isinstance(body, dict) else
                                  {"data": body} if body is not None else {})).prepare()
        res = requests.Response()
        res.status_code = 200
        res.headers["Content-Type"] = kind
        if location:
            res.headers["Location"] = location
        res._content = (answer if isinstance(answer, str) else json.dumps(answer or {})).encode()
        self.exchanges.append(Exchange(req, res))


def created(srv):
    srv.exchange("POST", "/api/v1/admin/oidc/clients", {"name": "rp"},
                 answer={"client_id": "c1", "client_secret": SECRET})


CASES = [
    ("a client secret in its creation answer only", [created], []),
    ("a client secret listed again", [
        created,
        lambda s: s.exchange("GET", "/api/v1/admin/oidc/clients",
                             answer=[{"client_id": "c1", "secret": "x", "hint": SECRET}]),
    ], ["client_secret in GET /api/v1/admin/oidc/clients (200)"]),
    ("a refresh token in the token answer", [
        lambda s: s.exchange("POST", "/api/v1/public/oidc/token", {"grant_type": "x"},
                             answer={"refresh_token": REFRESH}),
    ], []),
    ("a refresh token echoed by introspection", [
        lambda s: s.exchange("POST", "/api/v1/public/oidc/token", {"grant_type": "x"},
                             answer={"refresh_token": REFRESH}),
        lambda s: s.exchange("POST", "/api/v1/public/oidc/introspect",
                             {"token": REFRESH}, answer={"active": True, "token": REFRESH}),
    ], ["refresh_token in POST /api/v1/public/oidc/introspect (200)"]),
    ("a code in its redirect, then in an error", [
        lambda s: s.exchange("GET", "/api/v1/public/oidc/authorize",
                             location="https://rp/cb?code=" + CODE,
                             answer='<a href="https://rp/cb?code=' + CODE + '">',
                             kind="text/html"),
        lambda s: s.exchange("POST", "/api/v1/public/oidc/token",
                             "grant_type=authorization_code&code=" + CODE,
                             headers={"Content-Type": "application/x-www-form-urlencoded"},
                             answer={"error": "invalid_grant", "code": CODE}),
    ], ["code in POST /api/v1/public/oidc/token (200)"]),
    ("a re-authentication password echoed", [
        lambda s: s.exchange("GET", "/api/v1/admin/backup/download/x",
                             headers={"X-Reauth-Password": "wrong-password-1"},
                             answer={"message": "bad password wrong-password-1"}),
    ], ["re-authentication password in GET /api/v1/admin/backup/download/x (200)"]),
    ("a Basic client secret echoed", [
        lambda s: s.exchange("POST", "/api/v1/public/oidc/token", "grant_type=x",
                             headers={"Authorization": "Basic YzE6c2VjcmV0LW9mLWMxLTAwMA==",
                                      "Content-Type": "application/x-www-form-urlencoded"},
                             answer={"error": "invalid_client for secret-of-c1-000"}),
    ], ["client secret in POST /api/v1/public/oidc/token (200)"]),
    ("a configured secret anywhere", [
        lambda s: s.exchange("GET", "/api/v1/auth/settings", answer={"jwt": JWT}),
    ], ["JWT_SECRET in GET /api/v1/auth/settings (200)"]),
    ("a sent API key masked", [
        lambda s: s.exchange("PUT", "/api/v1/admin/settings", {"geminiApiKey": "AIza-long-key-1"},
                             answer={"data": {"geminiApiKey": "****ey-1"}}),
    ], []),
]


@pytest.mark.parametrize("steps,want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_answer_leaks(steps, want):
    srv = FakeServer()
    for step in steps:
        step(srv)
    assert answer_leaks(srv) == want
