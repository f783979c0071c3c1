"""Live host metrics, the managed-service list, service control and the Prometheus exposition,
against the real binary. systemctl, sudo and pm2 are fake scripts first on the server's PATH;
sudo only runs its arguments, so a control request reaches the fake systemctl."""
import decimal
import json
import os
import pathlib
import re
import subprocess
import time

import pytest
import requests

from logparse import find
from qvhelpers import (ADMIN_PASSWORD, USER_AGENT, bearer, db_execute, db_query, is_alt,
                       post_login, session_token, sign_in_admin)

V1 = "/api/v1"
CORE_UNITS = {
    "Apache2 Web Server": "apache2",
    "Quorvelane API": "quorvelane-api",
    "Quorvelane Frontend": "quorvelane-frontend",
}
CONTROL_OK = "Service control command executed successfully"
GIB = 1024.0 ** 3


# --- small helpers ------------------------------------------------------------------------------

def logged(srv, msg):
    """The records with message `msg` among everything the server has logged so far."""
    srv.sync_log()
    return find(srv.lines(), msg)


def read_calls(path):
    """The argv lists a fake tool recorded, [] when it never ran."""
    p = pathlib.Path(path)
    if not p.exists():
        return []
    return [json.loads(line) for line in p.read_text().splitlines() if line.strip()]


def audit_rows(srv):
    return db_query(srv, "SELECT user_id, username, action, target_type, target_id, detail, "
                      "ip_address, user_agent FROM admin_audit_log ORDER BY id")


def server_path(srv):
    environ = pathlib.Path(f"/proc/{srv.proc.pid}/environ").read_bytes().split(b"\0")
    for item in environ:
        if item.startswith(b"PATH="):
            return item[5:].decode()
    return ""


# --- the fake service manager ------------------------------------------------------------------

def systemctl_body(units, control="exit 0"):
    """A fake systemctl. `units` maps a unit to {"is-active": (rc, text), "is-failed": (rc, text),
    "show": (rc, text)}; a text may be a function, called when the script is written. A unit or
    query left out answers like an inactive unit. Control actions (start, stop, restart,
    status) run the shell text `control`."""
    lines = ['for a; do unit="$a"; done', 'case "$1" in', "  start|stop|restart|status)",
             f"    {control}", "    ;;", "esac", 'case "$1:$unit" in']
    for unit, answers in units.items():
        for query_name, (rc, text) in answers.items():
            text = text() if callable(text) else text
            lines.append(f"  '{query_name}:{unit}') printf '%s\\n' '{text}'; exit {rc} ;;")
    lines += ["  is-active:*) echo inactive; exit 3 ;;",
              "  is-failed:*) echo inactive; exit 1 ;;",
              "  show:*) echo 'ActiveEnterTimestamp='; exit 0 ;;",
              "esac", "exit 1"]
    return "\n".join(lines)


@pytest.fixture
def tools(fake_bin):
    """Fake systemctl (all units inactive), sudo and pm2; returns their call files."""

    class Tools:
        dir = fake_bin.dir

        def systemctl(self, units=None, control="exit 0"):
            return fake_bin("systemctl", systemctl_body(units or {}, control))

        def pm2(self, body="exit 0"):
            return fake_bin("pm2", body)

        def remove(self, name):
            (fake_bin.dir / name).unlink()

    t = Tools()
    t.systemctl_calls = t.systemctl()
    t.sudo_calls = fake_bin("sudo", 'exec "$@"')
    t.pm2_calls = t.pm2()
    return t


@pytest.fixture
def start(make_server, tools):
    """start(env_extra=None) -> a server with the fake tools first on its PATH."""

    def factory(env_extra=None):
        srv = make_server(env_extra=env_extra, fake_bin=tools.dir)
        # Nothing may reach the host's service manager: the fakes come first on PATH.
        path = server_path(srv).split(":")
        assert path[0] == str(tools.dir), path
        return srv

    return factory


def skip_if_host_pm2():
    """pm2's fixed install places are searched before PATH: a real pm2 there would run."""
    for place in ("/usr/local/bin/pm2", "/usr/bin/pm2"):
        if os.path.exists(place):
            pytest.skip(f"a real pm2 is installed at {place}")
    if list(pathlib.Path("/").glob("root/.nvm/versions/node/*/bin/pm2")):
        pytest.skip("a real pm2 is installed under /root/.nvm")


def control(srv, token, name, body, prefix=V1, **headers):
    return srv.post(f"{prefix}/admin/services/{name}/control", json=body,
                    headers=bearer(token, **headers))


