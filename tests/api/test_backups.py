"""Backups against the real binary: taking and listing copies of the live database, the
re-authenticated download (whole, by byte ranges, in numbered chunks) with its audit entry, and
the chunked upload with its staging directory (out of order, in parallel, abandoned, with and
without a checksum), and a crash in the middle of a copy."""
import hashlib
import os
import pathlib
import signal
import socket
import sqlite3
import threading
import time

import pytest
import requests
from conftest import wait_until
from qvhelpers import ADMIN_PASSWORD, USER_AGENT, V1, db_execute, db_query, sign_in_admin

MIB = 1 << 20
REAUTH = {"X-Reauth-Password": ADMIN_PASSWORD}


def backup_dir(srv):
    return pathlib.Path(srv.env["DB_PATH"]).parent / "backups"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def envelope(code, message):
    return {"code": code, "message": message}


def put_file(srv, name, data):
    d = backup_dir(srv)
    d.mkdir(exist_ok=True)
    (d / name).write_bytes(data)
    return d / name


def download(admin, name, params=None, headers=REAUTH, **kw):
    return admin.get(f"{V1}/admin/backup/download/{name}", params=params, headers=headers, **kw)


def upload(admin, name, chunk, total, data, checksum=None, prefix=V1):
    params = {"chunk": chunk, "total": total}
    if checksum is not None:
        params["checksum"] = checksum
    return admin.post(f"{prefix}/admin/backup/upload/{name}", params=params, data=data)


# ---- Creation and listing ---------------------------------------------------------------


def test_run_makes_a_verified_copy_and_the_list_shows_it(admin_client):
    srv = admin_client.srv
    # No backup directory yet: an empty array.
    r = admin_client.get(V1 + "/admin/backup/list")
    assert r.status_code == 200 and r.text == "[]", r.text

    r = admin_client.post(V1 + "/admin/backup/run")
    assert r.status_code == 200, r.text
    made = r.json()
    assert list(made) == sorted(made)
    assert made["message"] == "Backup completed successfully"
    path = backup_dir(srv) / made["filename"]
    assert made["filename"].startswith("quorvelane_") and made["filename"].endswith(".sqlite")
    assert made["size"] == path.stat().st_size
    assert made["checksum"] == sha(path.read_bytes())
    assert (backup_dir(srv) / (made["filename"] + ".sha256")).read_text() == made["checksum"] + "\n"
    con = sqlite3.connect(path)
    assert con.execute("SELECT username FROM users").fetchall() == [("root",)]
    con.close()

    # Under the legacy prefix too; the list is by name with records in declaration order.
    r = admin_client.get("/api/admin/backup/list")
    assert r.status_code == 200, r.text
    (item,) = r.json()
    assert list(item) == ["filename", "size", "timestamp", "checksum"]
    assert item["filename"] == made["filename"] and item["checksum"] == made["checksum"]


def test_list_rules_for_names_side_files_and_an_empty_directory(admin_client):
    srv = admin_client.srv
    d = backup_dir(srv)
    d.mkdir()
    r = admin_client.get(V1 + "/admin/backup/list")
    assert r.status_code == 200 and r.text == "null", r.text

    put_file(srv, "b with space.sqlite", b"spaced")
    put_file(srv, "a.sqlite", b"alpha")
    put_file(srv, "UPPER.SQLITE", b"no")
    put_file(srv, "c.sqlite.tmp-00ff", b"half")
    (d / "dir.sqlite").mkdir()
    (d / "a.sqlite.sha256").write_text(" \n")  # white space only: counts as missing
    r = admin_client.get(V1 + "/admin/backup/list")
    assert r.status_code == 200, r.text
    got = {i["filename"]: i for i in r.json()}
    assert list(got) == ["a.sqlite", "b with space.sqlite"]
    assert got["a.sqlite"]["checksum"] == sha(b"alpha")
    assert (d / "a.sqlite.sha256").read_text() == sha(b"alpha") + "\n"
    assert (d / "b with space.sqlite.sha256").read_text() == sha(b"spaced") + "\n"


