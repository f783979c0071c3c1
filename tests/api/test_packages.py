"""The package catalogue, its jobs and the marketplace endpoints against the real programs: the
catalogue found beside the executable and read on every request, package states from jobs and
lock files, install and removal scripts run as tracked jobs, the order of the refusals, racing
installs, and the catalogue feeding the service list."""
import concurrent.futures
import json

import pytest
import requests
from conftest import wait_until
from qvhelpers import sign_in_admin

PREFIXES = ["/api", "/api/v1"]
CATALOG_FAILED = {"code": "INTERNAL_ERROR",
                  "message": "Failed to load package catalog configuration"}


def marketplace(srv, prefix="/api/v1"):
    r = srv.get(prefix + "/public/marketplace")
    return r


def progress(admin, pkg):
    r = admin.get(f"/api/v1/auth/packages/{pkg}/progress")
    assert r.status_code == 200, r.text
    return r.json()


def wait_job_end(admin, pkg):
    assert wait_until(lambda: progress(admin, pkg).get("progress") == 100, timeout=20)
    return progress(admin, pkg)


@pytest.fixture
def tree_server(install_tree, make_server):
    """Starts the tree's program with extra settings; returns (server, admin)."""
    def start(env=None):
        srv = make_server(exe=install_tree.exe, env_extra=env)
        return srv, sign_in_admin(srv)
    return start


def test_an_empty_catalogue_lists_nothing_under_both_prefixes(install_tree, tree_server):
    install_tree.catalogue([])
    srv, _ = tree_server()
    for prefix in PREFIXES:
        r = marketplace(srv, prefix)
        assert r.status_code == 200
        assert r.json() == []


@pytest.mark.parametrize("text", [
    '{"name": "nginx"}',                      # not an array
    '[{"name": "nginx", "hits": "many"}]',    # a mistyped field
    '[{"name": ',                             # not JSON
])
def test_a_broken_catalogue_answers_500(install_tree, tree_server, text):
    install_tree.catalogue(text)
    srv, admin = tree_server()
    r = marketplace(srv)
    assert r.status_code == 500
    assert r.json() == CATALOG_FAILED
    r = admin.post("/api/v1/admin/packages/nginx/install")
    assert r.status_code == 500
    assert r.json() == CATALOG_FAILED


def test_items_carry_state_and_optional_keys_only_when_set(install_tree, tree_server, workdir):
    lock = workdir / "redis.lock"
    lock.write_text("")
    install_tree.catalogue([
        {"NAME": "nginx", "Label": "Nginx", "description": "web", "hits": 7, "category": "web",
         "status": "installed"},
        {"name": "redis", "label": "Redis", "lock_file": str(lock), "latest_version": "9"},
    ])
    srv, _ = tree_server()
    items = marketplace(srv).json()
    assert items == [
        {"id": "nginx", "name": "Nginx", "desc": "web", "hits": 7, "category": "web",
         "status": "uninstalled", "progress": 0, "update_available": False},
        {"id": "redis", "name": "Redis", "desc": "", "hits": 0, "category": "",
         "status": "installed", "progress": 0, "latest_version": "9", "update_available": False},
    ]
    # Read on every request: an edit shows at once.
    lock.unlink()
    assert marketplace(srv).json()[1]["status"] == "uninstalled"


def test_an_install_runs_its_script_and_the_job_is_tracked(install_tree, tree_server, workdir):
    record = workdir / "argv.json"
    install_tree.catalogue([{"name": "app", "label": "App"}])
    install_tree.script("install", "installpackage-app",
                        f"/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv))' "
                        f"\"$0\" \"$@\" > {record}\n"
                        "for i in 1 2 3 4 5 6 7; do echo step $i; done\necho\n")
    srv, admin = tree_server()
    r = admin.post("/api/v1/admin/packages/app/install")
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "Installation started successfully", "package": "app",
                        "status": "installing"}
    # Registered before the answer: the progress route already knows the job.
    assert progress(admin, "app")["status"] == "installing"
    done = wait_job_end(admin, "app")
    assert done["status"] == "installing"  # kept after success while the entry lingers
    assert done["log_line"] == "Complete!"
    assert done["log_lines"] == 8  # the blank line counts
    assert set(done) == {"status", "progress", "started_at", "log_line", "log_lines"}
    argv = json.loads(record.read_text())
    assert argv[1:] == [str(install_tree.root / "bin" / ".." / "packages" / "package" /
                            "install" / "installpackage-app")]
    item = marketplace(srv).json()[0]
    assert (item["status"], item["progress"], item["log_line"]) == ("installing", 100, "Complete!")
    assert "started_at" in item
    # While the ended job lingers, both actions are refused.
    for action in ("install", "uninstall"):
        r = admin.post(f"/api/v1/admin/packages/app/{action}")
        assert r.status_code == 409
        assert r.json() == {"code": "CONFLICT", "message": "Package is already modifying state"}


def test_a_failed_job_says_why_and_a_new_request_is_accepted_at_once(install_tree, tree_server):
    install_tree.catalogue([{"name": "app"}])
    install_tree.script("remove", "removepackage-app", "echo tearing down\nexit 3")
    srv, admin = tree_server()
    r = admin.post("/api/v1/admin/packages/app/uninstall")
    assert r.status_code == 200
    assert r.json() == {"message": "Uninstallation started successfully", "package": "app",
                        "status": "uninstalling"}
    done = wait_job_end(admin, "app")
    assert (done["status"], done["log_line"]) == ("failed", "Error: exit status 3")
    assert marketplace(srv).json()[0]["status"] == "failed"
    assert admin.post("/api/v1/admin/packages/app/uninstall").status_code == 200