def control_calls(tools):
    """The control actions the fake systemctl saw (state queries left out)."""
    return [c for c in read_calls(tools.systemctl_calls)
            if c and c[0] in ("start", "stop", "restart", "status")]


# --- GET system/metrics ------------------------------------------------------------------------

SNAPSHOT_KEYS = ["cpu_usage", "per_core_cpu", "cpu_freq_mhz", "disk_space", "disks", "disk_io",
                 "services", "memory", "swap", "network", "total_net_bytes", "uptime",
                 "load_average", "processes"]
PARTITION_KEYS = ["mount_point", "device", "fs_type", "total_gb", "used_gb", "free_gb", "used_pct"]
SPEED = re.compile(r"^(\d+ B|\d+\.\d [KMGTPE]B)/s$")


def meminfo_kib(key):
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def net_totals():
    rx = tx = 0
    for line in pathlib.Path("/proc/net/dev").read_text().splitlines()[2:]:
        fields = line.split(":", 1)[1].split()
        rx += int(fields[0])
        tx += int(fields[8])
    return rx, tx


def uptime_text():
    secs = int(float(pathlib.Path("/proc/uptime").read_text().split()[0]))
    days, hours, minutes = secs // 86400, secs % 86400 // 3600, secs % 3600 // 60
    if days > 0:
        return f"{days}d {hours}h {minutes}m"
    if hours > 0:
        return f"{hours}h {minutes}m"
    return f"{minutes}m"


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def check_snapshot_shape(m):
    keys = list(m.keys())
    assert keys in (SNAPSHOT_KEYS, SNAPSHOT_KEYS + ["gpus"]), keys
    assert is_number(m["cpu_usage"]) and 0 <= m["cpu_usage"] <= 100
    cores = [ln for ln in pathlib.Path("/proc/stat").read_text().splitlines()
             if re.match(r"^cpu\d+ ", ln)]
    assert len(m["per_core_cpu"]) == len(cores)
    assert all(is_number(v) and 0 <= v <= 100 for v in m["per_core_cpu"])
    assert is_number(m["cpu_freq_mhz"]) and m["cpu_freq_mhz"] >= 0

    assert list(m["memory"]) == ["total", "used"]
    assert m["memory"]["total"] == meminfo_kib("MemTotal") * 1024 / GIB
    assert 0 < m["memory"]["used"] <= m["memory"]["total"]
    assert list(m["swap"]) == ["total", "used"]
    assert m["swap"]["total"] == meminfo_kib("SwapTotal") * 1024 / GIB
    assert 0 <= m["swap"]["used"] <= m["swap"]["total"]

    mounted = {ln.split()[1] for ln in pathlib.Path("/proc/self/mounts").read_text().splitlines()}
    points = [d["mount_point"] for d in m["disks"]]
    assert len(points) == len(set(points)), points
    for d in m["disks"]:
        assert list(d) == PARTITION_KEYS
        assert d["fs_type"] not in ("squashfs", "tmpfs", "devtmpfs", "overlay")
        assert d["mount_point"] in mounted
        assert d["total_gb"] > 0 and d["used_gb"] >= 0 and d["free_gb"] >= 0
        assert 0 <= d["used_pct"] <= 100
    assert list(m["disk_space"]) == ["free", "total", "used"]  # maps in ascending key order
    root = [d for d in m["disks"] if d["mount_point"] == "/"]
    if root:
        st = os.statvfs("/")
        assert root[0]["total_gb"] == st.f_blocks * st.f_frsize / GIB
        assert m["disk_space"] == {"free": root[0]["free_gb"], "total": root[0]["total_gb"],
                                   "used": root[0]["used_gb"]}
    else:
        assert m["disk_space"] == {"free": 0, "total": 0, "used": 0}

    assert list(m["disk_io"]) == ["read_bytes_sec", "write_bytes_sec"]
    assert all(is_number(v) and v >= 0 for v in m["disk_io"].values())
    assert m["services"] == {}
    assert list(m["network"]) == ["active_connections", "down", "up"]
    assert isinstance(m["network"]["active_connections"], int)
    assert m["network"]["active_connections"] >= 1  # at least this request's connection
    assert SPEED.match(m["network"]["down"]) and SPEED.match(m["network"]["up"])
    assert list(m["total_net_bytes"]) == ["rx", "tx"]
    assert len(m["load_average"]) == 3 and all(is_number(v) for v in m["load_average"])

    procs = m["processes"]
    assert procs and len(procs) <= 10
    for p in procs:
        assert list(p) == ["pid", "name", "cpu", "mem"]
        assert isinstance(p["pid"], int) and p["pid"] > 0 and p["name"]
        assert is_number(p["cpu"]) and p["cpu"] >= 0 and 0 <= p["mem"] <= 100
    assert [p["cpu"] for p in procs] == sorted((p["cpu"] for p in procs), reverse=True)
    for i, g in enumerate(m.get("gpus", [])):
        assert g == {"index": i, "name": g["name"], "usage_pct": 0, "memory_total": 0,
                     "memory_used": 0, "temp": 0}
        assert g["name"]