def test_a_database_directory_with_an_apostrophe_backs_up(make_server, workdir):
    data = pathlib.Path(workdir) / "it's data"
    data.mkdir()
    srv = make_server(env_extra={"DB_PATH": str(data / "q.sqlite")})
    admin = sign_in_admin(srv)
    r = admin.post(V1 + "/admin/backup/run")
    assert r.status_code == 200, r.text
    assert (data / "backups" / r.json()["filename"]).stat().st_size == r.json()["size"]


def test_backup_routes_are_for_administrators_only(admin_client):
    srv = admin_client.srv
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT 'plain', password_hash, 'user' FROM users WHERE username = 'root'")
    r = requests.post(srv.url(V1 + "/public/auth/login"), timeout=20,
                      json={"username": "plain", "password": ADMIN_PASSWORD},
                      headers={"User-Agent": USER_AGENT})
    assert r.status_code == 200, r.text
    token = r.cookies["quorvelane_session"]
    for method, path in [("POST", "/backup/run"), ("GET", "/backup/list"),
                         ("GET", "/backup/download/a.sqlite"),
                         ("POST", "/backup/upload/a.sqlite?chunk=0&total=1")]:
        r = requests.request(method, srv.url(V1 + "/admin" + path), timeout=20,
                             headers={"User-Agent": USER_AGENT, "Authorization": "Bearer " + token})
        assert r.status_code == 403, (path, r.text)
    assert not backup_dir(srv).exists()


# ---- Download -----------------------------------------------------------------------------


def test_chunked_download_of_25_mib(admin_client):
    srv = admin_client.srv
    data = os.urandom(25 * MIB)
    put_file(srv, "big.sqlite", data)
    digest = sha(data)
    got = b""
    for index, (first, last) in enumerate([(0, 10 * MIB - 1), (10 * MIB, 20 * MIB - 1),
                                           (20 * MIB, 25 * MIB - 1)]):
        r = download(admin_client, "big.sqlite", {"chunk": index})
        assert r.status_code == 206, r.text[:200]
        h = r.headers
        assert h["Content-Range"] == f"bytes {first}-{last}/{25 * MIB}"
        assert int(h["Content-Length"]) == last - first + 1
        assert h["X-Chunk-Index"] == str(index)
        assert h["X-Chunk-Size"] == str(10 * MIB)
        assert h["X-Checksum-SHA256"] == digest
        assert h["X-Backup-Size"] == str(25 * MIB)
        assert h["Content-Disposition"] == 'attachment; filename="big.sqlite"'
        assert h["Content-Type"] == "application/octet-stream"
        got += r.content
    assert h["X-Progress"] == "100.00"
    assert got == data

    r = download(admin_client, "big.sqlite", {"chunk": 0, "chunk_size": 3 * MIB})
    assert r.headers["X-Progress"] == "12.00" and len(r.content) == 3 * MIB

    # Past the end: 416, still carrying the headers set before the chunk was checked.
    r = download(admin_client, "big.sqlite", {"chunk": 3})
    assert r.status_code == 416
    assert r.json() == envelope("RANGE_NOT_SATISFIABLE", "Chunk out of range")
    assert r.headers["X-Checksum-SHA256"] == digest
    assert r.headers["X-Backup-Size"] == str(25 * MIB)

    # Whole, and by a byte range.
    r = download(admin_client, "big.sqlite")
    assert r.status_code == 200 and sha(r.content) == digest
    assert r.headers["Accept-Ranges"] == "bytes" and "Last-Modified" in r.headers
    r = download(admin_client, "big.sqlite", headers={**REAUTH, "Range": "bytes=100-199"})
    assert r.status_code == 206 and r.content == data[100:200]
    assert r.headers["Content-Range"] == f"bytes 100-199/{25 * MIB}"


