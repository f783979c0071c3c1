"""Outside services that hang or lie: every route that calls Gemini, GitHub, Google, the
torrent daemon or a delivery channel is pointed at a local server that never answers, answers
byte by byte, answers garbage, streams gigabytes or hangs up mid-answer. Each request ends
(the server's own deadline, shortened here, ends it) with the route's error answer, the huge
answer leaves the server's memory where it was, and while a hundred such requests hang the
liveness probe and a signed-in session read are still answered."""
import base64
import concurrent.futures
import json
import os
import pathlib
import time
import urllib.parse

import pytest
import requests
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import TEST_AES_KEY, MisbehavingHTTP, wait_until
from qvhelpers import USER_AGENT, db_execute, db_query, is_alt, sign_in_admin

V1 = "/api/v1"
DEADLINE = "700ms"        # each outside request's limit in the per-mode tests
CLIENT_TIMEOUT = 60       # seconds; only keeps a broken build from hanging the run
UNKNOWN = "Unknown (API Error or Rate Limited)"
EMPTY_REPLY = "I received an empty response. Please try again."
TRANSPORT = ("hold", "slow_head", "slow_body", "huge", "cut")  # no usable answer arrives
LIES = ("garbage", "wrong_types")                              # a 200 that makes no sense


def seal(plain):
    """The stored-secret form of `plain` under the test servers' master key."""
    nonce = os.urandom(12)
    blob = nonce + AESGCM(base64.b64decode(TEST_AES_KEY)).encrypt(nonce, plain.encode(), None)
    return "enc:v1:" + base64.b64encode(blob).decode()


