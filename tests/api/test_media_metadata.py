"""The media metadata routes against the real binary, over trees of empty files and a local
Gemini stand-in: path checks before anything starts, a scan to its end with its rows stored,
a regular file reported by the status, and the results list."""
import json
import time

import pytest
from conftest import wait_until
from fakegemini import FakeGemini
from qvhelpers import db_query, sign_in_admin

PREFIXES = ["/api", "/api/v1"]
NO_KEY = {"code": "INTERNAL_ERROR",
          "message": "Gemini API key not configured. Set it in Settings → Veskari Engine."}


@pytest.fixture
def gemini():
    g = FakeGemini()
    yield g
    g.close()


def media_admin(make_server, gemini, key="test-gemini-key"):
    return sign_in_admin(make_server({"QV_GEMINI_API_URL": gemini.url(), "GEMINI_API_KEY": key,
                                      "QV_ENRICH_BATCH_PAUSE": "10ms"}))


def finished(admin):
    status = {}

    def done():
        status.update(admin.get("/api/v1/admin/ai/metadata/status").json())
        return status["scanning"] is False

    assert wait_until(done, timeout=20), status
    return status


def test_path_checks_come_before_the_scan(make_server, gemini, workdir):
    admin = media_admin(make_server, gemini)
    (workdir / "a..b").mkdir()
    for body, status, message in [
        ({}, 400, None),
        ({"path": ""}, 400, None),
        ("not json", 400, None),
        ({"path": "../media"}, 400, "Path traversal not allowed"),
        ({"path": str(workdir / "a..b")}, 400, "Path traversal not allowed"),
        ({"path": str(workdir / "missing")}, 400, "Directory does not exist"),
    ]:
        for prefix in PREFIXES:
            kw = {"data": body, "headers": {"Content-Type": "application/json"}} \
                if isinstance(body, str) else {"json": body}
            r = admin.post(prefix + "/admin/ai/metadata/scan", **kw)
            assert r.status_code == status, (body, r.text)
            assert r.json()["code"] == "BAD_REQUEST"
            if message:
                assert r.json()["message"] == message
    assert gemini.received() == []
    assert admin.get("/api/v1/admin/ai/metadata/results").text == "[]"
    assert admin.get("/api/admin/ai/metadata/status").json() == {
        "done": 0, "error": "", "progress": 0, "scanning": False, "total": 0}


def test_without_a_key_no_scan_starts(make_server, gemini, workdir):
    admin = media_admin(make_server, gemini, key=None)
    (workdir / "media").mkdir()
    r = admin.post("/api/v1/admin/ai/metadata/scan", json={"path": str(workdir / "media")})
    assert r.status_code == 500
    assert r.json() == NO_KEY


def test_a_scan_runs_to_its_end_and_stores_its_rows(make_server, gemini, workdir):
    admin = media_admin(make_server, gemini)
    media = workdir / "media"
    (media / "sub").mkdir(parents=True)
    (media / "Movie.MKV").write_bytes(b"")
    (media / "notes.txt").write_bytes(b"")
    (media / "sub" / "Movie.en.srt").write_bytes(b"")
    gemini.script("```json\n" + json.dumps([
        {"filename": "Movie.MKV", "title": "Movie", "year": "1999", "language": "en",
         "quality": "1080p", "subtitles": []},
        {"filename": "Movie.en.srt", "title": "Movie", "year": "unknown", "language": "en",
         "quality": "unknown"},
    ]) + "\n```")
    r = admin.post("/api/v1/admin/ai/metadata/scan",
                   json={"path": str(media) + "/../media/"})
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "Metadata enrichment scan started", "path": str(media)}
    status = finished(admin)
    assert status == {"done": 2, "error": "", "progress": 100, "scanning": False, "total": 2}
    prompt = gemini.prompts()[0]
    assert "- Movie.MKV (.mkv, 0 bytes)\n- Movie.en.srt (.srt, 0 bytes)\n" in prompt
    assert "notes.txt" not in prompt
    rows = admin.get("/api/admin/ai/metadata/results").json()
    by_name = {row["filename"]: row for row in rows}
    assert by_name["Movie.MKV"]["file_path"] == str(media / "Movie.MKV")
    assert by_name["Movie.MKV"]["subtitles_json"] == "[]"
    assert by_name["Movie.en.srt"]["subtitles_json"] == "null"
    assert list(rows[0]) == ["id", "file_path", "filename", "title", "year", "language",
                             "quality", "subtitles_json", "enriched_at"]
    assert db_query(admin.srv, "SELECT COUNT(*) FROM media_metadata")[0][0] == 2


def test_a_regular_file_is_accepted_and_the_status_tells_why_nothing_ran(make_server, gemini,
                                                                         workdir):
    admin = media_admin(make_server, gemini)
    f = workdir / "film.mkv"
    f.write_bytes(b"")
    r = admin.post("/api/v1/admin/ai/metadata/scan", json={"path": str(f)})
    assert r.status_code == 200, r.text
    status = finished(admin)
    assert status["error"] == "path is not a directory: " + str(f)
    assert status["scanning"] is False
    assert gemini.received() == []


def test_routes_are_for_administrators_only(make_server, gemini):
    srv = make_server({"QV_GEMINI_API_URL": gemini.url()})
    import requests
    for method, path in [("POST", "/ai/metadata/scan"), ("GET", "/ai/metadata/status"),
                         ("GET", "/ai/metadata/results")]:
        r = requests.request(method, srv.url("/api/v1/admin" + path), timeout=20)
        assert r.status_code == 401


def test_a_second_scan_while_one_runs_is_a_conflict(make_server, gemini, workdir):
    admin = media_admin(make_server, gemini)
    media = workdir / "media"
    media.mkdir()
    (media / "a.mkv").write_bytes(b"")
    gemini.script('[{"filename": "a.mkv", "title": "A", "year": "2001", "language": "en", '
                  '"quality": "720p", "subtitles": ["en"]}]')
    gemini.gate.clear()
    try:
        assert admin.post("/api/v1/admin/ai/metadata/scan",
                          json={"path": str(media)}).status_code == 200
        assert wait_until(lambda: len(gemini.received()) == 1, timeout=20)
        r = admin.post("/api/admin/ai/metadata/scan", json={"path": str(media)})
        assert r.status_code == 409, r.text
        assert r.json() == {"code": "CONFLICT", "message": "A scan is already in progress"}
        assert admin.get("/api/v1/admin/ai/metadata/status").json()["scanning"] is True
    finally:
        gemini.gate.set()
    assert finished(admin)["done"] == 1
    rows = admin.get("/api/v1/admin/ai/metadata/results").json()
    assert [(r["title"], r["subtitles_json"]) for r in rows] == [("A", '["en"]')]
