"""What quorvelane-alt does differently, against the real binary: its older schema (also on a
file the main program made), sign-ins of accounts enrolled under the main program, the routes it
leaves out, and services run by pm2 and docker. pm2, docker, systemctl and sudo are fake scripts
first on the server's PATH."""
import json
import os
import pathlib
import time

import pytest

from logparse import find
from qvhelpers import (ADMIN_PASSWORD, ADMIN_USERNAME, bearer, db_execute, db_query, post_login,
                       session_token, sign_in_admin)

pytestmark = pytest.mark.only_program("quorvelane-alt")

V1 = "/api/v1"
NO_ROUTE = "404 page not found"


def read_calls(path):
    p = pathlib.Path(path)
    if not p.exists():
        return []
    return [json.loads(line) for line in p.read_text().splitlines() if line.strip()]


def skip_if_host_pm2():
    """pm2's fixed install places are searched before PATH: a real pm2 there would run."""
    for place in ("/usr/local/bin/pm2", "/usr/bin/pm2"):
        if os.path.exists(place):
            pytest.skip(f"a real pm2 is installed at {place}")
    if list(pathlib.Path("/").glob("root/.nvm/versions/node/*/bin/pm2")):
        pytest.skip("a real pm2 is installed under /root/.nvm")


def logged(srv, msg):
    srv.sync_log()
    return find(srv.lines(), msg)


# --- the schema ---------------------------------------------------------------------------------

def test_a_fresh_file_has_version_eleven_and_the_older_settings(server):
    assert db_query(server, "SELECT COUNT(*), MAX(version) FROM schema_versions") == [(11, 11)]
    assert db_query(server, "SELECT ai_model FROM settings WHERE id = 1") == [("gemini-2.5-pro",)]
    settings = [r[1] for r in db_query(server, "PRAGMA table_info(settings)")]
    assert "openai_api_key" not in settings and "anthropic_endpoint" not in settings
    assert "totp_enabled" not in [r[1] for r in db_query(server, "PRAGMA table_info(users)")]
    # The session answer and the login carry no second-factor key.
    admin = sign_in_admin(server)
    r = server.get(f"{V1}/auth/session", headers=bearer(admin.token))
    assert r.status_code == 200
    assert list(r.json()) == ["id", "username", "email", "avatar_url", "role", "is_oauth"]
    r = post_login(server, ADMIN_USERNAME, ADMIN_PASSWORD)
    assert r.status_code == 200, r.text
    assert "totp_enabled" not in r.json()["user"]


def test_a_file_of_the_main_program_stays_as_it_is_and_enrolled_accounts_are_refused(
        make_server, binary):
    main = make_server(exe=binary.parent / "quorvelane")
    sign_in_admin(main)
    db_execute(main, "UPDATE users SET totp_enabled = 1, totp_secret = 'enc' "
                     "WHERE username = ?", (ADMIN_USERNAME,))
    tables = db_query(main, "SELECT name, sql FROM sqlite_master ORDER BY name")
    main.stop()

    alt = make_server()
    assert db_query(alt, "SELECT COUNT(*), MAX(version) FROM schema_versions") == [(15, 15)]
    assert db_query(alt, "SELECT name, sql FROM sqlite_master ORDER BY name") == tables

    # Enrolled under the main program: the password alone does not let the account in, with
    # or without a code (this program checks none).
    for body_extra in ({}, {"totp_code": "123456"}):
        r = alt.post(f"{V1}/public/auth/login",
                     json={"username": ADMIN_USERNAME, "password": ADMIN_PASSWORD, **body_extra})
        assert r.status_code == 401, r.text
        assert r.json() == {"code": "UNAUTHORIZED",
                            "message": "Two-factor authentication required"}
        assert session_token(r) is None
    assert db_query(alt, "SELECT COUNT(*) FROM login_history") == [(0,)]

    db_execute(alt, "UPDATE users SET totp_enabled = 0 WHERE username = ?", (ADMIN_USERNAME,))
    r = post_login(alt, ADMIN_USERNAME, ADMIN_PASSWORD)
    assert r.status_code == 200, r.text
    assert "totp_enabled" not in r.json()["user"]


# --- the routes it leaves out -------------------------------------------------------------------

