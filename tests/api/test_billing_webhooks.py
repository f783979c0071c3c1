"""Billing webhooks against the real binary with fake quota scripts: the provider path, the
credential forms (signatures made with Python's hmac), oversized and non-object bodies, the
actions by event type, the audit rows, their admin list, the notification and the limiter."""
import base64
import hashlib
import hmac
import json

import pytest
import requests
from qvhelpers import db_execute, db_query, sign_in_admin

PREFIXES = ["/api", "/api/v1"]
SECRET = "billing-secret-1"
GIB = 1 << 30


def hook(srv, provider, body, headers=None, prefix="/api/v1"):
    data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    return requests.post(srv.url(f"{prefix}/public/billing/webhooks/{provider}"), data=data,
                         headers={"Content-Type": "application/json", **(headers or {})},
                         timeout=30)


def signature(body, secret=SECRET):
    return hmac.new(secret.encode(), body.encode(), hashlib.sha256).digest()


@pytest.fixture
def billing(make_server, quota_scripts):
    env = {**quota_scripts.env(), "BILLING_WEBHOOK_SECRET": SECRET,
           "BILLING_QUOTA_PLAN_MAP": json.dumps({"gold": "20GB"})}
    srv = make_server(env_extra=env)
    admin = sign_in_admin(srv)
    db_execute(srv, "INSERT INTO users (username, email, role) VALUES ('alice', 'a@x', 'user')")
    return srv, admin, quota_scripts


@pytest.mark.parametrize("prefix", PREFIXES)
def test_providers_and_credentials(billing, prefix):
    srv, admin, scripts = billing
    body = json.dumps({"event": "renew", "username": "alice"})
    mac = signature(body)
    accepted = [
        ("whmcs", {"Authorization": "Bearer " + SECRET}),
        ("WHMCS", {"Authorization": "bearer " + SECRET}),
        (" blesta ", {"Authorization": "BEARER " + SECRET}),
        ("blesta", {"X-WHMCS-Token": SECRET}),
        ("whmcs", {"X-BLESTA-Token": SECRET}),
        ("whmcs", {"X-Webhook-Signature": "sha256=" + mac.hex()}),
        ("blesta", {"X-Quorvelane-Signature": "SHA256=" + mac.hex().upper()}),
        ("whmcs", {"X-WHMCS-Signature": base64.b64encode(mac).decode()}),
        ("blesta", {"X-BLESTA-Signature": base64.b64encode(mac).decode().rstrip("=")}),
    ]
    for provider, headers in accepted:
        r = hook(srv, provider, body, headers, prefix)
        assert r.status_code == 200, (provider, headers, r.text)
        assert r.json()["provider"] == provider.strip().lower()
        assert r.json()["status"] == "recorded"
    refused = [
        {"X-Webhook-Signature": "sha256=" + mac.hex()[:-2]},
        {"X-Webhook-Signature": "sha256=" + signature(body, "other").hex()},
        {"Authorization": "Bearer wrong"},
        {},
    ]
    for headers in refused:
        r = hook(srv, "whmcs", body, headers, prefix)
        assert r.status_code == 400, (headers, r.text)
        assert r.json() == {"code": "BAD_REQUEST",
                            "message": "missing or invalid whmcs webhook signature"}
    r = hook(srv, "stripe", body, {"Authorization": "Bearer " + SECRET}, prefix)
    assert (r.status_code, r.json()) == (404, {"code": "NOT_FOUND",
                                               "message": "Unsupported billing provider"})


def test_own_secret_beats_the_shared_one_and_none_is_503(make_server, quota_scripts):
    srv = make_server(env_extra={**quota_scripts.env(), "BILLING_WEBHOOK_SECRET": SECRET,
                                 "WHMCS_WEBHOOK_SECRET": "whmcs-own"})
    body = {"event": "renew"}
    assert hook(srv, "whmcs", body, {"Authorization": "Bearer " + SECRET}).status_code == 400
    assert hook(srv, "whmcs", body, {"Authorization": "Bearer whmcs-own"}).status_code == 200
    assert hook(srv, "blesta", body, {"Authorization": "Bearer " + SECRET}).status_code == 200
    bare = make_server(env_extra=quota_scripts.env())
    r = hook(bare, "blesta", body, {"Authorization": "Bearer " + SECRET})
    assert (r.status_code, r.json()) == (503, {"code": "INTERNAL_ERROR",
                                               "message": "blesta webhook secret is not configured"})


