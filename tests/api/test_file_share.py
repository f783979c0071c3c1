"""The file share against the real binary: listing, uploads with their name, size and content
checks, downloads as attachments with ranges, and the upload quota guard in front of it (with
fake quota scripts)."""
import http.client
import json

import pytest
import requests
from qvhelpers import ADMIN_PASSWORD, bearer, db_execute, post_login, session_token, sign_in_admin

MIB = 1 << 20
LIMIT = 52428800
TOO_LARGE = {"code": "PAYLOAD_TOO_LARGE", "message": "File exceeds maximum allowed size of 50 MB"}
NO_FILE = {"code": "BAD_REQUEST", "message": "No file uploaded or invalid payload"}
ELF = b"\x7fELF\x02\x01\x01" + b"\x00" * 9 + b"\x02\x00\x3e\x00" + b"\x00" * 100


@pytest.fixture
def share(make_server, quota_scripts, workdir):
    folder = workdir / "shared-files"
    folder.mkdir()
    srv = make_server(env_extra={**quota_scripts.env(), "QUORVELANE_UPLOAD_DIR": str(folder)})
    admin = sign_in_admin(srv)
    return srv, admin, folder, quota_scripts


def upload(admin, name, content, prefix="/api/v1", field="file"):
    return admin.post(f"{prefix}/admin/fileshare/upload", files={field: (name, content)},
                      timeout=60)