def test_system_metrics_is_a_live_snapshot_of_this_host(start):
    srv = start()
    token = sign_in_admin(srv).token

    rx0, tx0 = net_totals()
    up0 = uptime_text()
    r = srv.get(f"{V1}/auth/system/metrics", headers=bearer(token))
    rx1, tx1 = net_totals()
    up1 = uptime_text()
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"].startswith("application/json")
    first = r.json()
    check_snapshot_shape(first)
    # The first snapshot after start has no earlier one to take rates against.
    assert first["network"]["down"] == "0 B/s" and first["network"]["up"] == "0 B/s"
    assert first["disk_io"] == {"read_bytes_sec": 0, "write_bytes_sec": 0}
    assert rx0 <= first["total_net_bytes"]["rx"] <= rx1
    assert tx0 <= first["total_net_bytes"]["tx"] <= tx1
    assert first["uptime"] in (up0, up1)

    # The other routes to the same handler, and later snapshots, carry the same shape; the
    # process list is the cached one while it is younger than 5 s.
    t_first = time.monotonic()
    for path in ("/api/auth/system/metrics", f"{V1}/admin/system/metrics",
                 "/api/admin/system/metrics"):
        r = srv.get(path, headers=bearer(token))
        assert r.status_code == 200, (path, r.text)
        check_snapshot_shape(r.json())
        if time.monotonic() - t_first < 4:
            assert r.json()["processes"] == first["processes"]
    assert r.json()["total_net_bytes"]["rx"] >= first["total_net_bytes"]["rx"]


def test_metrics_and_service_routes_need_a_session_and_admin_routes_an_admin(start, tools):
    srv = start()
    admin = sign_in_admin(srv).token
    for path in (f"{V1}/auth/system/metrics", f"{V1}/auth/services", "/api/auth/services"):
        r = srv.get(path)
        assert r.status_code == 401, path
        assert r.json() == {"code": "UNAUTHORIZED", "message": "Unauthorized"}

    # A second account with the user role (the administrator's password hash reused).
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                 "SELECT 'bob', password_hash, 'user' FROM users WHERE username = 'root'")
    r = post_login(srv, "bob", ADMIN_PASSWORD)
    assert r.status_code == 200, r.text
    user = session_token(r)

    assert srv.get(f"{V1}/auth/system/metrics", headers=bearer(user)).status_code == 200
    assert srv.get(f"{V1}/auth/services", headers=bearer(user)).status_code == 200
    forbidden = {"code": "FORBIDDEN", "message": "Admin access required"}
    for path in (f"{V1}/admin/services", f"{V1}/admin/system/metrics"):
        r = srv.get(path, headers=bearer(user))
        assert (r.status_code, r.json()) == (403, forbidden), path
    r = control(srv, user, "apache2", {"action": "restart"})
    assert (r.status_code, r.json()) == (403, forbidden)

    # A cookie session without the CSRF token is refused before the handler.
    r = requests.post(srv.url(f"{V1}/admin/services/apache2/control"), json={"action": "restart"},
                      cookies={"quorvelane_session": admin},
                      headers={"User-Agent": USER_AGENT}, timeout=10)
    assert (r.status_code, r.json()) == (403, {"error": "Invalid CSRF token"})
    assert read_calls(tools.sudo_calls) == []
    assert control_calls(tools) == []
    assert audit_rows(srv) == []


# --- GET services ------------------------------------------------------------------------------

def timestamp_ago(seconds, form="%a %Y-%m-%d %H:%M:%S UTC"):
    return time.strftime(form, time.gmtime(time.time() - seconds))


