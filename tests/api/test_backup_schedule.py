"""The smart backup scheduler through its endpoints and the running server: the status without
and with a window, bad switches, a switch to smart that answers before a slow AI has replied,
the switch back to manual, stored state at start-up, and a due run that makes a backup file."""
import datetime
import json
import pathlib
import threading

import pytest
from conftest import LocalHTTPFake, wait_until
from qvhelpers import V1, db_execute, db_query, sign_in_admin

PREFIXES = ["/api", V1]
STATUS = "/admin/ai/backup/optimal-window"
SWITCH = "/admin/ai/backup/schedule"
# Only the calls a test causes: the first check and the daily recalculation never come round.
QUIET = {"QV_BACKUP_FIRST_CHECK": "1h", "QV_BACKUP_RECALC_PERIOD": "1h"}


class FakeGemini(LocalHTTPFake):
    """A local Gemini API: every generateContent call is recorded and answered with `reply`
    (a text the model "wrote") once `gate` is set."""

    def __init__(self, reply):
        import http.server

        self.reply = reply
        self.gate = threading.Event()
        self.gate.set()
        self.requests = []
        self._lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with fake._lock:
                    fake.requests.append({"path": self.path, "body": json.loads(raw),
                                          "key": self.headers.get("x-goog-api-key")})
                fake.gate.wait(30)
                body = json.dumps({"candidates": [
                    {"content": {"role": "model", "parts": [{"text": fake.reply}]}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._serve(Handler)

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def prompts(self):
        return [r["body"]["contents"][0]["parts"][0]["text"] for r in self.received()]


@pytest.fixture
def gemini():
    g = FakeGemini('```json\n{"optimal_hour": 4, "duration_mins": 25, "confidence": 0.9, '
                   '"reasoning": "quiet", "timezone": "UTC"}\n```')
    yield g
    g.gate.set()
    g.close()


def add_history(srv, rows):
    now = datetime.datetime.now(datetime.timezone.utc)
    for i in range(rows):
        stamp = (now - datetime.timedelta(hours=i + 1)).strftime("%Y-%m-%d %H:%M:%S")
        db_execute(srv, "INSERT INTO metrics_history (timestamp, cpu_avg, load_avg_1) "
                        "VALUES (?, ?, 0.5)", (stamp, 5.0 + i))


def stored(srv):
    return db_query(srv, "SELECT backup_schedule_mode, backup_optimal_window, backup_next_run_at "
                         "FROM settings WHERE id = 1")[0]


def test_manual_status_and_its_key_order(make_server):
    srv = make_server(QUIET)
    admin = sign_in_admin(srv)
    for prefix in PREFIXES:
        r = admin.get(prefix + STATUS)
        assert r.status_code == 200, r.text
        assert r.json() == {"mode": "manual", "running": False}
    assert srv.wait_for_log("smart backup scheduler initialized")


@pytest.mark.parametrize("body", [None, "", '{"mode": ""}', '{"mode": "Smart"}',
                                  '{"mode": "auto"}', '{"mode": 5}', '{}', 'smart'])
def test_bad_switches_are_refused(make_server, body):
    srv = make_server(QUIET)
    admin = sign_in_admin(srv)
    kw = {} if body is None else {"data": body, "headers": {"Content-Type": "application/json"}}
    r = admin.post(V1 + SWITCH, **kw)
    assert r.status_code == 400, r.text
    assert r.json()["code"] == "BAD_REQUEST"
    if body in ('{"mode": "Smart"}', '{"mode": "auto"}'):
        assert r.json()["message"] == "Mode must be 'manual' or 'smart'"
    assert stored(srv)[0] == "manual"


def test_smart_answers_before_a_slow_ai_and_a_later_status_shows_the_window(make_server, gemini):
    srv = make_server(dict(QUIET, QV_GEMINI_API_URL=gemini.url()))
    admin = sign_in_admin(srv)
    assert admin.put(V1 + "/admin/settings",
                     json={"aiModel": "backup-model", "geminiApiKey": "key-for-backups"}
                     ).status_code == 200
    add_history(srv, 10)
    gemini.gate.clear()  # the model takes its time

    r = admin.post(V1 + SWITCH, json={"mode": "smart"})
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == sorted(body)
    assert body["message"] == "Backup schedule mode updated"
    assert body["mode"] == "smart" and body["running"] is True
    assert "optimal_window" not in body and "next_backup_at" not in body
    assert stored(srv)[0] == "smart"

    assert wait_until(lambda: len(gemini.received()) == 1)
    gemini.gate.set()
    assert wait_until(lambda: "optimal_window" in admin.get(V1 + STATUS).json(), timeout=20)
    status = admin.get(V1 + STATUS).json()
    assert list(status) == ["mode", "next_backup_at", "optimal_window", "running"]
    assert list(status["optimal_window"]) == ["optimal_hour", "duration_mins", "confidence",
                                              "reasoning", "timezone"]
    assert status["optimal_window"]["optimal_hour"] == 4
    assert status["next_backup_at"].endswith("T04:00:00Z")
    call = gemini.received()[0]
    assert call["key"] == "key-for-backups"
    assert "backup-model" in call["path"]
    assert "Hourly activity averages (over 30 days):" in gemini.prompts()[0]
    mode, window, next_run = stored(srv)
    assert json.loads(window)["optimal_hour"] == 4
    assert next_run == status["next_backup_at"]

    # Back to manual: no run, not running; the window stays known.
    r = admin.post(V1 + SWITCH, json={"mode": "manual"})
    assert r.status_code == 200
    assert r.json()["running"] is False and "next_backup_at" not in r.json()
    assert stored(srv)[2] == ""
    # And smart again: the run is set from the known window at once, the AI asked anew.
    r = admin.post("/api" + SWITCH, json={"mode": "smart"})
    assert r.json()["next_backup_at"] == status["next_backup_at"]
    assert wait_until(lambda: len(gemini.received()) == 2)


def test_smart_without_a_key_asks_nothing(make_server, gemini):
    srv = make_server(dict(QUIET, QV_GEMINI_API_URL=gemini.url(), GEMINI_API_KEY=None))
    admin = sign_in_admin(srv)
    add_history(srv, 10)
    r = admin.post(V1 + SWITCH, json={"mode": "smart"})
    assert r.status_code == 200
    assert srv.wait_for_log("smart backup: no API key, skipping window calculation")
    assert gemini.received() == []
    assert "optimal_window" not in admin.get(V1 + STATUS).json()


def restart(srv, make_server, env):
    srv.signal()
    assert srv.wait() == 0
    return make_server(env)


def test_stored_window_past_run_makes_one_backup_at_start(make_server, workdir):
    srv = make_server(QUIET)
    db_execute(srv, "UPDATE settings SET backup_schedule_mode = 'smart', "
                    "backup_optimal_window = ?, backup_next_run_at = '2020-01-01T03:00:00Z'",
               (json.dumps({"optimal_hour": 3, "duration_mins": 30, "confidence": 0.5,
                            "reasoning": "r", "timezone": "UTC"}),))
    srv = restart(srv, make_server, dict(QUIET, QV_BACKUP_DUE_CHECK="50ms"))
    backups = pathlib.Path(workdir) / "backups"
    assert wait_until(lambda: backups.is_dir() and any(backups.glob("*.sqlite")), timeout=20), \
        srv.log()[-3000:]
    assert srv.wait_for_log("smart backup: background backup completed")
    assert wait_until(lambda: stored(srv)[2].endswith("T03:00:00Z") and
                      stored(srv)[2] > datetime.datetime.now(datetime.timezone.utc)
                      .strftime("%Y-%m-%dT%H:%M:%SZ"))
    srv.sync_log()
    assert len(list(backups.glob("*.sqlite"))) == 1
    admin = sign_in_admin(srv)
    status = admin.get(V1 + STATUS).json()
    assert status["running"] is True and status["optimal_window"]["optimal_hour"] == 3


def test_unusable_stored_window_is_recalculated_at_start(make_server, gemini):
    env = dict(QUIET, QV_GEMINI_API_URL=gemini.url(), GEMINI_API_KEY="env-key")
    srv = make_server(env)
    add_history(srv, 12)
    db_execute(srv, "UPDATE settings SET backup_schedule_mode = 'smart', "
                    "backup_optimal_window = '{\"optimal_hour\": 30}'")
    srv = restart(srv, make_server, env)
    assert srv.wait_for_log("smart backup: failed to parse cached optimal window")
    assert wait_until(lambda: json.loads(stored(srv)[1] or "{}").get("optimal_hour") == 4,
                      timeout=20), srv.log()[-3000:]
    assert gemini.received()[0]["key"] == "env-key"


def test_shutdown_stops_both_loops(make_server):
    srv = make_server(dict(QUIET, QV_SUBSYSTEM_GRACE=None))
    assert srv.wait_for_log("smart backup scheduler initialized")
    srv.signal()
    assert srv.wait() == 0
    log = srv.log()
    assert "smart backup scheduler: shutdown signal received" in log
    assert "smart backup executor: shutdown signal received" in log