@pytest.mark.parametrize("name,params,status,want", [
    ("a.sqlite", {"chunk": "-1"}, 400, envelope("BAD_REQUEST", "Invalid chunk index")),
    ("a.sqlite", {"chunk": "abc"}, 400, envelope("BAD_REQUEST", "Invalid chunk index")),
    ("a.sqlite", {"chunk": "0", "chunk_size": "0"}, 400,
     envelope("BAD_REQUEST", "Invalid chunk_size")),
    ("a.sqlite", {"chunk": "0", "chunk_size": "abc"}, 400,
     envelope("BAD_REQUEST", "Invalid chunk_size")),
    ("a.sqlite", {"chunk": "4", "chunk_size": str(1 << 62)}, 416,
     envelope("RANGE_NOT_SATISFIABLE", "Chunk out of range")),
    ("..x.sqlite", None, 400, envelope("BAD_REQUEST", "invalid backup path")),
    ("x%2F..", None, 400, envelope("BAD_REQUEST", "invalid filename")),
    ("x%2F.", None, 400, envelope("BAD_REQUEST", "invalid filename")),
    ("..%2F..%2Fetc%2Fpasswd", None, 404, envelope("NOT_FOUND", "Backup file not found")),
    ("a%00.sqlite", None, 400, envelope("BAD_REQUEST", "invalid backup path")),
    ("a%5Cmissing.sqlite", None, 404, envelope("NOT_FOUND", "Backup file not found")),
    ("missing.sqlite", None, 404, envelope("NOT_FOUND", "Backup file not found")),
])
def test_download_refusals_are_audited(admin_client, name, params, status, want):
    srv = admin_client.srv
    put_file(srv, "a.sqlite", b"0123456789")
    r = admin_client.get(f"{V1}/admin/backup/download/{name}", params=params, headers=REAUTH)
    assert (r.status_code, r.json()) == (status, want)
    rows = db_query(srv, "SELECT user_id, username, action, target_type, target_id, user_agent "
                         "FROM admin_audit_log WHERE action = 'backup_download'")
    sent = name.replace("%5C", "\\").replace("%2F", "/").replace("%00", "\0")
    assert rows == [(1, "root", "backup_download", "backup", sent, USER_AGENT)]


def test_a_name_with_directories_reads_only_its_last_element_inside(admin_client):
    put_file(admin_client.srv, "passwd", b"inside")
    for name in ("..%2F..%2Fetc%2Fpasswd", "a%5Cpasswd", "%2Fetc%2Fpasswd"):
        r = download(admin_client, name)
        assert (r.status_code, r.content) == (200, b"inside"), name
        assert r.headers["Content-Disposition"] == 'attachment; filename="passwd"'


def test_download_needs_the_password_again(admin_client):
    srv = admin_client.srv
    put_file(srv, "a.sqlite", b"x")
    cases = [
        ({}, envelope("FORBIDDEN", "Re-authentication required for backup download. "
                                   "Provide X-Reauth-Password header.")),
        ({"X-Reauth-Password": ""}, envelope(
            "FORBIDDEN", "Re-authentication required for backup download. "
                         "Provide X-Reauth-Password header.")),
        ({"X-Reauth-Password": "wrong"}, envelope("FORBIDDEN",
                                                  "Re-authentication failed: invalid password")),
    ]
    for headers, want in cases:
        r = download(admin_client, "a.sqlite", headers=headers)
        assert (r.status_code, r.json()) == (403, want), headers
    # An account without a password (a Google sign-in) cannot re-authenticate.
    db_execute(srv, "UPDATE users SET password_hash = NULL WHERE username = 'root'")
    r = download(admin_client, "a.sqlite")
    assert (r.status_code, r.json()) == (403, envelope("FORBIDDEN", "Re-authentication failed"))
    assert db_query(srv, "SELECT COUNT(*) FROM admin_audit_log WHERE action = 'backup_download'") == [(0,)]


# ---- Upload -------------------------------------------------------------------------------


def staging(srv, name):
    return backup_dir(srv) / (".upload-" + name)


