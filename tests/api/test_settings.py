"""The settings endpoints: the row read with provider keys opened and masked, saves that seal
new keys and keep masked or empty ones, the overwrite of omitted fields, bad bodies, and who
may read and save."""
import base64
import os

import pytest
import requests
from qvhelpers import V1, bearer, db_execute, db_query, is_alt, post_login, session_token

PREFIXES = ["/api", V1]


def stored(srv, column):
    return db_query(srv, f"SELECT {column} FROM settings WHERE id = 1")[0][0]


def foreign_secret():
    """A stored-secret value sealed under some other master key: it never opens here."""
    return "enc:v1:" + base64.b64encode(os.urandom(48)).decode()


def plain_user_token(srv, admin):
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT 'plain', password_hash, 'user' FROM users WHERE role = 'admin'")
    r = post_login(srv, "plain", admin.password)
    assert r.status_code == 200, r.text
    return session_token(r)


GEMINI_39 = "AIzaSyA-abcdefghijklmnopqrstuvwxyz01234"


@pytest.mark.parametrize("stored_key, shown", [
    (GEMINI_39, "****1234"),
    ("abc", "abc"),
    ("abcd", "abcd"),
    ("abcde", "****bcde"),
    ("", ""),
    (None, ""),
])
def test_stored_keys_are_masked(server, admin_client, stored_key, shown):
    assert len(GEMINI_39) == 39
    db_execute(server, "UPDATE settings SET gemini_api_key = ? WHERE id = 1", (stored_key,))
    for prefix in PREFIXES:
        for group in ("auth", "admin"):
            r = admin_client.get(f"{prefix}/{group}/settings")
            assert r.status_code == 200, r.text
            assert r.json()["geminiApiKey"] == shown


def test_key_sealed_under_another_master_key_shows_the_end_of_its_text(server, admin_client):
    value = foreign_secret()
    db_execute(server, "UPDATE settings SET gemini_api_key = ? WHERE id = 1", (value,))
    r = admin_client.get(f"{V1}/admin/settings")
    assert r.status_code == 200
    assert r.json()["geminiApiKey"] == "****" + value[-4:]


def test_seeded_row_reads_back_in_payload_order(server, admin_client):
    r = admin_client.get(f"{V1}/auth/settings")
    assert r.status_code == 200
    body = r.json()
    assert list(body)[:8] == ["aiModel", "systemPrompt", "language", "timezone", "updateChannel",
                              "defaultDashboard", "setupCompleted", "geminiApiKey"]
    assert body["language"] == "en" and body["timezone"] == "UTC"
    assert body["setupCompleted"] is False
    assert "updated_at" not in body and "backup_schedule_mode" not in body


def test_new_key_is_sealed_and_masked_or_empty_sends_keep_it(server, admin_client):
    new_key = "gemini-key-0123456789-WXYZ"
    r = admin_client.put(f"{V1}/admin/settings",
                         json={"aiModel": "gemini-2.5-pro", "geminiApiKey": new_key})
    assert r.status_code == 200, r.text
    assert r.json()["message"] == "Settings saved successfully"
    assert r.json()["data"]["geminiApiKey"] == ""
    assert new_key not in r.text
    sealed = stored(server, "gemini_api_key")
    assert sealed.startswith("enc:v1:") and new_key not in sealed
    assert admin_client.get(f"{V1}/admin/settings").json()["geminiApiKey"] == "****WXYZ"

    for sent in ("****WXYZ", "", "****anything", None):
        body = {"aiModel": "gemini-2.5-pro"}
        if sent is not None:
            body["geminiApiKey"] = sent
        r = admin_client.put(f"{V1}/admin/settings", json=body)
        assert r.status_code == 200, r.text
        assert stored(server, "gemini_api_key") == sealed, sent


@pytest.mark.only_program("quorvelane")
def test_each_provider_key_is_sealed_on_its_own(server, admin_client):
    db_execute(server, "UPDATE settings SET openai_api_key = 'enc:v1:kept' WHERE id = 1")
    r = admin_client.put(f"{V1}/admin/settings",
                         json={"anthropicApiKey": "sk-ant-123456789", "openaiApiKey": "****kept"})
    assert r.status_code == 200, r.text
    data = r.json()["data"]
    assert data["openaiApiKey"] == "" and data["anthropicApiKey"] == ""
    assert stored(server, "openai_api_key") == "enc:v1:kept"
    assert stored(server, "anthropic_api_key").startswith("enc:v1:")
    got = admin_client.get(f"{V1}/admin/settings").json()
    assert got["anthropicApiKey"] == "****6789"
    assert got["openaiApiKey"] == "****kept"  # does not open: its stored text, masked


def test_omitted_fields_are_overwritten(server, admin_client):
    full = {"aiModel": "m", "systemPrompt": "p", "language": "de", "timezone": "Europe/Berlin",
            "updateChannel": "beta", "defaultDashboard": "media", "setupCompleted": True,
            "lmStudioEndpoint": "http://127.0.0.1:1", "ollamaEndpoint": "http://127.0.0.1:2",
            "anthropicEndpoint": "http://127.0.0.1:3"}
    assert admin_client.put(f"{V1}/admin/settings", json=full).status_code == 200
    r = admin_client.put(f"{V1}/admin/settings", json={"aiModel": "gemini-2.5-pro"})
    assert r.status_code == 200
    data = r.json()["data"]
    got = admin_client.get(f"{V1}/admin/settings").json()
    for body in (data, got):
        assert body["aiModel"] == "gemini-2.5-pro"
        for key in ("systemPrompt", "language", "timezone", "updateChannel", "defaultDashboard"):
            assert body[key] == "", key
        assert body["setupCompleted"] is False
    if not is_alt(server):  # the other program's schema has no provider columns
        assert db_query(server, "SELECT lm_studio_endpoint, ollama_endpoint, anthropic_endpoint "
                                "FROM settings") == [("", "", "")]


