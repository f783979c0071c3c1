"""The advisor routes against the real binary: bandwidth limits applied to a local stand-in for
the Transmission daemon (at QV_TRANSMISSION_RPC_URL), and the metrics history read back by
period (the alternative program always reads 30 days)."""
import http.server
import json
import threading

import pytest
from conftest import LocalHTTPFake, free_port
from qvhelpers import db_execute, sign_in_admin

PREFIXES = ["/api", "/api/v1"]


class FakeTransmission(LocalHTTPFake):
    """Answers the RPC path with scripted (status, session id) pairs (the last repeats) and
    records each request's body and session-id header."""

    def __init__(self, script):
        self.script = script
        self.requests = []
        self._lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with fake._lock:
                    n = len(fake.requests)
                    status, sid = fake.script[min(n, len(fake.script) - 1)]
                    fake.requests.append({"path": self.path, "body": json.loads(raw),
                                          "sid": self.headers.get("X-Transmission-Session-Id"),
                                          "type": self.headers.get("Content-Type")})
                body = b'{"arguments":{},"result":"success"}'
                self.send_response(status)
                if sid:
                    self.send_header("X-Transmission-Session-Id", sid)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._serve(Handler)

    def url(self):
        return f"http://127.0.0.1:{self.port}/transmission/rpc"


@pytest.fixture
def daemon():
    d = FakeTransmission([(409, "sid-1"), (200, None)])
    yield d
    d.close()


@pytest.mark.parametrize("prefix", PREFIXES)
def test_limits_reach_the_daemon_after_its_session_handshake(make_server, daemon, prefix):
    admin = sign_in_admin(make_server({"QV_TRANSMISSION_RPC_URL": daemon.url()}))
    r = admin.post(prefix + "/admin/ai/bandwidth/apply", json={})
    assert r.status_code == 200, r.text
    assert r.json() == {"download_kbps": 0,
                        "message": "Limits applied successfully to Torrent engine via RPC",
                        "rpc_response": '{"arguments":{},"result":"success"}', "upload_kbps": 0}
    sent = daemon.received()
    assert [s["sid"] for s in sent] == [None, "sid-1"]
    want = {"method": "session-set",
            "arguments": {"alt-speed-down": 0, "alt-speed-enabled": True, "alt-speed-up": 0}}
    assert all(s["body"] == want and s["type"] == "application/json" for s in sent)
    assert sent[0]["path"] == "/transmission/rpc"


@pytest.mark.parametrize("body,status,code", [
    ({"upload_kbps": 1.5}, 400, "BAD_REQUEST"),
    ({"upload_kbps": 64, "download_kbps": 128}, 502, "BAD_GATEWAY"),
])
def test_bad_bodies_and_a_rejecting_daemon(make_server, body, status, code):
    d = FakeTransmission([(401, None)])
    try:
        admin = sign_in_admin(make_server({"QV_TRANSMISSION_RPC_URL": d.url()}))
        r = admin.post("/api/v1/admin/ai/bandwidth/apply", json=body)
        assert r.status_code == status, r.text
        assert r.json()["code"] == code
        if status == 502:
            assert r.json()["details"] == {"status": 401}
            assert len(d.received()) == 1
        else:
            assert d.received() == []
    finally:
        d.close()


def test_no_daemon_listening_is_a_gateway_timeout(make_server):
    url = f"http://127.0.0.1:{free_port()}/transmission/rpc"
    admin = sign_in_admin(make_server({"QV_TRANSMISSION_RPC_URL": url}))
    r = admin.post("/api/v1/admin/ai/bandwidth/apply", json={"upload_kbps": 1})
    assert r.status_code == 504, r.text
    assert r.json() == {"code": "GATEWAY_TIMEOUT",
                        "message": "Torrent daemon RPC timeout or unreachable"}


def add_rows(srv, ages_days):
    for age in ages_days:
        db_execute(srv, "INSERT INTO metrics_history (timestamp, cpu_avg, mem_used_gb, "
                        "mem_total_gb, disk_read_bps, disk_write_bps, net_rx_bytes, "
                        "net_tx_bytes, load_avg_1, active_conns) VALUES "
                        "(datetime('now', ?), ?, 1, 2, 3, 4, 5, 6, 0.5, 7)",
                   (f"-{age} days", float(age)))


def test_history_reads_the_asked_period_oldest_first(make_server, binary):
    admin = sign_in_admin(make_server())
    assert admin.get("/api/v1/admin/ai/predictions/history").json() == []
    add_rows(admin.srv, [5, 60, 20, 1])
    alt = binary.name == "quorvelane-alt"
    for query, want in [("", [60, 20, 5, 1]), ("?days=0", [60, 20, 5, 1]),
                        ("?days=-5", [60, 20, 5, 1]), ("?days=abc", [60, 20, 5, 1]),
                        ("?days=7", [5, 1]), ("?days=30", [20, 5, 1])]:
        if alt:
            want = [20, 5, 1]  # the alternative program always reads 30 days
        for prefix in PREFIXES:
            r = admin.get(prefix + "/admin/ai/predictions/history" + query)
            assert r.status_code == 200, r.text
            rows = r.json()
            assert [row["cpu_avg"] for row in rows] == want, (query, rows)
    row = admin.get("/api/v1/admin/ai/predictions/history").json()[0]
    assert list(row) == ["id", "timestamp", "cpu_avg", "mem_used_gb", "mem_total_gb",
                         "disk_read_bps", "disk_write_bps", "net_rx_bytes", "net_tx_bytes",
                         "load_avg_1", "active_conns"]
    assert row["timestamp"].endswith("Z")


