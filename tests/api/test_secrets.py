"""The master key of stored secrets, loaded at start-up from AES_MASTER_KEY, against the real
binary: which values are taken as the key (seen through the one-time re-encryption of a legacy
plain-text Gemini key, opened here with the expected key bytes), which end the process and with
what message, and the release-mode rule."""
import base64
import math
import sqlite3

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import logparse

PREFIX = "enc:v1:"
LEGACY = "AIza-legacy-plain-gemini-key"
MIGRATED = "[crypto] Successfully migrated legacy gemini_api_key to enc:v1: format"
LOADED = "AES-256-GCM encryption key loaded successfully."
OFF = "WARNING: AES_MASTER_KEY not set. API key encryption is disabled (dev/test mode only)."
RELEASE_FATAL = ("FATAL: AES_MASTER_KEY is required in production (QUORVELANE_MODE=release). "
                 "Set a 32-byte key (raw or base64-encoded) to enable API key encryption.")

KEY32 = bytes(range(1, 33))
B64_KEY = base64.b64encode(KEY32).decode()  # 44 characters, padded
# 32 characters that are valid base64 themselves (decoding to 24 bytes): taken raw.
B64_LOOKING_RAW = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"
RAW_KEY = "raw!key:with-32-ascii-bytes-ok.."
UTF8_32 = "é" * 16  # 16 characters, 32 bytes
URLSAFE_KEY = base64.urlsafe_b64encode(bytes([0xfb, 0xff] * 16)).decode()


def wrong_length(n):
    return f"FATAL: AES_MASTER_KEY must be exactly 32 bytes (AES-256). Got {n} raw bytes."


def seed_database(make_server, workdir):
    """A database with the settings row holding a plain-text Gemini key, made by a first run
    without a master key."""
    srv = make_server({"AES_MASTER_KEY": None})
    srv.stop()
    assert srv.proc.returncode == 0, srv.log()
    gemini(srv.env["DB_PATH"], set_to=LEGACY)
    return srv.env["DB_PATH"]


def gemini(db_path, set_to=None):
    con = sqlite3.connect(db_path, timeout=10)
    try:
        if set_to is not None:
            con.execute("UPDATE settings SET gemini_api_key = ? WHERE id = 1", (set_to,))
            con.commit()
        return con.execute("SELECT gemini_api_key FROM settings WHERE id = 1").fetchone()[0]
    finally:
        con.close()


def open_stored(stored, key):
    assert stored.startswith(PREFIX), stored
    blob = base64.b64decode(stored[len(PREFIX):], validate=True)
    return AESGCM(key).decrypt(blob[:12], blob[12:], None).decode()


def messages(srv):
    return {rec.get("msg"): rec for rec in logparse.records(srv.lines())}


# name, environment, .env file text (None: no file), key bytes wanted (None: encryption off)
STARTS = [
    ("padded base64 of 32 bytes", {"AES_MASTER_KEY": B64_KEY}, None, KEY32),
    ("32 raw ASCII bytes", {"AES_MASTER_KEY": RAW_KEY}, None, RAW_KEY.encode()),
    ("32 characters that decode as base64 to 24 bytes are taken raw",
     {"AES_MASTER_KEY": B64_LOOKING_RAW}, None, B64_LOOKING_RAW.encode()),
    ("32 bytes of UTF-8 in 16 characters", {"AES_MASTER_KEY": UTF8_32}, None,
     UTF8_32.encode()),
    ("key only in the .env file", {"AES_MASTER_KEY": None}, f"AES_MASTER_KEY={B64_KEY}\n",
     KEY32),
    ("release mode with a key", {"AES_MASTER_KEY": B64_KEY, "QUORVELANE_MODE": "release"}, None,
     KEY32),
    ("no key in debug mode", {"AES_MASTER_KEY": None}, None, None),
    ("empty key in debug mode", {"AES_MASTER_KEY": ""}, None, None),
    ("release mode named only in the .env file is not release mode",
     {"AES_MASTER_KEY": None}, "QUORVELANE_MODE=release\n", None),
]