STATE_TABLES = [
    pytest.param(
        {
            # active: running, uptime from ActiveEnterTimestamp
            "apache2": {"is-active": (0, "active"),
                        "show": (0, lambda: "ActiveEnterTimestamp=" +
                                 timestamp_ago(2 * 86400 + 3 * 3600 + 600))},
            # activating (non-zero) and not failed: stopped
            "quorvelane-api": {"is-active": (3, "activating"), "is-failed": (1, "inactive")},
            # failed
            "quorvelane-frontend": {"is-active": (3, "failed"), "is-failed": (0, "failed")},
        },
        {"apache2": ("running", "2d 3h"), "quorvelane-api": ("stopped", "-"),
         "quorvelane-frontend": ("error", "-")},
        id="active-activating-failed"),
    pytest.param(
        {
            # exit 0 with another word is not running
            "apache2": {"is-active": (0, "inactive")},
            # a timestamp in none of the known forms is shown as it stands
            "quorvelane-api": {"is-active": (0, "active"), "show": (0, "ActiveEnterTimestamp=n/a")},
            # an empty timestamp
            "quorvelane-frontend": {"is-active": (0, "active"),
                                    "show": (0, "ActiveEnterTimestamp=")},
        },
        {"apache2": ("stopped", "-"), "quorvelane-api": ("running", "n/a"),
         "quorvelane-frontend": ("running", "-")},
        id="odd-answers"),
    pytest.param(
        {
            "apache2": {"is-active": (0, "active"),
                        "show": (0, lambda: "ActiveEnterTimestamp=" +
                                 timestamp_ago(90 * 60 + 20, "%Y-%m-%d %H:%M:%S UTC"))},
            # is-failed exits 0 but does not say failed
            "quorvelane-api": {"is-active": (1, ""), "is-failed": (0, "inactive")},
            "quorvelane-frontend": {"is-active": (0, "active"),
                                    "show": (3, lambda: "ActiveEnterTimestamp=" + timestamp_ago(600))},
        },
        {"apache2": ("running", "1h 30m"), "quorvelane-api": ("stopped", "-"),
         "quorvelane-frontend": ("running", "-")},
        id="dateonly-notfailed-showfails"),
]


@pytest.mark.only_program("quorvelane")  # the other program lists pm2 processes
@pytest.mark.parametrize("units,want", STATE_TABLES)
def test_service_list_follows_the_service_manager(start, tools, units, want):
    tools.systemctl(units)
    srv = start()
    token = sign_in_admin(srv).token

    r = srv.get(f"{V1}/admin/services", headers=bearer(token))
    assert r.status_code == 200, r.text
    # A map of maps: display names and each entry's keys in ascending byte order, as sent.
    assert r.text.startswith('{"Apache2 Web Server":{"managed_by":')
    body = r.json()
    assert list(body) == sorted(CORE_UNITS)
    for display, unit in CORE_UNITS.items():
        status, uptime = want[unit]
        assert body[display] == {"status": status, "uptime": uptime, "version": "-",
                                 "managed_by": "systemd", "process": unit}, display
        assert list(body[display]) == ["managed_by", "process", "status", "uptime", "version"]

    for path in (f"{V1}/auth/services", "/api/auth/services", "/api/admin/services"):
        r = srv.get(path, headers=bearer(token))
        assert r.status_code == 200
        assert r.json() == body, path

    # The queries asked, and only those: is-failed only after a non-zero is-active, show only
    # for a running unit; never a control action, never through sudo.
    expected = set()
    for unit, (status, _) in want.items():
        expected.add(("is-active", "--", unit))
        if units[unit]["is-active"][0] != 0:
            expected.add(("is-failed", "--", unit))
        if status == "running":
            expected.add(("show", "-p", "ActiveEnterTimestamp", "--", unit))
    assert {tuple(c) for c in read_calls(tools.systemctl_calls)} == expected
    assert read_calls(tools.sudo_calls) == []


def test_service_list_without_any_service_manager_reads_stopped(start, tools):
    tools.remove("systemctl")
    srv = start()
    token = sign_in_admin(srv).token
    r = srv.get(f"{V1}/auth/services", headers=bearer(token))
    assert r.status_code == 200
    assert {d: e["status"] for d, e in r.json().items()} == {d: "stopped" for d in CORE_UNITS}
    assert {e["uptime"] for e in r.json().values()} == {"-"}


# --- POST control ------------------------------------------------------------------------------