def test_two_factor_routes_and_the_single_action_read_are_absent(admin_client):
    srv = admin_client.srv
    for prefix in (V1, "/api"):
        for method, path in [("GET", "/auth/user/2fa/setup"), ("POST", "/auth/user/2fa/verify"),
                             ("POST", "/auth/user/2fa/disable"), ("GET", "/admin/actions/5")]:
            r = admin_client.request(method, prefix + path)
            assert (r.status_code, r.text) == (404, NO_ROUTE), (prefix, path)

    db_execute(srv, "INSERT INTO pending_actions (classification, source, action, reason, status) "
                    "VALUES ('warn', 'qv-heal', 'restart:x:systemd', 'why', 'pending')")
    (action_id,), = db_query(srv, "SELECT max(id) FROM pending_actions")
    r = admin_client.post(f"{V1}/admin/actions/{action_id}/approve")
    assert r.status_code == 200, r.text
    assert db_query(srv, "SELECT status FROM pending_actions WHERE id = ?", (action_id,)) == [
        ("approved",)]

    r = admin_client.get(f"{V1}/auth/system/metrics")
    assert r.status_code == 200
    assert "gpus" not in r.json()


# --- pm2 and docker ------------------------------------------------------------------------------

@pytest.fixture
def tools(fake_bin):
    """Fake systemctl (every unit inactive unless told), sudo running its arguments, docker, and
    pm2 whose `jlist` prints the file jlist.json beside it."""

    class Tools:
        dir = fake_bin.dir
        systemctl = fake_bin("systemctl", 'case "$1" in is-active) echo inactive; exit 3 ;; '
                                          'is-failed) echo inactive; exit 1 ;; esac; exit 0')
        sudo = fake_bin("sudo", 'exec "$@"')
        docker = fake_bin("docker", "exit 0")

        def pm2(self, processes=None, control="exit 0"):
            (fake_bin.dir / "jlist.json").write_text(json.dumps(processes or []))
            return fake_bin("pm2", 'if [ "$1" = jlist ]; then cat "$(dirname "$0")/jlist.json"; '
                                   f'exit 0; fi\n{control}')

    return Tools()


def test_service_list_reads_pm2_for_the_panel_and_systemd_for_apache(make_server, tools):
    skip_if_host_pm2()
    two_hours_ago_ms = int((time.time() - 2 * 3600) * 1000)
    tools.pm2([{"name": "quorvelane-api", "pid": 10,
                "pm2_env": {"status": "online", "pm_uptime": two_hours_ago_ms,
                            "version": "3.1.0", "instances": 1},
                "monit": {"memory": 1000, "cpu": 0.5}}])
    srv = make_server(fake_bin=tools.dir)
    admin = sign_in_admin(srv)
    r = admin.get(f"{V1}/admin/services")
    assert r.status_code == 200, r.text
    assert r.json() == {
        "Apache2 Web Server": {"managed_by": "systemd", "process": "apache2", "status": "stopped",
                               "uptime": "-", "version": "-"},
        "Quorvelane API": {"managed_by": "pm2", "process": "quorvelane-api", "status": "running",
                           "uptime": "2h 0m", "version": "3.1.0"},
        "Quorvelane Frontend": {"managed_by": "pm2", "process": "quorvelane-frontend",
                                "status": "stopped", "uptime": "-", "version": "-"},
    }
    assert [int(e["count"]) for e in logged(srv, "PM2 processes discovered")][-1] == 1
    # systemd is asked about Apache only.
    asked = {c[-1] for c in read_calls(tools.systemctl)}
    assert asked == {"apache2"}


def test_service_list_without_pm2_reads_its_entries_stopped(make_server, tools):
    skip_if_host_pm2()
    srv = make_server(fake_bin=tools.dir, env_extra={"PATH": f"{tools.dir}:/usr/bin:/bin"})
    admin = sign_in_admin(srv)
    body = admin.get(f"{V1}/auth/services").json()
    for name in ("Quorvelane API", "Quorvelane Frontend"):
        assert (body[name]["status"], body[name]["uptime"], body[name]["managed_by"]) == (
            "stopped", "-", "pm2")
    assert logged(srv, "pm2 binary not found")


def test_pm2_control_decides_alone_and_docker_goes_to_systemd(make_server, tools):
    skip_if_host_pm2()
    tools.pm2(control="echo 'process not found'; exit 1")
    srv = make_server(fake_bin=tools.dir)
    admin = sign_in_admin(srv)

    r = admin.post(f"{V1}/admin/services/api/control",
                   json={"action": "restart", "managed_by": "pm2", "process": "quorvelane-api"})
    assert r.status_code == 500
    assert r.json() == {"code": "INTERNAL_ERROR",
                        "message": "Failed to restart service: exit status 1"}
    assert ["restart", "quorvelane-api"] in read_calls(tools.dir / "pm2.calls")
    assert read_calls(tools.sudo) == []
    assert logged(srv, "PM2 control failed, falling back to systemd") == []

    r = admin.post(f"{V1}/admin/services/webapp/control",
                   json={"action": "restart", "managed_by": "docker"})
    assert r.status_code == 200, r.text
    assert read_calls(tools.sudo) == [["systemctl", "restart", "--", "webapp"]]
    assert read_calls(tools.docker) == []


