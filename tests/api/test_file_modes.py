"""The modes of the files that hold secrets, whatever creation mask the program starts with: the
OpenID Connect signing key (0600 in a 0700 directory, missing parents 0700 too) and the data
directory the program makes beside itself when no database path is set (0700)."""
import os
import pathlib
import shutil
import stat

import pytest

from conftest import Server, base_env, free_port

UMASKS = [0o000, 0o077, 0o022]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def start(exe, workdir, env_extra, umask):
    port = free_port()
    srv = Server(exe, workdir, base_env(workdir, port, env_extra), port)
    srv.umask = umask
    return srv.start()


@pytest.mark.parametrize("umask", UMASKS, ids=[f"umask-{u:03o}" for u in UMASKS])
def test_the_signing_key_and_the_data_directory_are_private(binary, workdir, umask):
    key = workdir / "keys" / "nested" / "oidc_rsa.pem"
    # A copy of the program in a folder of its own, started without a database path, so the
    # data directory it makes beside itself is under this test.
    exe_dir = workdir / "bin"
    exe_dir.mkdir()
    exe = exe_dir / binary.name
    shutil.copy2(binary, exe)
    srv = start(exe, workdir, {"OIDC_KEY_PATH": str(key), "DB_PATH": None}, umask)
    try:
        assert srv.wait_for_log("OIDC key generated"), srv.log()[-2000:]
        got = {
            "key file": mode(key),
            "key directory": mode(key.parent),
            "key directory's parent": mode(key.parent.parent),
            "data directory": mode(exe_dir / "data"),
        }
        assert got == {"key file": 0o600, "key directory": 0o700,
                       "key directory's parent": 0o700, "data directory": 0o700}
        assert (exe_dir / "data" / "quorvelane.sqlite").exists()
    finally:
        srv.stop()


@pytest.mark.parametrize("umask", [0o000, 0o077], ids=["umask-000", "umask-077"])
def test_a_key_made_in_an_existing_directory_is_0600(binary, workdir, umask):
    d = workdir / "existing"
    d.mkdir(mode=0o700)
    key = d / "oidc_rsa.pem"
    srv = start(binary, workdir, {"OIDC_KEY_PATH": str(key)}, umask)
    try:
        assert srv.wait_for_log("OIDC key generated"), srv.log()[-2000:]
        assert (mode(key), mode(d)) == (0o600, 0o700)
        assert pathlib.Path(key).read_text().startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    finally:
        srv.stop()