def peak_memory_kib(srv):
    """The server process's resident-memory high-water mark (VmHWM), in KiB."""
    for line in pathlib.Path(f"/proc/{srv.proc.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


# Each party: the settings that point it at the fake (with `deadline` as the outside request's
# limit), what to prepare once the administrator is signed in, the request that calls it, and
# the answer expected for a mode. `send(srv, admin, ctx)` returns (status, what), `what` being the
# part of the answer the check looks at.

def gemini_env(fake, deadline):
    return {"QV_GEMINI_API_URL": fake.url(), "GEMINI_API_KEY": None,
            "QV_GEMINI_TIMEOUT": deadline}


def send_test_key(srv, admin, ctx):
    r = admin.post(V1 + "/admin/settings/test-ai", json={"gemini_api_key": "AIzaGivenKey1234"},
                   timeout=CLIENT_TIMEOUT)
    return r.status_code, r.json()["message"]


def want_test_key(mode):
    if mode == "wrong_types":  # wrongly typed members are skipped: no candidate
        return 200, "Connection successful but unrecognized response"
    return 401, "API Key is invalid or quota exceeded"


def prepare_chat(srv, admin, fakes):
    db_execute(srv, "UPDATE settings SET gemini_api_key = ? WHERE id = 1",
               (seal("AIzaStoredKey-0123456789"),))


def send_chat(srv, admin, ctx):
    r = admin.post(V1 + "/auth/ai/chat", json={"message": "hello"}, timeout=CLIENT_TIMEOUT)
    body = r.json()
    if r.status_code == 200:
        return 200, body
    return r.status_code, (body["code"], body["message"].startswith("Generation error: "))


def want_chat(mode):
    if mode == "wrong_types":
        return 200, {"reply": EMPTY_REPLY}
    return 500, ("INTERNAL_ERROR", True)


def updater_env(fake, deadline):
    return {"QV_UPDATER_API_BASE_URL": fake.url(), "QV_UPDATER_TIMEOUT": deadline}


def send_update_check(srv, admin, ctx):
    r = admin.get(V1 + "/auth/system/update/check", timeout=CLIENT_TIMEOUT)
    body = r.json()
    if is_alt(srv) and r.status_code == 500:
        # The other program answers a release host it cannot reach with its own 500; for this
        # table that is the same outcome as the main program's unresolved answer.
        assert body == {"code": "INTERNAL_ERROR",
                        "message": "Failed to reach GitHub API for stable release"}, body
        return 200, (UNKNOWN, False, "Could not fetch latest updates.")
    return r.status_code, (body["latestVersion"], body["updateAvailable"], body["message"])


def want_update_check(mode):
    return 200, (UNKNOWN, False, "Could not fetch latest updates.")


def google_env(fake, deadline):
    return {"QV_GOOGLE_AUTH_URL": fake.url("/auth"), "QV_GOOGLE_TOKEN_URL": fake.url("/token"),
           "QV_GOOGLE_USERINFO_URL": fake.url("/userinfo"),
           "GOOGLE_CLIENT_ID": "client-1", "GOOGLE_CLIENT_SECRET": "secret-1",
           "GOOGLE_REDIRECT_URI": "http://127.0.0.1/cb", "QV_GOOGLE_TIMEOUT": deadline}


def send_google_callback(srv, admin, ctx):
    headers = {"User-Agent": USER_AGENT}
    r = srv.get(V1 + "/public/auth/google/login", allow_redirects=False, headers=headers)
    state = r.cookies.get("oauth2_state")
    q = urllib.parse.urlencode({"code": "code-1", "state": state})
    r = srv.get(V1 + "/public/auth/google/callback?" + q, cookies={"oauth2_state": state},
                allow_redirects=False, headers=headers, timeout=CLIENT_TIMEOUT)
    return r.status_code, r.headers.get("Location", "").removeprefix(srv.base)


def want_google_token(mode):
    return 307, "/login?error=" + ("token_exchange_failed" if mode in TRANSPORT
                                   else "no_access_token")


def want_google_userinfo(mode):
    return 307, "/login?error=" + ("userinfo_failed" if mode in TRANSPORT else "no_google_id")


def transmission_env(fake, deadline):
    return {"QV_TRANSMISSION_RPC_URL": fake.url("/transmission/rpc"),
            "QV_TRANSMISSION_TIMEOUT": deadline}


def send_bandwidth_apply(srv, admin, ctx):
    r = admin.post(V1 + "/admin/ai/bandwidth/apply", json={"upload_kbps": 1, "download_kbps": 2},
                   timeout=CLIENT_TIMEOUT)
    body = r.json()
    if r.status_code == 200:
        rpc = body["rpc_response"]
        # The daemon's answer is passed on as text, cut at the megabyte the server keeps.
        return 200, (body["message"], rpc[:6] if len(rpc) > 64 else rpc, len(rpc) <= 1 << 20)
    return r.status_code, body


def want_bandwidth_apply(mode):
    applied = "Limits applied successfully to Torrent engine via RPC"
    if mode == "huge":
        return 200, (applied, "[0,0,0", True)
    if mode == "garbage":
        return 200, (applied, "<html>\x00\ufffd\ufffd not { json", True)
    if mode == "wrong_types":
        return 200, (applied, json.dumps(MisbehavingHTTP.WRONG_TYPES)[:6], True)
    return 504, {"code": "GATEWAY_TIMEOUT", "message": "Torrent daemon RPC timeout or unreachable"}


def channel_env(fake, deadline):
    return {"QV_TELEGRAM_API_URL": fake.url(), "QV_NOTIFY_POST_TIMEOUT": deadline,
            "QV_NOTIFY_RETRY_WAIT": "10ms"}


CHANNEL_CONFIGS = {
    "custom": lambda fake: {"url": fake.url("/hook/secret-path")},
    "slack": lambda fake: {"url": fake.url("/services/T0/B0/slack-secret")},
    "discord": lambda fake: {"url": fake.url("/api/webhooks/1/discord-secret")},
    "telegram": lambda fake: {"bot_token": "4242:TELEGRAMTOKEN", "chat_id": "7"},
}


def prepare_channels(srv, admin, fakes):
    ids = {}
    for kind, config in CHANNEL_CONFIGS.items():
        r = admin.post(V1 + "/admin/notifications/channels",
                       json={"name": kind, "type": kind, "config": config(fakes[0])})
        assert r.status_code == 201, r.text
        ids[kind] = r.json()["id"]
    return ids


def send_channel_tests(srv, admin, ids):
    """Tests every channel; the answers and the delivery rows they left, by channel type."""
    got = {}
    for kind, cid in ids.items():
        before = db_query(srv, "SELECT count(*) FROM notification_delivery_log")[0][0]
        r = admin.post(f"{V1}/admin/notifications/channels/{cid}/test", timeout=CLIENT_TIMEOUT)
        rows = db_query(srv, "SELECT channel_type, status, attempts FROM "
                             "notification_delivery_log ORDER BY id")[before:]
        got[kind] = (r.status_code, r.json()["message"], rows)
    return 200, got


def want_channel_tests(mode):
    # Only the status matters to a delivery: a 200 is one, however much (or little) follows.
    outcome = ("failed", 3) if mode in TRANSPORT and mode != "huge" else ("delivered", 1)
    return 200, {kind: (200, f"Test notification sent to {kind}", [(kind, *outcome)])
                 for kind in CHANNEL_CONFIGS}


class Party:
    """One outside party: `env(fakes, deadline)` the settings that point the server at the
    fakes, `prepare(srv, admin, fakes)` what the request needs (its result is the `ctx` of
    `send(srv, admin, ctx)`, which returns (status, what)), and `want(mode)` the expected
    (status, what)."""

    def __init__(self, name, env, send, want, prepare=None):
        self.name, self.env, self.send, self.want = name, env, send, want
        self.prepare = prepare or (lambda srv, admin, fakes: None)

    def __repr__(self):
        return self.name


def google_userinfo_env(fakes, deadline):
    """Google's token endpoint well-behaved (the FakeGoogle), its userinfo endpoint not."""
    good, bad = fakes
    env = google_env(good, deadline)
    env["QV_GOOGLE_USERINFO_URL"] = bad.url("/userinfo")
    return env


PARTIES = [
    Party("gemini key test", lambda f, d: gemini_env(f[0], d), send_test_key, want_test_key),
    Party("gemini chat", lambda f, d: gemini_env(f[0], d), send_chat, want_chat, prepare_chat),
    Party("github update check", lambda f, d: updater_env(f[0], d), send_update_check,
          want_update_check),
    Party("google token", lambda f, d: google_env(f[0], d), send_google_callback,
          want_google_token),
    Party("google userinfo", google_userinfo_env, send_google_callback, want_google_userinfo),
    Party("transmission", lambda f, d: transmission_env(f[0], d), send_bandwidth_apply,
          want_bandwidth_apply),
    Party("delivery channels", lambda f, d: channel_env(f[0], d), send_channel_tests,
          want_channel_tests, prepare_channels),
]


def start(make_server, party, fakes, deadline):
    srv = make_server(party.env(fakes, deadline))
    admin = sign_in_admin(srv)
    ctx = party.prepare(srv, admin, fakes)
    return srv, admin, ctx


@pytest.fixture
def fakes_for(misbehaving_http, fake_google):
    """fakes_for(party, mode): the misbehaving server (and, for Google's userinfo cases, the
    well-behaved fake token endpoint before it)."""
    def make(party, mode):
        bad = misbehaving_http(mode)
        return [fake_google, bad] if party.name == "google userinfo" else [bad]
    return make


@pytest.mark.parametrize("party", PARTIES, ids=lambda p: p.name.replace(" ", "-"))
def test_each_misbehaviour_ends_with_the_routes_error(make_server, fakes_for, party):
    fakes = fakes_for(party, "hold")
    bad = fakes[-1]
    srv, admin, ctx = start(make_server, party, fakes, DEADLINE)
    wrong = {}
    for mode in MisbehavingHTTP.MODES:
        bad.mode = mode
        seen = len(bad.received())
        before, sent_before = peak_memory_kib(srv), bad.sent_bytes()
        got = party.send(srv, admin, ctx)
        if got != party.want(mode):
            wrong[mode] = (got, party.want(mode))
        if len(bad.received()) == seen:
            wrong[mode] = "the fake was never asked"
        if mode == "huge":
            # The server reads no more of an answer than it keeps: its peak memory stays put,
            # and it hangs up long before the deadline lets gigabytes through (what the fake
            # pushed is what the server read, plus the sockets' buffers).
            grown = peak_memory_kib(srv) - before
            if grown > 64 * 1024:
                wrong[mode] = f"peak memory grew by {grown} KiB"
            if bad.sent_bytes() - sent_before > 256 << 20:
                wrong[mode] = f"{bad.sent_bytes() - sent_before} bytes read"
    assert wrong == {}, (wrong, srv.log()[-3000:])
    # And the server is still whole.
    assert srv.get("/health/live").status_code == 200


HUNDRED = 100


@pytest.mark.parametrize("store", ["database", "redis"])
# The chat has a budget of its own (a hundred would mostly be refused) and the userinfo case
# reaches the same route as the token one.
@pytest.mark.parametrize("party", [p for p in PARTIES
                                   if p.name not in ("gemini chat", "google userinfo")],
                         ids=lambda p: p.name.replace(" ", "-"))
def test_a_hundred_hanging_calls_starve_neither_probe_nor_session(
        make_server, fakes_for, request, party, store):
    """A hundred requests held by a silent outside party (its deadline far beyond the test's
    client time-outs) leave the liveness probe and a session read answered; once the party
    lets go, every one of the hundred ends with the route's error."""
    fakes = fakes_for(party, "hold")
    bad = fakes[-1]
    if store == "redis":
        redis = request.getfixturevalue("redis_server")
        env_extra = {"REDIS_ADDR": redis.addr}
    else:
        env_extra = {}
    srv = make_server({**party.env(fakes, "10m"), **env_extra})
    admin = sign_in_admin(srv)
    ctx = party.prepare(srv, admin, fakes)
    if party.name == "delivery channels":  # one channel is enough to hold a request
        ctx = {"custom": ctx["custom"]}
    pool = concurrent.futures.ThreadPoolExecutor(HUNDRED)
    try:
        calls = [pool.submit(party.send, srv, admin, ctx) for _ in range(HUNDRED)]
        # Wait until the outside party holds as many as the server will send it at once.
        assert wait_until(lambda: bad.held() > 0, timeout=30), srv.log()[-2000:]
        settled, last = 0, -1
        while settled < 5:
            time.sleep(0.2)
            now = bad.held()
            settled, last = (settled + 1, now) if now == last else (0, now)
        assert not any(c.done() for c in calls), [c.result() for c in calls if c.done()][:3]
        for _ in range(3):
            live = requests.get(srv.url("/health/live"), timeout=10)
            assert live.status_code == 200
            session = admin.get(V1 + "/auth/session", timeout=10)
            assert session.status_code == 200, session.text
            assert session.json()["username"] == admin.username
        bad.release()
        want = party.want("hold")
        if party.name == "delivery channels":
            want = (200, {"custom": want[1]["custom"]})
        results = [c.result(timeout=CLIENT_TIMEOUT) for c in calls]
        if party.name == "delivery channels":
            # Concurrent tests share the delivery log: each answer is checked, not the rows.
            results = [(s, {k: v[:2] for k, v in got.items()}) for s, got in results]
            want = (200, {k: v[:2] for k, v in want[1].items()})
        assert [r for r in results if r != want] == []
    finally:
        bad.release()
        pool.shutdown(wait=True)