def test_out_of_order_upload_with_an_upper_case_checksum(admin_client):
    srv = admin_client.srv
    parts = [os.urandom(1000), os.urandom(1000), b"tail"]
    whole = b"".join(parts)
    progress = []
    for index in (2, 0, 1):
        r = upload(admin_client, "up.sqlite", index, 3, parts[index], sha(whole).upper())
        assert r.status_code == 200, r.text
        progress.append(r.json())
    assert progress[0] == {"complete": False, "filename": "up.sqlite", "message": "Chunk received",
                           "progress": pytest.approx(100 / 3), "received": 1, "total": 3}
    assert progress[1]["progress"] == pytest.approx(200 / 3) and not progress[1]["complete"]
    done = progress[2]
    assert list(done) == sorted(done)
    assert {k: v for k, v in done.items() if k != "timestamp"} == {
        "checksum": sha(whole), "complete": True, "filename": "up.sqlite",
        "message": "Chunked upload completed", "progress": 100, "received": 3, "size": len(whole),
        "total": 3}
    assert (backup_dir(srv) / "up.sqlite").read_bytes() == whole
    assert (backup_dir(srv) / "up.sqlite.sha256").read_text() == sha(whole) + "\n"
    assert not staging(srv, "up.sqlite").exists()
    assert sorted(p.name for p in backup_dir(srv).iterdir()) == ["up.sqlite", "up.sqlite.sha256"]


def test_a_checksum_mismatch_keeps_the_installed_file(admin_client):
    srv = admin_client.srv
    put_file(srv, "keep.sqlite", b"old")
    r = upload(admin_client, "keep.sqlite", 0, 1, b"new bytes", checksum=" " + "0" * 64 + " ")
    assert r.status_code == 400
    assert r.json() == {"actual": sha(b"new bytes"), "error": "Checksum verification failed",
                        "expected": "0" * 64}
    assert (backup_dir(srv) / "keep.sqlite").read_bytes() == b"old"
    assert not (backup_dir(srv) / "keep.sqlite.uploading").exists()
    # The chunk stays, so sending the last chunk again with the right checksum installs it.
    r = upload(admin_client, "keep.sqlite", 0, 1, b"new bytes", checksum=sha(b"new bytes"))
    assert r.status_code == 200, r.text
    assert (backup_dir(srv) / "keep.sqlite").read_bytes() == b"new bytes"


@pytest.mark.parametrize("params,body,want", [
    ({"total": "1"}, b"x", "chunk query must be a non-negative integer"),
    ({"chunk": "-1", "total": "1"}, b"x", "chunk query must be a non-negative integer"),
    ({"chunk": "a", "total": "1"}, b"x", "chunk query must be a non-negative integer"),
    ({"chunk": "0"}, b"x", "total query must be a positive integer"),
    ({"chunk": "0", "total": "0"}, b"x", "total query must be a positive integer"),
    ({"chunk": "0", "total": "1"}, b"", "Failed to persist chunk payload"),
])
def test_upload_refusals(admin_client, params, body, want):
    srv = admin_client.srv
    r = admin_client.post(V1 + "/admin/backup/upload/u.sqlite", params=params, data=body)
    assert (r.status_code, r.json()) == (400, envelope("BAD_REQUEST", want))
    # An empty chunk leaves no chunk file behind.
    st = staging(srv, "u.sqlite")
    assert not st.exists() or not [p for p in st.iterdir() if ".part" in p.name]


def test_an_upload_of_another_total_starts_afresh(admin_client):
    srv = admin_client.srv
    for index in (0, 1):
        r = upload(admin_client, "re.sqlite", index, 4, b"OLD%d" % index)
        assert r.status_code == 200 and not r.json()["complete"], r.text
    for index, want_complete in ((0, False), (1, True)):
        r = upload(admin_client, "re.sqlite", index, 2, b"new%d" % index)
        assert r.status_code == 200, r.text
        assert r.json()["complete"] is want_complete
    assert (backup_dir(srv) / "re.sqlite").read_bytes() == b"new0new1"