def test_bodies_over_a_mebibyte_or_not_objects_record_nothing(billing):
    srv, admin, scripts = billing
    auth = {"Authorization": "Bearer " + SECRET}
    padded = '{"event":"renew","pad":"' + "x" * (1048576 - 26) + '"}'
    assert len(padded) == 1048576
    assert hook(srv, "whmcs", padded, auth).status_code == 200
    for size in (1048577, 3 * 1048576):
        r = hook(srv, "whmcs", "x" * size, auth)
        assert (r.status_code, r.json()) == (400, {"code": "BAD_REQUEST",
                                                   "message": "Failed to read webhook body"})
    before = db_query(srv, "SELECT COUNT(*) FROM billing_webhook_events")
    for body in ("[1, 2]", "not json", '"text"'):
        r = hook(srv, "whmcs", body, auth)
        assert r.status_code == 400 and r.json()["code"] == "BAD_REQUEST", body
    assert db_query(srv, "SELECT COUNT(*) FROM billing_webhook_events") == before


def test_events_act_on_the_quota_record_and_are_audited_once(billing):
    srv, admin, scripts = billing
    auth = {"X-Webhook-Token": SECRET}
    r = hook(srv, "whmcs", {"event": "AfterModuleCreate", "username": "alice",
                            "service_id": 77, "quota": "10GB"}, auth)
    assert r.status_code == 200, r.text
    got = r.json()
    assert list(got) == ["provider", "event_id", "event_type", "username", "quota_bytes",
                         "applied", "status", "message", "quota"]
    assert (got["status"], got["applied"], got["quota_bytes"]) == ("applied", True, 10 * GIB)
    assert got["quota"]["billing_external_id"] == "77"
    assert scripts.calls("setdisk")[-1] == ["--username", "alice", "--size", "10GB", "--json"]
    notes = db_query(srv, "SELECT title, message FROM notifications WHERE title LIKE '%billing%'")
    assert notes == [("WHMCS billing webhook",
                      "Quota updated from billing event for alice (10GB)")]

    suspend = {"event": "AfterModuleSuspend", "email": "a@x"}
    for _ in range(2):
        r = hook(srv, "whmcs", suspend, auth)
        assert r.status_code == 200 and r.json()["status"] == "suspended", r.text
    assert db_query(srv, "SELECT COUNT(*) FROM billing_webhook_events WHERE event_type = "
                         "'aftermodulesuspend'") == [(1,)]
    assert db_query(srv, "SELECT status, quota_bytes FROM user_quotas") == [("suspended", 10 * GIB)]

    r = hook(srv, "whmcs", {"event": "AfterModuleUnsuspend", "username": "alice"}, auth)
    assert r.status_code == 200 and r.json()["status"] == "recorded", r.text
    assert r.json()["quota"]["status"] == "active"

    r = hook(srv, "blesta", {"event": "upgrade", "username": "alice", "plan": "Gold"}, auth)
    assert r.status_code == 200 and r.json()["quota_bytes"] == 20 * GIB, r.text

    r = hook(srv, "blesta", {"event": "upgrade", "username": "nobody"}, auth)
    assert r.status_code == 200 and r.json()["status"] == "ignored", r.text
    assert "quota" not in r.json()

    r = admin.get("/api/v1/admin/billing/webhooks")
    assert r.status_code == 200, r.text
    events = r.json()["events"]
    assert len(events) == 5
    assert events[0]["status"] == "ignored"
    assert events[0]["error"] == "No local user matched the billing payload"
    assert json.loads(events[0]["payload"]) == {"event": "upgrade", "username": "nobody"}
    assert all(e["processed_at"].endswith("Z") for e in events)


def test_failed_quota_script_is_audited_as_an_error(billing):
    srv, admin, scripts = billing
    scripts.fail("setdisk", "quota tool refused\n")
    r = hook(srv, "whmcs", {"event_id": "ev-1", "event": "create", "username": "alice",
                            "quota": "1GB"}, {"X-Webhook-Token": SECRET})
    assert (r.status_code, r.json()["code"]) == (500, "QUOTA_EXCEEDED"), r.text
    assert db_query(srv, "SELECT status, error FROM billing_webhook_events") == [
        ("error", "setdisk failed: exit status 1 (quota tool refused)")]


def test_event_list_limit(billing):
    srv, admin, scripts = billing
    for i in range(60):
        db_execute(srv, "INSERT INTO billing_webhook_events (provider, event_id, payload) "
                        "VALUES ('whmcs', ?, '{}')", (f"e{i}",))
    for query, want in [("", 50), ("?limit=500", 50), ("?limit=0", 50), ("?limit=abc", 50),
                        ("?limit=7", 7), ("?limit=200", 60)]:
        r = admin.get("/api/v1/admin/billing/webhooks" + query)
        assert r.status_code == 200 and len(r.json()["events"]) == want, query
    db_execute(srv, "DELETE FROM billing_webhook_events")
    assert admin.get("/api/admin/billing/webhooks").json() == {"events": []}


def test_webhooks_share_a_limiter_of_thirty_per_prefix(billing):
    srv, admin, scripts = billing
    statuses = [hook(srv, "stripe", {}, {}).status_code for _ in range(31)]
    assert statuses[:30] == [404] * 30 and statuses[30] == 429
    assert hook(srv, "stripe", {}, {}, prefix="/api").status_code == 404