@pytest.mark.parametrize("name,env,dotenv,want_key", STARTS, ids=[r[0] for r in STARTS])
def test_key_loading_that_starts(make_server, workdir, name, env, dotenv, want_key):
    db_path = seed_database(make_server, workdir)
    run = workdir / "run"
    run.mkdir()
    if dotenv is not None:
        (run / ".env").write_text(dotenv)
    srv = make_server({**env, "DB_PATH": db_path}, cwd=run)
    assert srv.wait_for_log(LOADED if want_key else OFF), srv.log()
    assert srv.get("/health").status_code == 200
    srv.stop()
    got = messages(srv)
    if want_key is None:
        assert LOADED not in got and MIGRATED not in got
        assert gemini(db_path) == LEGACY
        return
    assert got[LOADED]["level"] == "INFO"
    assert MIGRATED in got, srv.log()
    stored = gemini(db_path)
    assert open_stored(stored, want_key) == LEGACY
    assert len(stored) == 7 + 4 * math.ceil((28 + len(LEGACY)) / 3)
    for secret in (env.get("AES_MASTER_KEY"), B64_KEY, RAW_KEY):
        if secret:
            assert secret not in srv.log()


# name, environment, fatal message
FATALS = [
    ("43 characters of unpadded base64", {"AES_MASTER_KEY": B64_KEY.rstrip("=")},
     wrong_length(43)),
    ("short key", {"AES_MASTER_KEY": "short-key"}, wrong_length(9)),
    ("33 bytes", {"AES_MASTER_KEY": RAW_KEY + "x"}, wrong_length(33)),
    ("31 bytes", {"AES_MASTER_KEY": RAW_KEY[:31]}, wrong_length(31)),
    ("length counted in bytes, not characters", {"AES_MASTER_KEY": "é" * 17}, wrong_length(34)),
    ("padded base64 of 31 bytes", {"AES_MASTER_KEY": base64.b64encode(KEY32[:31]).decode()},
     wrong_length(44)),
    ("base64 with a leading blank", {"AES_MASTER_KEY": " " + B64_KEY}, wrong_length(45)),
    ("URL-safe base64 is not standard base64", {"AES_MASTER_KEY": URLSAFE_KEY},
     wrong_length(44)),
    ("no key in release mode", {"AES_MASTER_KEY": None, "QUORVELANE_MODE": "release"},
     RELEASE_FATAL),
    ("empty key in release mode", {"AES_MASTER_KEY": "", "QUORVELANE_MODE": "release"},
     RELEASE_FATAL),
]


@pytest.mark.parametrize("name,env,message", FATALS, ids=[r[0] for r in FATALS])
def test_key_loading_that_ends_the_process(make_server, name, env, message):
    assert "-" in URLSAFE_KEY or "_" in URLSAFE_KEY
    srv = make_server(env, wait=False)
    assert srv.wait(timeout=30) == 1, srv.log()
    fatal = [rec for rec in logparse.records(srv.lines()) if rec.get("msg") == message]
    assert len(fatal) == 1, srv.log()
    assert fatal[0]["level"] == "INFO"
    value = env.get("AES_MASTER_KEY")
    if value and value.strip():
        assert value.strip() not in srv.log()
    assert "Quorvelane backend starting" not in srv.log()


def test_migration_runs_once_and_never_rewraps(make_server, workdir):
    db_path = seed_database(make_server, workdir)
    first = make_server({"AES_MASTER_KEY": B64_KEY, "DB_PATH": db_path})
    assert first.wait_for_log(LOADED), first.log()
    first.stop()
    assert MIGRATED in messages(first)
    stored = gemini(db_path)

    # Same key again, then another key: an "enc:v1:" value is left as it is.
    for key in (B64_KEY, RAW_KEY):
        again = make_server({"AES_MASTER_KEY": key, "DB_PATH": db_path})
        assert again.wait_for_log(LOADED), again.log()
        again.stop()
        assert MIGRATED not in messages(again)
        assert gemini(db_path) == stored
    assert open_stored(stored, KEY32) == LEGACY

    # An empty legacy value is not encrypted.
    gemini(db_path, set_to="")
    empty = make_server({"AES_MASTER_KEY": B64_KEY, "DB_PATH": db_path})
    assert empty.wait_for_log(LOADED), empty.log()
    empty.stop()
    assert MIGRATED not in messages(empty)
    assert gemini(db_path) == ""