def test_quotes_round_trip(server, admin_client):
    body = {"systemPrompt": "Don't say 'never'", "geminiApiKey": "it's-a-key'"}
    assert admin_client.put(f"{V1}/admin/settings", json=body).status_code == 200
    got = admin_client.get(f"{V1}/admin/settings").json()
    assert got["systemPrompt"] == "Don't say 'never'"
    assert got["geminiApiKey"] == "****key'"


def test_update_time_moves_with_a_save(server, admin_client):
    db_execute(server, "UPDATE settings SET updated_at = '2001-01-01 00:00:00'")
    assert admin_client.put(f"{V1}/admin/settings", json={}).status_code == 200
    assert stored(server, "updated_at") != "2001-01-01 00:00:00"


@pytest.mark.parametrize("body", [
    '{"aiModel": 5}',
    '{"setupCompleted": "yes"}',
    '{"geminiApiKey": ["a"]}',
    '[]',
    'not json',
])
def test_bodies_of_the_wrong_shape_are_refused(server, admin_client, body):
    before = db_query(server, "SELECT * FROM settings")
    r = admin_client.put(f"{V1}/admin/settings", data=body,
                         headers={"Content-Type": "application/json"})
    assert r.status_code == 400, r.text
    assert r.json()["code"] == "BAD_REQUEST"
    assert db_query(server, "SELECT * FROM settings") == before


@pytest.mark.parametrize("column", ["ai_model", "language", "setup_completed"])
def test_null_in_a_general_column_fails_the_read(server, admin_client, column):
    db_execute(server, f"UPDATE settings SET {column} = NULL")
    r = admin_client.get(f"{V1}/admin/settings")
    assert r.status_code == 500
    assert r.json() == {"code": "INTERNAL_ERROR", "message": "Failed to load settings"}


@pytest.mark.only_program("quorvelane")  # the other program has no endpoint columns
def test_null_endpoint_reads_as_empty(server, admin_client):
    db_execute(server, "UPDATE settings SET ollama_endpoint = NULL, gemini_api_key = NULL")
    r = admin_client.get(f"{V1}/admin/settings")
    assert r.status_code == 200
    assert r.json()["ollamaEndpoint"] == "" and r.json()["geminiApiKey"] == ""


def test_missing_row_fails_the_read(server, admin_client):
    db_execute(server, "DELETE FROM settings")
    assert admin_client.get(f"{V1}/auth/settings").status_code == 500


def test_plain_user_reads_but_cannot_save(server, admin_client):
    token = plain_user_token(server, admin_client)
    before = db_query(server, "SELECT * FROM settings")
    for prefix in PREFIXES:
        r = server.get(f"{prefix}/auth/settings", headers=bearer(token))
        assert r.status_code == 200, r.text
        r = server.get(f"{prefix}/admin/settings", headers=bearer(token))
        assert r.status_code == 403
        r = requests.put(server.url(f"{prefix}/admin/settings"), headers=bearer(token),
                         json={"aiModel": "x"}, timeout=10)
        assert r.status_code == 403
        assert r.json()["code"] == "FORBIDDEN"
        r = requests.put(server.url(f"{prefix}/auth/settings"), headers=bearer(token),
                         json={"aiModel": "x"}, timeout=10)
        assert r.status_code in (404, 405)
    assert db_query(server, "SELECT * FROM settings") == before


@pytest.mark.only_program("quorvelane-alt")
def test_the_other_programs_payload_has_eight_members_and_saves_only_them(server, admin_client):
    r = admin_client.get(f"{V1}/admin/settings")
    assert r.status_code == 200
    assert list(r.json()) == ["aiModel", "systemPrompt", "language", "timezone", "updateChannel",
                              "defaultDashboard", "setupCompleted", "geminiApiKey"]
    assert r.json()["aiModel"] == "gemini-2.5-pro"
    # Provider fields are no part of its payload: sent, they are ignored, not stored.
    r = admin_client.put(f"{V1}/admin/settings", json={"aiModel": "m", "geminiApiKey": "abcd",
                                                       "openaiApiKey": "sk-never"})
    assert r.status_code == 200, r.text
    assert list(r.json()["data"]) == list(admin_client.get(f"{V1}/admin/settings").json())
    assert stored(server, "gemini_api_key").startswith("enc:v1:")
    assert admin_client.get(f"{V1}/admin/settings").json()["geminiApiKey"] == "abcd"
    for kept in ("", "****abcd"):
        assert admin_client.put(f"{V1}/admin/settings",
                                json={"aiModel": "m2", "geminiApiKey": kept}).status_code == 200
        assert admin_client.get(f"{V1}/admin/settings").json()["geminiApiKey"] == "abcd"