def test_refusals_come_in_their_order(install_tree, tree_server):
    install_tree.catalogue([{"name": "app"}, {"name": "busy"}])
    install_tree.script("install", "installpackage-busy", "sleep 30")
    srv, admin = tree_server()
    cases = [
        ("App", "install", 404, {"code": "NOT_FOUND", "message": "Package not found"}),
        ("ghost", "uninstall", 404, {"code": "NOT_FOUND", "message": "Package not found"}),
        ("app", "install", 500, {"code": "INTERNAL_ERROR", "message":
                                 "Provisioning script is missing or unreadable on the server"}),
        ("app", "uninstall", 500, {"code": "INTERNAL_ERROR", "message":
                                   "Tear-down script is missing or unreadable on the server"}),
    ]
    for pkg, action, status, body in cases:
        r = admin.post(f"/api/v1/admin/packages/{pkg}/{action}")
        assert (r.status_code, r.json()) == (status, body), (pkg, action)
    assert admin.post("/api/v1/admin/packages/busy/install").status_code == 200
    # A running job beats a missing script: 409 comes first.
    r = admin.post("/api/v1/admin/packages/busy/uninstall")
    assert r.status_code == 409


def test_racing_installs_start_one_job(install_tree, tree_server, workdir):
    flag = workdir / "go"
    install_tree.catalogue([{"name": "app"}])
    install_tree.script("install", "installpackage-app",
                        f"while [ ! -e {flag} ]; do sleep 0.02; done")
    srv, admin = tree_server()
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        answers = list(pool.map(lambda _: admin.post("/api/v1/admin/packages/app/install"),
                                range(6)))
    codes = sorted(r.status_code for r in answers)
    assert codes == [200, 409, 409, 409, 409, 409]
    flag.write_text("")
    assert wait_job_end(admin, "app")["log_line"] == "Complete!"


def test_an_ended_job_leaves_after_its_linger_and_the_lock_file_decides_again(
        install_tree, tree_server, workdir):
    lock = workdir / "app.lock"
    install_tree.catalogue([{"name": "app", "lock_file": str(lock)}])
    install_tree.script("install", "installpackage-app", f"touch {lock}")
    srv, admin = tree_server({"QV_PACKAGE_JOB_LINGER": "200ms"})
    assert admin.post("/api/v1/admin/packages/app/install").status_code == 200
    assert wait_until(lambda: progress(admin, "app") == {"progress": 0, "status": "idle"},
                      timeout=20)
    assert srv.wait_for_log("package action finalized")
    assert marketplace(srv).json()[0]["status"] == "installed"


def test_progress_of_an_untracked_id_is_idle(install_tree, tree_server):
    install_tree.catalogue([])
    srv, admin = tree_server()
    for pkg in ("nothing-here", "app"):
        assert progress(admin, pkg) == {"progress": 0, "status": "idle"}
    r = requests.get(srv.url("/api/v1/auth/packages/app/progress"), timeout=10)
    assert r.status_code == 401


def test_the_setting_names_the_catalogue_and_a_missing_file_falls_through(
        install_tree, tree_server, workdir):
    install_tree.catalogue([{"name": "beside-the-program"}])
    other = workdir / "elsewhere.json"
    other.write_text(json.dumps([{"name": "from-the-setting"}]))
    srv, _ = tree_server({"QUORVELANE_PACKAGES_CONFIG": str(other)})
    assert [i["id"] for i in marketplace(srv).json()] == ["from-the-setting"]
    other.unlink()
    assert [i["id"] for i in marketplace(srv).json()] == ["beside-the-program"]


def test_installed_packages_join_the_service_list(install_tree, tree_server, workdir, fake_bin):
    lock = workdir / "app.lock"
    lock.write_text("")
    fake_bin("systemctl", 'case "$1" in is-active) echo active;; *) echo;; esac')
    install_tree.catalogue([{"name": "app", "label": "My App", "lock_file": str(lock),
                             "service_name": "my-app"}])
    srv, admin = tree_server({"PATH": f"{fake_bin.dir}:/usr/bin:/bin"})
    r = admin.get("/api/v1/auth/services")
    assert r.status_code == 200, r.text
    assert r.json()["My App"]["process"] == "my-app"


def test_a_running_job_beats_the_lock_file_and_a_huge_line_ends_the_count(
        install_tree, tree_server, workdir):
    lock, flag = workdir / "app.lock", workdir / "go"
    lock.write_text("")
    install_tree.catalogue([{"name": "app", "lock_file": str(lock)}])
    install_tree.script("remove", "removepackage-app",
                        "echo one; echo two >&2\n"
                        "head -c 70000 /dev/zero | tr '\\0' x; echo\n"
                        "echo never-counted\n"
                        f"while [ ! -e {flag} ]; do sleep 0.02; done")
    srv, admin = tree_server()
    assert marketplace(srv).json()[0]["status"] == "installed"
    assert admin.post("/api/v1/admin/packages/app/uninstall").status_code == 200
    assert wait_until(lambda: progress(admin, "app").get("log_lines") == 2)
    assert marketplace(srv).json()[0]["status"] == "uninstalling"  # the lock file still exists
    assert progress(admin, "app")["log_line"] == "two"  # stderr is read with stdout
    flag.write_text("")
    done = wait_job_end(admin, "app")
    assert (done["log_lines"], done["log_line"]) == (2, "Complete!")