def test_control_runs_sudo_systemctl_and_audits_success(start, tools):
    srv = start()
    # The session is bound to the client's User-Agent, so every request sends the same one.
    agent = {"User-Agent": "svc-test/1"}
    token = sign_in_admin(srv, user_agent=agent["User-Agent"]).token
    (uid,), = db_query(srv, "SELECT id FROM users WHERE username = 'root'")

    r = control(srv, token, "apache2", {"action": "restart"}, **agent)
    assert r.status_code == 200, r.text
    # A map: keys in ascending byte order, as sent.
    assert r.text == ('{"action":"restart","message":"' + CONTROL_OK + '","service":"apache2"}')
    assert read_calls(tools.sudo_calls) == [["systemctl", "restart", "--", "apache2"]]
    assert control_calls(tools) == [["restart", "--", "apache2"]]
    assert read_calls(tools.pm2_calls) == []
    assert audit_rows(srv) == [(uid, "root", "service_restart", "service", "apache2", "",
                                "127.0.0.1", "svc-test/1")]
    executing = logged(srv, "systemctl executing")
    assert [(e["action"], e["service"]) for e in executing] == [("restart", "apache2")]
    ok = logged(srv, "systemctl action succeeded")
    assert [(e["level"], e["action"], e["service"]) for e in ok] == [("INFO", "restart", "apache2")]

    # "process" picks the target; the answer names the path's service, the audit the target.
    # The legacy prefix serves the same handler; managed_by is recorded as it came.
    r = srv.post("/api/admin/services/frontend/control",
                 json={"action": "stop", "process": "quorvelane-frontend", "managed_by": "systemd"},
                 headers=bearer(token, **agent))
    assert r.status_code == 200, r.text
    assert r.json() == {"message": CONTROL_OK, "service": "frontend", "action": "stop"}
    assert read_calls(tools.sudo_calls)[-1] == ["systemctl", "stop", "--", "quorvelane-frontend"]
    assert audit_rows(srv)[-1] == (uid, "root", "service_stop", "service", "quorvelane-frontend",
                                   "systemd", "127.0.0.1", "svc-test/1")

    r = control(srv, token, "quorvelane-api", {"action": "start"}, **agent)
    assert r.status_code == 200, r.text
    assert [row[2] for row in audit_rows(srv)] == ["service_restart", "service_stop",
                                                   "service_start"]
    assert len(read_calls(tools.sudo_calls)) == 3


def test_failed_control_answers_500_with_the_exit_status_and_is_not_audited(start, tools):
    tools.systemctl(control="echo 'Job for apache2.service failed.'; exit 5")
    srv = start()
    token = sign_in_admin(srv).token

    r = control(srv, token, "apache2", {"action": "start"})
    assert r.status_code == 500
    assert r.json() == {"code": "INTERNAL_ERROR",
                        "message": "Failed to start service: exit status 5"}
    assert read_calls(tools.sudo_calls) == [["systemctl", "start", "--", "apache2"]]
    assert audit_rows(srv) == []
    failed = logged(srv, "systemctl action failed")
    assert len(failed) == 1
    assert failed[0]["level"] == "ERROR"
    assert (failed[0]["action"], failed[0]["service"], failed[0]["error"]) == (
        "start", "apache2", "exit status 5")
    assert "Job for apache2.service failed." in failed[0]["output"]
    assert logged(srv, "systemctl action succeeded") == []


def test_pm2_is_used_when_asked(start, tools):
    skip_if_host_pm2()
    srv = start()
    token = sign_in_admin(srv).token
    r = control(srv, token, "quorvelane-api", {"action": "restart", "managed_by": "pm2"})
    assert r.status_code == 200, r.text
    # pm2 found on PATH, run without sudo and without "--".
    assert read_calls(tools.pm2_calls) == [["restart", "quorvelane-api"]]
    assert read_calls(tools.sudo_calls) == []
    assert control_calls(tools) == []
    assert [row[2:6] for row in audit_rows(srv)] == [
        ("service_restart", "service", "quorvelane-api", "pm2")]
    ok = logged(srv, "PM2 action succeeded")
    assert [(e["action"], e["process"]) for e in ok] == [("restart", "quorvelane-api")]
    assert logged(srv, "PM2 control failed, falling back to systemd") == []


