"""Two-factor enrolment against the real binary, with codes from oathtool: set-up (only the
latest secret is pending), verification and its bad codes, the sealed secret in the row, the
session answer's flag, disabling, the audit entries, sign-in of an enrolled user without,
with a wrong and with the right "totp_code", and the second program without these routes."""
import subprocess
import time
import urllib.parse

import pytest
import requests
from qvhelpers import ADMIN_PASSWORD, ADMIN_USERNAME, db_execute, db_query, session_token

V1 = "/api/v1"
INVALID = {"code": "UNAUTHORIZED", "message": "Invalid verification code"}
CODE_REQUIRED = {"code": "VALIDATION_ERROR", "message": "A 6-digit code is required"}
NO_PENDING = {"code": "VALIDATION_ERROR",
              "message": "No pending 2FA enrollment found. Please initiate setup again."}

pytestmark = pytest.mark.only_program("quorvelane")


def totp(secret, offset_steps=0, digits=6):
    """The reference code of `secret` for the step `offset_steps` away from now. The server
    checks it a moment later, perhaps one step on: so passing codes here are of this step or
    the next, failing ones of two steps back or three ahead (the exact one-step edges are the
    unit test's, at fixed times)."""
    at = int(time.time()) + 30 * offset_steps
    out = subprocess.run(["oathtool", "--totp", "-b", "-d", str(digits), "-N", f"@{at}", secret],
                         check=True, capture_output=True, text=True, timeout=10)
    return out.stdout.strip()


def start_setup(client):
    r = client.get(V1 + "/auth/user/2fa/setup")
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["otpauth_uri", "secret"]
    return body


def verify(client, code, route="verify"):
    return client.post(f"{V1}/auth/user/2fa/{route}", json={"code": code})


def enrol(client):
    secret = start_setup(client)["secret"]
    r = verify(client, totp(secret))
    assert r.status_code == 200, r.text
    return secret


def test_setup_answers_a_fresh_secret_and_its_uri(admin_client):
    first = start_setup(admin_client)
    second = start_setup(admin_client)
    for body in (first, second):
        assert len(body["secret"]) == 32
        assert body["otpauth_uri"] == (
            "otpauth://totp/Quorvelane:root?algorithm=SHA1&digits=6&issuer=Quorvelane&"
            "period=30&secret=" + body["secret"])
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(body["otpauth_uri"]).query)
        assert query["secret"] == [body["secret"]]
    assert first["secret"] != second["secret"]
    # Only the latest secret is pending.
    r = verify(admin_client, totp(first["secret"]))
    assert (r.status_code, r.json()) == (401, INVALID)
    assert db_query(admin_client.srv, "SELECT totp_enabled, totp_secret FROM users")[0] in (
        (0, ""), (0, None), (None, None), (None, ""))


@pytest.mark.parametrize("name,body,status,want", [
    ("empty code", {"code": ""}, 400, CODE_REQUIRED),
    ("no code", {}, 400, CODE_REQUIRED),
    ("code not a text", {"code": 123456}, 400, CODE_REQUIRED),
    ("seven digits", "7", 401, INVALID),
    ("eight digits", "8", 401, INVALID),
    ("blanks round the code", " c ", 401, INVALID),
    ("letters", {"code": "abcdef"}, 401, INVALID),
    ("two steps back", "-2", 401, INVALID),
    ("three steps ahead", "+3", 401, INVALID),
])
def test_bad_verification_codes_keep_the_secret_pending(admin_client, name, body, status,
                                                        want):
    secret = start_setup(admin_client)["secret"]
    if body == "7" or body == "8":
        body = {"code": totp(secret, digits=int(body))}
    elif body == " c ":
        body = {"code": " " + totp(secret) + " "}
    elif isinstance(body, str):
        body = {"code": totp(secret, offset_steps=int(body))}
    r = admin_client.post(V1 + "/auth/user/2fa/verify", json=body)
    assert (r.status_code, r.json()) == (status, want), name
    # Still pending: the right code enables it now.
    r = verify(admin_client, totp(secret))
    assert r.status_code == 200, r.text