def raw_get(srv, path, admin):
    """A GET whose path is sent exactly as written (no dot-segment clean-up)."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=20)
    conn.request("GET", path, headers={**admin.auth(), "Host": f"127.0.0.1:{srv.port}"})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


@pytest.mark.parametrize("prefix", ["/api", "/api/v1"])
def test_list_upload_and_download(share, prefix):
    srv, admin, folder, scripts = share
    r = admin.get(f"{prefix}/auth/fileshare")
    assert (r.status_code, r.json()) == (200, None)
    for name, content in [("report.PDF", b"%PDF-1.7\n..."), ("B.tar.gz", b"\x1f\x8b\x08\x00"),
                          (".bashrc", b"alias ll='ls -l'\n")]:
        r = upload(admin, name, content, prefix)
        assert (r.status_code, r.json()) == (200, {"message": "File uploaded successfully",
                                                   "filename": name}), r.text
    (folder / "subdir").mkdir()
    files = admin.get(f"{prefix}/auth/fileshare").json()
    assert [(f["name"], f["size"], f["extension"]) for f in files] == [
        (".bashrc", 17, ".bashrc"), ("B.tar.gz", 4, ".gz"), ("report.PDF", 12, ".PDF")]
    assert list(files[0]) == ["name", "size", "modTime", "extension"]
    r = admin.get(f"{prefix}/auth/fileshare/download/report.PDF")
    assert r.status_code == 200 and r.content == b"%PDF-1.7\n..."
    assert r.headers["Content-Disposition"] == 'attachment; filename="report.PDF"'
    r = admin.get(f"{prefix}/admin/fileshare/download/report.PDF", headers={"Range": "bytes=1-3"})
    assert (r.status_code, r.content) == (206, b"PDF")
    r = admin.get(f"{prefix}/auth/fileshare/download/missing.txt")
    assert (r.status_code, r.json()) == (404, {"code": "NOT_FOUND", "message": "File not found"})


def test_names(share):
    srv, admin, folder, scripts = share
    refused = [("Script.SH", "File type not allowed: .sh"),
               ("notes.sh.txt", "File type not allowed: .sh"),
               ("tool.EXE", "File type not allowed: .exe")]
    for name, message in refused:
        r = upload(admin, name, b"hello")
        assert (r.status_code, r.json()) == (400, {"code": "BAD_REQUEST", "message": message})
    r = upload(admin, "../../etc/passwd", b"root:x:0:0")
    assert r.status_code == 200 and r.json()["filename"] == "passwd", r.text
    assert (folder / "passwd").read_bytes() == b"root:x:0:0"
    r = upload(admin, 'say "hi"\\x.txt', b"quoted")
    assert r.status_code == 200 and r.json()["filename"] == "x.txt", r.text
    (folder / 'say "hi"\x01.txt').write_bytes(b"odd")
    r = admin.get("/api/v1/auth/fileshare/download/say%20%22hi%22%01.txt")
    assert r.status_code == 200 and r.content == b"odd"
    assert r.headers["Content-Disposition"] == 'attachment; filename="say \\"hi\\"\\x01.txt"'
    for path in ["/api/v1/auth/fileshare/download/.", "/api/v1/auth/fileshare/download/..",
                 "/api/v1/auth/fileshare/download/%2e%2e", "/api/v1/auth/fileshare/download/a%2f..",
                 "/api/v1/auth/fileshare/download/%00"]:
        status, body = raw_get(srv, path, admin)
        assert (status, json.loads(body)) == (400, {"code": "BAD_REQUEST",
                                                    "message": "Invalid filename"}), path
    status, body = raw_get(srv, "/api/v1/auth/fileshare/download/..%2f..%2fetc%2fpasswd",
                           admin)
    assert (status, body) == (200, b"root:x:0:0")


def test_content_and_size_checks(share):
    srv, admin, folder, scripts = share
    r = upload(admin, "innocent.bin", ELF)
    assert (r.status_code, r.json()) == (400, {
        "code": "BAD_REQUEST", "message": "File content type not allowed: application/x-executable"})
    assert upload(admin, "blob.bin", b"\x00\x01binary").status_code == 200
    r = admin.post("/api/v1/admin/fileshare/upload", files={"other": ("a.txt", b"x")})
    assert (r.status_code, r.json()) == (400, NO_FILE)
    r = admin.post("/api/v1/admin/fileshare/upload", data=b"not a form",
                   headers={"Content-Type": "text/plain"})
    assert (r.status_code, r.json()) == (400, NO_FILE)
    r = upload(admin, "big.txt", b"x" * (LIMIT + 1))
    assert (r.status_code, r.json()) == (413, TOO_LARGE)
    assert not (folder / "big.txt").exists()
    assert sorted(p.name for p in folder.iterdir()) == ["blob.bin"]


def test_an_upload_replaces_the_earlier_file(share):
    srv, admin, folder, scripts = share
    assert upload(admin, "a.txt", b"first").status_code == 200
    assert upload(admin, "a.txt", b"second").status_code == 200
    assert (folder / "a.txt").read_bytes() == b"second"
    assert [p.name for p in folder.iterdir()] == ["a.txt"]


def test_upload_guard(share):
    srv, admin, folder, scripts = share
    scripts.usage("root", 95 * MIB)
    assert admin.put("/api/v1/admin/quotas/1", json={"quota": "100MB"}).status_code == 200
    r = upload(admin, "six.bin", b"\x00" * (6 * MIB))
    assert (r.status_code, r.json()) == (507, {
        "error": "Upload exceeds the configured filesystem quota",
        "quota_bytes": 100 * MIB, "used_bytes": 95 * MIB, "available_bytes": 5 * MIB})
    assert not (folder / "six.bin").exists()

    def chunks():
        boundary = b"qvb"
        yield b"--qvb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"six.bin\"\r\n\r\n"
        for _ in range(6):
            yield b"\x00" * MIB
        yield b"\r\n--qvb--\r\n"

    r = requests.post(srv.url("/api/v1/admin/fileshare/upload"), data=chunks(),
                      headers=admin.auth(**{"Content-Type": "multipart/form-data; boundary=qvb"}),
                      timeout=60)
    assert r.status_code == 200, r.text
    assert (folder / "six.bin").stat().st_size == 6 * MIB
    # With a failing usage script the stored usage decides.
    scripts.fail("showspace")
    assert upload(admin, "four.bin", b"\x00" * (4 * MIB)).status_code == 200
    assert upload(admin, "six2.bin", b"\x00" * (6 * MIB)).status_code == 507


def test_upload_guard_lets_users_without_a_quota_through_a_failing_script(share):
    srv, admin, folder, scripts = share
    scripts.fail("showspace")
    assert upload(admin, "a.txt", b"x" * 1000).status_code == 200


def test_plain_users_list_and_download_but_do_not_upload(share):
    srv, admin, folder, scripts = share
    (folder / "shared.txt").write_bytes(b"hello")
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT 'plain', password_hash, 'user' FROM users WHERE username = 'root'")
    token = session_token(post_login(srv, "plain", ADMIN_PASSWORD))
    h = bearer(token)
    assert [f["name"] for f in requests.get(srv.url("/api/v1/auth/fileshare"), headers=h,
                                            timeout=20).json()] == ["shared.txt"]
    r = requests.get(srv.url("/api/v1/auth/fileshare/download/shared.txt"), headers=h, timeout=20)
    assert r.content == b"hello"
    r = requests.post(srv.url("/api/v1/admin/fileshare/upload"), headers=h,
                      files={"file": ("x.txt", b"x")}, timeout=20)
    assert r.status_code == 403
    assert requests.get(srv.url("/api/v1/admin/fileshare/download/shared.txt"), headers=h,
                        timeout=20).status_code == 403