@pytest.mark.only_program("quorvelane")  # the other program has no fallback
def test_pm2_failure_falls_back_to_systemd(start, tools):
    skip_if_host_pm2()
    tools.pm2("echo 'process not found'; exit 1")
    srv = start()
    token = sign_in_admin(srv).token

    r = control(srv, token, "api", {"action": "restart", "managed_by": "pm2",
                                    "process": "quorvelane-api"})
    assert r.status_code == 200, r.text
    assert r.json() == {"message": CONTROL_OK, "service": "api", "action": "restart"}
    assert read_calls(tools.pm2_calls) == [["restart", "quorvelane-api"]]
    assert read_calls(tools.sudo_calls) == [["systemctl", "restart", "--", "quorvelane-api"]]
    pm2_failed = logged(srv, "PM2 action failed")
    assert len(pm2_failed) == 1 and "process not found" in pm2_failed[0]["output"]
    warn = logged(srv, "PM2 control failed, falling back to systemd")
    assert [(w["level"], w["service"], w["action"], w["error"]) for w in warn] == [
        ("WARN", "quorvelane-api", "restart", "exit status 1")]
    assert [row[2:6] for row in audit_rows(srv)] == [
        ("service_restart", "service", "quorvelane-api", "pm2")]


@pytest.mark.only_program("quorvelane")  # the other program has no fallback
def test_without_pm2_the_systemd_error_decides(start, tools):
    skip_if_host_pm2()
    tools.remove("pm2")
    tools.systemctl(control="exit 4")
    # Only the fakes and the system directories: no pm2 anywhere on PATH.
    srv = start({"PATH": f"{tools.dir}:/usr/bin:/bin"})
    token = sign_in_admin(srv).token

    r = control(srv, token, "quorvelane-api", {"action": "stop", "managed_by": "pm2"})
    assert r.status_code == 500
    assert r.json() == {"code": "INTERNAL_ERROR", "message": "Failed to stop service: exit status 4"}
    warn = logged(srv, "PM2 control failed, falling back to systemd")
    assert [(w["service"], w["action"], w["error"]) for w in warn] == [
        ("quorvelane-api", "stop", "pm2 binary not found")]
    assert read_calls(tools.sudo_calls) == [["systemctl", "stop", "--", "quorvelane-api"]]
    assert audit_rows(srv) == []


LONG = "a" * 65
REFUSED = [
    # (path name, body, status, code, message); message None: the binding error's own text
    ("apache2", {"action": "reload"}, 400, "BAD_REQUEST",
     "Invalid action. Allowed: start, stop, restart"),
    ("apache2", {"action": "status"}, 400, "BAD_REQUEST",
     "Invalid action. Allowed: start, stop, restart"),
    ("apache2", {"action": "RESTART"}, 400, "BAD_REQUEST",
     "Invalid action. Allowed: start, stop, restart"),
    ("apache2", {"managed_by": "pm2"}, 400, "BAD_REQUEST", None),
    ("apache2", {"action": 1}, 400, "BAD_REQUEST", None),
    ("apache2", b'{"action":', 400, "BAD_REQUEST", None),
    ("apache2", b"action=restart", 400, "BAD_REQUEST", None),
    ("apache2", b"", 400, "BAD_REQUEST", None),
    ("apache2;reboot", {"action": "restart"}, 500, "INTERNAL_ERROR",
     'Failed to restart service: invalid service name format: "apache2;reboot"'),
    ("a%20b", {"action": "stop"}, 500, "INTERNAL_ERROR",
     'Failed to stop service: invalid service name format: "a b"'),
    ("x%0Areboot", {"action": "stop"}, 500, "INTERNAL_ERROR",
     'Failed to stop service: invalid service name format: "x\\nreboot"'),
    ("apache2", {"action": "start", "process": "$(touch /tmp/qv-pwned)"}, 500, "INTERNAL_ERROR",
     'Failed to start service: invalid service name format: "$(touch /tmp/qv-pwned)"'),
    ("apache2", {"action": "start", "process": 'a"b`c`'}, 500, "INTERNAL_ERROR",
     'Failed to start service: invalid service name format: "a\\"b`c`"'),
    ("-x", {"action": "restart"}, 500, "INTERNAL_ERROR",
     'Failed to restart service: invalid service name format: "-x"'),
    ("apache2", {"action": "restart", "process": "--help", "managed_by": "pm2"}, 500,
     "INTERNAL_ERROR", 'Failed to restart service: invalid service name format: "--help"'),
    (LONG, {"action": "start"}, 500, "INTERNAL_ERROR",
     f'Failed to start service: invalid service name format: "{LONG}"'),
]