@pytest.mark.parametrize("first_checksum,later_checksum,want", [
    # The checksum sent only with the last chunk joins the upload the first chunk began.
    (None, "right", b"keep0new1"),
    ("right", None, b"keep0new1"),
    ("RIGHT", "right", b"keep0new1"),
    # A checksum other than the recorded one belongs to another upload: its chunks go.
    ("0" * 64, "right", None),
])
def test_the_checksum_an_upload_began_with_decides_whether_its_chunks_stay(
        admin_client, first_checksum, later_checksum, want):
    srv = admin_client.srv
    whole = b"keep0new1"

    def pick(c):
        return {"right": sha(whole), "RIGHT": sha(whole).upper()}.get(c, c)

    r = upload(admin_client, "ck.sqlite", 0, 2, b"keep0", pick(first_checksum))
    assert r.status_code == 200 and r.json()["received"] == 1, r.text
    r = upload(admin_client, "ck.sqlite", 1, 2, b"new1", pick(later_checksum))
    assert r.status_code == 200, r.text
    if want is None:
        assert (r.json()["received"], r.json()["complete"]) == (1, False)
        assert not (backup_dir(srv) / "ck.sqlite").exists()
    else:
        assert r.json()["complete"] is True
        assert (backup_dir(srv) / "ck.sqlite").read_bytes() == want


def test_a_chunk_still_arriving_is_not_counted(admin_client):
    """Chunk 2 is held mid-body on a raw socket while chunks 0 and 1 land: they only report
    progress, and the held chunk completes the upload once its last byte arrives."""
    srv = admin_client.srv
    # The staging directory exists before the raw request starts writing.
    r = upload(admin_client, "par.sqlite", 0, 3, b"zero")
    assert r.status_code == 200 and r.json()["received"] == 1
    body = b"two-" * 1000
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    head = (f"POST {V1}/admin/backup/upload/par.sqlite?chunk=2&total=3 HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{srv.port}\r\nUser-Agent: {USER_AGENT}\r\n"
            f"Authorization: Bearer {admin_client.token}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    sock.sendall(head + body[:1000])
    assert srv.wait_read(sock)
    assert wait_until(lambda: (staging(srv, "par.sqlite") / "000002.part.tmp").exists())
    for index, data in ((0, b"zero"), (1, b"one")):
        r = upload(admin_client, "par.sqlite", index, 3, data)
        assert r.status_code == 200, r.text
        assert (r.json()["received"], r.json()["complete"]) == (2 if index else 1, False)
    sock.sendall(body[1000:])
    answer = b""
    while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
        piece = sock.recv(65536)
        if not piece:
            break
        answer += piece
    sock.close()
    assert answer.startswith(b"HTTP/1.1 200"), answer[:300]
    assert b'"complete":true' in answer
    assert (backup_dir(srv) / "par.sqlite").read_bytes() == b"zero" + b"one" + body


# ---- A crash in the middle of a copy ------------------------------------------------------


@pytest.mark.only_program("quorvelane")
def test_a_crash_during_a_copy_leaves_no_listed_backup(make_server, workdir):
    db_path = pathlib.Path(workdir) / "quorvelane.sqlite"
    srv = make_server()
    admin = sign_in_admin(srv)
    con = sqlite3.connect(db_path, timeout=20)
    con.execute("CREATE TABLE ballast (b BLOB)")
    chunk = os.urandom(MIB)
    for _ in range(300):
        con.execute("INSERT INTO ballast VALUES (?)", (chunk,))
    con.commit()
    con.close()

    def run():
        try:
            admin.post(V1 + "/admin/backup/run", timeout=120)
        except requests.RequestException:
            pass  # the server dies under it

    t = threading.Thread(target=run)
    t.start()
    d = backup_dir(srv)
    assert wait_until(lambda: d.exists() and any(".tmp-" in p.name for p in d.iterdir()),
                      timeout=60)
    srv.proc.send_signal(signal.SIGKILL)
    srv.proc.wait(timeout=20)
    t.join(timeout=60)
    assert not any(p.name.endswith(".sqlite") for p in d.iterdir())

    again = make_server()
    r = requests.post(again.url(V1 + "/public/auth/login"), timeout=20,
                      json={"username": "root", "password": ADMIN_PASSWORD},
                      headers={"User-Agent": USER_AGENT})
    assert r.status_code == 200, r.text
    r = requests.get(again.url(V1 + "/admin/backup/list"), timeout=20,
                     headers={"User-Agent": USER_AGENT,
                              "Authorization": "Bearer " + r.cookies["quorvelane_session"]})
    assert r.status_code == 200 and r.text == "null", r.text