NO_KEY = {"code": "INTERNAL_ERROR",
          "message": "Gemini API key not configured. Set it in Settings → Veskari Engine."}
INSUFFICIENT = {
    "trend_summary": "Insufficient data. Metrics recording has just started. "
                     "Check back after 24-48 hours.",
    "cpu_trend": "unknown", "memory_trend": "unknown", "disk_io_trend": "unknown",
    "network_trend": "unknown",
    "warnings": ["Not enough historical data for trend analysis"],
    "recommendations": ["Allow the metrics recorder to collect at least 24 hours of data"],
    "predicted_bottleneck": "none", "confidence_score": 0}


@pytest.fixture
def gemini():
    from fakegemini import FakeGemini
    g = FakeGemini()
    yield g
    g.close()


def ai_server(make_server, gemini, key="test-gemini-key"):
    return sign_in_admin(make_server({"QV_GEMINI_API_URL": gemini.url(), "GEMINI_API_KEY": key}))


def test_without_a_key_every_advice_route_refuses_and_nothing_is_asked(make_server, gemini):
    admin = ai_server(make_server, gemini, key=None)
    for method, path in [("POST", "/ai/bandwidth/analyze"), ("GET", "/ai/predictions"),
                         ("POST", "/ai/predictions/analyze")]:
        for prefix in PREFIXES:
            r = admin.request(method, prefix + "/admin" + path)
            assert r.status_code == 500, r.text
            assert r.json() == NO_KEY
    assert gemini.received() == []


def test_empty_history_gives_the_fixed_report_without_asking(make_server, gemini):
    admin = ai_server(make_server, gemini)
    for method, path in [("GET", "/api/v1/admin/ai/predictions"),
                         ("POST", "/api/admin/ai/predictions/analyze")]:
        r = admin.request(method, path)
        assert r.status_code == 200, r.text
        assert r.json() == INSUFFICIENT
    assert gemini.received() == []


def test_predictions_summarise_the_history_and_both_routes_agree(make_server, gemini):
    admin = ai_server(make_server, gemini)
    add_rows(admin.srv, [3, 2, 1])
    gemini.script('```json\n{"cpu_trend": "stable", "warnings": ["w"], '
                  '"predicted_bottleneck": "none", "confidence_score": 0.5}\n```')
    got = admin.get("/api/v1/admin/ai/predictions")
    again = admin.post("/api/v1/admin/ai/predictions/analyze")
    assert got.status_code == 200, got.text
    assert got.json() == again.json()
    assert got.json()["cpu_trend"] == "stable" and got.json()["recommendations"] is None
    prompt = gemini.prompts()[0]
    assert "Data points: 3 (spanning up to 30 days)\n\nCPU: avg=2.0%, peak=3.0%\n" in prompt
    recent = prompt.split("Recent snapshots (newest):\n")[1].splitlines()[:3]
    assert [line.split("CPU:")[1].split("%")[0] for line in recent] == ["3.0", "2.0", "1.0"]
    assert all(r["key"] == "test-gemini-key" for r in gemini.received())

    gemini.script('{"confidence_score": "high"}')
    r = admin.get("/api/v1/admin/ai/predictions")
    assert r.status_code == 500
    assert r.json()["message"].startswith(
        "Prediction analysis failed: failed to parse AI response: ")


def test_bandwidth_advice_reads_the_answer_strictly(make_server, gemini):
    admin = ai_server(make_server, gemini)
    gemini.script('{"recommended_upload_kbps": 1500.5}')
    r = admin.post("/api/v1/admin/ai/bandwidth/analyze")
    assert r.status_code == 500, r.text
    assert r.json()["message"].startswith(
        "Bandwidth analysis failed: failed to parse AI response: ")
    gemini.script('```json\n{"recommended_upload_kbps": 1500, "recommended_download_kbps": 9000, '
                  '"reasoning": "r", "confidence": 0.9, "swarm_health": "healthy", '
                  '"suggestions": ["s"], "unknown": true}\n```')
    r = admin.post("/api/admin/ai/bandwidth/analyze")
    assert r.status_code == 200, r.text
    assert r.json() == {"recommended_upload_kbps": 1500, "recommended_download_kbps": 9000,
                        "reasoning": "r", "confidence": 0.9, "swarm_health": "healthy",
                        "suggestions": ["s"]}
    prompt = gemini.prompts()[-1]
    assert prompt.startswith("You are a seedbox bandwidth optimization expert.")
    assert "Current System Metrics:\nCPU Usage: " in prompt