def test_bad_requests_are_refused_before_anything_runs(start, tools):
    srv = start()
    token = sign_in_admin(srv).token
    for name, body, status, code, message in REFUSED:
        headers = bearer(token, **{"Content-Type": "application/json"})
        url = srv.url(f"{V1}/admin/services/{name}/control")
        if isinstance(body, bytes):
            r = requests.post(url, data=body, headers=headers, timeout=10)
        else:
            r = requests.post(url, data=json.dumps(body), headers=headers, timeout=10)
        assert r.status_code == status, (name, body, r.text)
        got = r.json()
        assert list(got) == ["code", "message"], (name, body, got)
        assert got["code"] == code, (name, body, got)
        if message is None:
            assert isinstance(got["message"], str) and got["message"], (name, body, got)
        else:
            assert got["message"] == message, (name, body, got)

    assert read_calls(tools.sudo_calls) == []
    assert read_calls(tools.pm2_calls) == []
    assert control_calls(tools) == []
    assert not pathlib.Path("/tmp/qv-pwned").exists()
    assert audit_rows(srv) == []
    for msg in ("systemctl executing", "PM2 executing"):
        assert logged(srv, msg) == [], msg
    # Refusals in the pm2 branch still fall back, and the fallback refuses the same way (the
    # other program has no fallback).
    warn = logged(srv, "PM2 control failed, falling back to systemd")
    want = [] if is_alt(srv) else [("--help", 'invalid service name format: "--help"')]
    assert [(w["service"], w["error"]) for w in warn] == want


@pytest.mark.parametrize("name,body,want_sudo", [
    # Any unit the administrator names is controlled: only the action and the name's form are
    # checked, and the name still goes after "--".
    ("nginx", {"action": "restart"}, ["systemctl", "restart", "--", "nginx"]),
    ("a" * 64, {"action": "start"}, ["systemctl", "start", "--", "a" * 64]),
    # pm2 asked for on a host without pm2: the fallback warning, then the unit "api" restarts.
    pytest.param("api", {"action": "restart", "managed_by": "pm2"},
                 ["systemctl", "restart", "--", "api"],
                 marks=pytest.mark.only_program("quorvelane")),  # the other: no fallback
])
def test_units_outside_the_panels_list_are_controlled(start, tools, name, body, want_sudo):
    skip_if_host_pm2()
    tools.remove("pm2")
    srv = start({"PATH": f"{tools.dir}:/usr/bin:/bin"})
    token = sign_in_admin(srv).token
    r = control(srv, token, name, body)
    assert r.status_code == 200, r.text
    assert r.json() == {"action": body["action"], "message": CONTROL_OK, "service": name}
    assert read_calls(tools.sudo_calls) == [want_sudo]
    warn = logged(srv, "PM2 control failed, falling back to systemd")
    if body.get("managed_by") == "pm2":
        assert [(w["service"], w["error"]) for w in warn] == [(name, "pm2 binary not found")]
    else:
        assert warn == []
    assert [row[2:5] for row in audit_rows(srv)] == [
        ("service_" + body["action"], "service", name)]


# --- GET /metrics ------------------------------------------------------------------------------

EXPOSITION_NAMES = [
    ("quorvelane_runtime_tasks", "gauge"),
    ("quorvelane_runtime_os_threads", "gauge"),
    ("quorvelane_runtime_heap_inuse_bytes", "gauge"),
    ("quorvelane_runtime_heap_sys_bytes", "gauge"),
    ("quorvelane_runtime_stack_inuse_bytes", "gauge"),
    ("quorvelane_runtime_gc_cycles_total", "counter"),
    ("quorvelane_runtime_gc_pause_seconds", "gauge"),
    ("quorvelane_process_uptime_seconds", "gauge"),
    ("quorvelane_system_cpu_percent", "gauge"),
    ("quorvelane_system_memory_total_bytes", "gauge"),
    ("quorvelane_system_memory_used_bytes", "gauge"),
    ("quorvelane_system_disk_total_bytes", "gauge"),
    ("quorvelane_system_disk_used_bytes", "gauge"),
    ("quorvelane_db_open_connections", "gauge"),
    ("quorvelane_db_in_use_connections", "gauge"),
    ("quorvelane_db_idle_connections", "gauge"),
    ("quorvelane_db_wait_count_total", "counter"),
    ("quorvelane_db_wait_duration_seconds", "gauge"),
]
HOST_HELP = {
    "quorvelane_process_uptime_seconds": "Process uptime in seconds.",
    "quorvelane_system_cpu_percent": "System CPU usage percentage.",
    "quorvelane_system_memory_total_bytes": "Total system memory (bytes).",
    "quorvelane_system_memory_used_bytes": "Used system memory (bytes).",
    "quorvelane_system_disk_total_bytes": "Total disk space (bytes).",
    "quorvelane_system_disk_used_bytes": "Used disk space (bytes).",
    "quorvelane_db_open_connections": "Current open database connections.",
    "quorvelane_db_in_use_connections": "Database connections currently in use.",
    "quorvelane_db_idle_connections": "Idle database connections.",
    "quorvelane_db_wait_count_total": "Total waits for a database connection.",
    "quorvelane_db_wait_duration_seconds": "Total time blocked waiting for a connection (seconds).",
}
BUILD_LINE = re.compile(r'^quorvelane_build_info\{compiler_version="[^"\n]+",os="linux",'
                        r'arch="[a-z0-9]+"\} 1$')