def test_docker_packages_of_the_catalogue_are_read_through_docker(make_server, tools, workdir):
    """Catalogue packages of the docker type are asked of docker while its unit runs: the image
    tag is the version ("latest" without one, everything after the first colon with a registry
    port); other packages are asked of systemd."""
    started = time.strftime("%Y-%m-%dT%H:%M:%S.123456789Z", time.gmtime(time.time() - 2 * 3600))
    fake_bin = tools.systemctl.parent
    (fake_bin / "systemctl").write_text(
        "#!/bin/sh\n"
        f"/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' \"$@\" "
        f">> {tools.systemctl}\n"
        'eval unit=\\${$#}\n'
        'case "$1:$unit" in is-active:docker) echo active ;; is-active:*) echo inactive; exit 3 ;;'
        ' is-failed:*) echo inactive; exit 1 ;; esac\n')
    (fake_bin / "docker").write_text(
        "#!/bin/sh\n"
        f"/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' \"$@\" "
        f">> {tools.docker}\n"
        '[ "$1 $2 $4" = "inspect --format --" ] || exit 2\n'
        'case "$5" in gone) echo "Error: No such object: gone" >&2; exit 1 ;; esac\n'
        'case "$3" in\n'
        '  "{{.State.Status}}") [ "$5" = halted ] && echo exited || echo running ;;\n'
        f'  "{{{{.State.StartedAt}}}}") echo {started} ;;\n'
        '  "{{.Config.Image}}") case "$5" in registry-app) echo host:5000/app ;;'
        ' plain-app) echo nginx ;; *) echo nginx:1.25 ;; esac ;;\n'
        'esac\n')
    lock = workdir / "installed.lock"
    lock.write_text("")
    catalogue = workdir / "packages.json"
    catalogue.write_text(json.dumps([
        {"name": "registry", "label": "Registry App", "lock_file": str(lock),
         "service_type": "docker", "service_name": "registry-app"},
        {"name": "plain-app", "label": "Plain App", "lock_file": str(lock),
         "service_type": "docker"},
        {"name": "pinned", "label": "Pinned App", "lock_file": str(lock),
         "service_type": "docker", "service_name": "halted"},
        {"name": "missing", "label": "Missing App", "lock_file": str(lock),
         "service_type": "docker", "service_name": "gone"},
        {"name": "web", "label": "Web", "lock_file": str(lock), "service_type": "Docker",
         "service_name": "web-unit"},
        {"name": "absent", "label": "Not Installed", "lock_file": str(workdir / "none.lock"),
         "service_type": "docker"},
    ]))
    srv = make_server(fake_bin=tools.dir,
                      env_extra={"QUORVELANE_PACKAGES_CONFIG": str(catalogue)})
    admin = sign_in_admin(srv)
    r = admin.get(f"{V1}/admin/services")
    assert r.status_code == 200, r.text
    body = r.json()
    want = {
        "Registry App": {"managed_by": "docker", "process": "registry-app", "status": "running",
                         "uptime": "2h 0m", "version": "5000/app"},
        "Plain App": {"managed_by": "docker", "process": "plain-app", "status": "running",
                      "uptime": "2h 0m", "version": "latest"},
        "Pinned App": {"managed_by": "docker", "process": "halted", "status": "stopped",
                       "uptime": "-", "version": "1.25"},
        # A container docker does not know reads stopped; the "-" version becomes "latest".
        "Missing App": {"managed_by": "docker", "process": "gone", "status": "stopped",
                        "uptime": "-", "version": "latest"},
        # Only the exact type "docker" is run by docker.
        "Web": {"managed_by": "systemd", "process": "web-unit", "status": "stopped",
                "uptime": "-", "version": "latest"},
    }
    assert {k: v for k, v in body.items() if k in want} == want
    assert "Not Installed" not in body
    docker_calls = read_calls(tools.docker)
    assert ["inspect", "--format", "{{.Config.Image}}", "--", "registry-app"] in docker_calls
    assert {c[-1] for c in docker_calls} == {"registry-app", "plain-app", "halted", "gone"}
    assert {c[-1] for c in read_calls(tools.systemctl)} == {"apache2", "docker", "web-unit"}

    # With the docker unit down, the containers (docker would still call two of them running)
    # are not asked and each reads stopped.
    (fake_bin / "systemctl").write_text(
        "#!/bin/sh\ncase \"$1\" in is-active) echo inactive; exit 3 ;; "
        "is-failed) echo inactive; exit 1 ;; esac\n")
    body = admin.get(f"{V1}/admin/services").json()
    for label in ("Registry App", "Plain App", "Pinned App", "Missing App"):
        assert (body[label]["status"], body[label]["uptime"], body[label]["version"],
                body[label]["managed_by"]) == ("stopped", "-", "latest", "docker"), label