def test_enable_seal_session_flag_disable_and_audit(admin_client):
    srv = admin_client.srv
    r = verify(admin_client, "123456")
    assert (r.status_code, r.json()) == (400, NO_PENDING)
    r = verify(admin_client, "123456", route="disable")
    assert (r.status_code, r.json()) == (400, {
        "code": "VALIDATION_ERROR", "message": "Two-factor authentication is not enabled"})

    secret = start_setup(admin_client)["secret"]
    r = verify(admin_client, totp(secret, offset_steps=1))
    assert (r.status_code, r.json()) == (200, {"message": "Two-factor authentication enabled"})
    (enabled, stored), = db_query(srv, "SELECT totp_enabled, totp_secret FROM users")
    assert enabled == 1 and stored.startswith("enc:v1:") and secret not in stored
    assert admin_client.get(V1 + "/auth/session").json()["totp_enabled"] is True
    # Enabled: no second set-up, and nothing is pending any more.
    r = admin_client.get(V1 + "/auth/user/2fa/setup")
    assert (r.status_code, r.json()) == (409, {
        "code": "CONFLICT", "message": "Two-factor authentication is already enabled"})
    assert verify(admin_client, totp(secret)).json() == NO_PENDING

    r = verify(admin_client, totp(secret, digits=7), route="disable")
    assert (r.status_code, r.json()) == (401, INVALID)
    r = verify(admin_client, "", route="disable")
    assert (r.status_code, r.json()) == (400, CODE_REQUIRED)
    r = verify(admin_client, totp(secret, offset_steps=1), route="disable")
    assert (r.status_code, r.json()) == (200, {"message": "Two-factor authentication disabled"})
    assert db_query(srv, "SELECT totp_enabled, totp_secret FROM users")[0] == (0, "")
    assert admin_client.get(V1 + "/auth/session").json()["totp_enabled"] is False

    entries = admin_client.get(V1 + "/admin/audit-log").json()["entries"]
    assert [(e["action"], e["username"], e["user_id"], e["target_type"], e["target_id"],
             e["detail"]) for e in entries] == [
        ("2fa_disabled", "root", 1, "user", "", ""), ("2fa_enabled", "root", 1, "user", "", "")]


def test_enrolled_user_signs_in_only_with_the_right_code(admin_client):
    srv = admin_client.srv
    secret = enrol(admin_client)

    def login(**extra):
        return requests.post(srv.url(V1 + "/public/auth/login"),
                             json={"username": ADMIN_USERNAME, "password": ADMIN_PASSWORD,
                                   **extra},
                             headers=admin_client.headers, timeout=20)

    history = db_query(srv, "SELECT COUNT(*) FROM login_history")[0][0]
    r = login()
    assert (r.status_code, r.json()) == (401, {
        "code": "UNAUTHORIZED", "message": "Two-factor authentication required"})
    r = login(totp_code=totp(secret, offset_steps=-2))
    assert (r.status_code, r.json()) == (401, INVALID)
    r = login(totp_code=totp(secret, digits=7))
    assert (r.status_code, r.json()) == (401, INVALID)
    assert session_token(r) is None
    assert db_query(srv, "SELECT COUNT(*) FROM login_history")[0][0] == history
    # /api has its own login limiter: the sign-ins above used four of the five of /api/v1.
    r = requests.post(
        srv.url("/api/public/auth/login"),
        json={"username": ADMIN_USERNAME, "password": ADMIN_PASSWORD, "totp_code": totp(secret)},
        headers=admin_client.headers, timeout=20)
    assert r.status_code == 200, r.text
    assert session_token(r)
    assert db_query(srv, "SELECT COUNT(*) FROM login_history")[0][0] == history + 1


@pytest.mark.only_program("quorvelane-alt")
def test_the_second_program_has_no_enrolment_routes(admin_client):
    for method, route in (("GET", "setup"), ("POST", "verify"), ("POST", "disable")):
        r = admin_client.request(method, f"{V1}/auth/user/2fa/{route}", json={"code": "1"})
        assert r.status_code == 404, (route, r.text)


def test_a_stored_secret_that_does_not_open_fails_closed(admin_client):
    srv = admin_client.srv
    db_execute(srv, "UPDATE users SET totp_enabled = 1, totp_secret = 'enc:v1:AAAA' WHERE id = 1")
    want = (500, {"code": "INTERNAL_ERROR", "message": "Failed to verify TOTP secret"})
    r = verify(admin_client, "123456", route="disable")
    assert (r.status_code, r.json()) == want
    r = requests.post(srv.url(V1 + "/public/auth/login"),
                      json={"username": ADMIN_USERNAME, "password": ADMIN_PASSWORD,
                            "totp_code": "123456"},
                      headers=admin_client.headers, timeout=20)
    assert (r.status_code, r.json()) == want
    assert session_token(r) is None
    assert db_query(srv, "SELECT totp_enabled FROM users WHERE id = 1") == [(1,)]