def go_float_text(x):
    """The shortest decimal that reads back to x, in exponent form (sign, at least two exponent
    digits) when the decimal exponent is below -4 or at least 6."""
    if x == 0:
        return "0"
    sign = "-" if x < 0 else ""
    digits, exp10 = decimal.Decimal(repr(abs(x))).normalize().as_tuple()[1:]
    digits = "".join(map(str, digits))
    point = len(digits) + exp10  # digits before the decimal point
    exp = point - 1
    if exp < -4 or exp >= 6:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{sign}{mantissa}e{'-' if exp < 0 else '+'}{abs(exp):02d}"
    if point <= 0:
        return f"{sign}0.{'0' * -point}{digits}"
    if point >= len(digits):
        return sign + digits + "0" * (point - len(digits))
    return f"{sign}{digits[:point]}.{digits[point:]}"


def parse_exposition(text):
    """[(name, type, help, value text)] of the four-line blocks, and the build block; asserts
    their form."""
    blocks = text.split("\n\n")
    assert blocks[-1] == "", "the text does not end with an empty line"
    out = []
    for block in blocks[:-2]:
        lines = block.split("\n")
        assert len(lines) == 3, block
        help_line, type_line, sample = lines
        name = sample.split(" ", 1)[0]
        assert help_line.startswith(f"# HELP {name} "), block
        assert type_line.startswith(f"# TYPE {name} "), block
        value = sample[len(name) + 1:]
        assert value == go_float_text(float(value)), sample
        out.append((name, type_line.split()[3], help_line[len(f"# HELP {name} "):], value))
    return out, blocks[-2]


def test_prometheus_exposition_is_valid_and_complete(start):
    srv = start()
    r = srv.get("/metrics")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    text = r.text

    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout == "" and check.stderr == ""

    blocks, build = parse_exposition(text)
    assert [(n, t) for n, t, _, _ in blocks] == EXPOSITION_NAMES
    for name, _, help_text, _ in blocks:
        if name in HOST_HELP:
            assert help_text == HOST_HELP[name], name
    values = {n: float(v) for n, _, _, v in blocks}
    assert build.split("\n") == ["# HELP quorvelane_build_info Build metadata.",
                                 "# TYPE quorvelane_build_info gauge",
                                 build.split("\n")[2]]
    assert BUILD_LINE.match(build.split("\n")[2]), build
    assert text.endswith("} 1\n\n")

    assert values["quorvelane_system_memory_total_bytes"] == meminfo_kib("MemTotal") * 1024
    assert 0 < values["quorvelane_system_memory_used_bytes"] <= meminfo_kib("MemTotal") * 1024
    st = os.statvfs("/")
    assert values["quorvelane_system_disk_total_bytes"] == st.f_blocks * st.f_frsize
    assert 0 <= values["quorvelane_system_cpu_percent"] <= 100
    assert values["quorvelane_runtime_tasks"] >= 1
    assert values["quorvelane_runtime_os_threads"] == values["quorvelane_runtime_tasks"]
    assert values["quorvelane_db_open_connections"] == 1
    assert values["quorvelane_db_idle_connections"] == 1

    # No login and no limiter: many scrapes in a row all answer, the uptime grows, and the
    # figures the snapshot shares with the JSON endpoint agree with it.
    uptimes = [values["quorvelane_process_uptime_seconds"]]
    for _ in range(40):
        r = srv.get("/metrics")
        assert r.status_code == 200
        blocks, _ = parse_exposition(r.text)
        uptimes.append(float(dict((n, v) for n, _, _, v in blocks)[
            "quorvelane_process_uptime_seconds"]))
    assert uptimes == sorted(uptimes) and uptimes[-1] > uptimes[0]
