"""The application update watcher against the real programs: installed packages checked at
start and on every interval against a fake GitHub, a real bare git repository and fake Debian
package tools; outcomes stored, shown by the marketplace, pushed as MARKETPLACE_UPDATE and
notified once when an update becomes available; the check after an install and the removal of
the stored outcome after an uninstall."""
import json

import pytest
import websocket
from conftest import free_port, wait_until
from qvhelpers import USER_AGENT, db_query, sign_in_admin

RELEASE = "/gh/repos/team/gh/releases/latest"


def rows(srv):
    return {r[0]: r[1:] for r in db_query(
        srv, "SELECT package_name, installed_version, latest_version, update_available, "
             "update_url, last_error FROM app_updates")}


def notifications(srv):
    return db_query(srv, "SELECT title, message FROM notifications ORDER BY id")


def marketplace(srv):
    return {i["id"]: i for i in srv.get("/api/v1/public/marketplace").json()}


@pytest.fixture
def watched(install_tree, fake_bin, fake_github, bare_git_repo, workdir, make_server):
    """A server watching four packages: "gh" (GitHub releases), "tags" (a bare git
    repository's tags), "deb" (APT) installed, and "off" not installed."""
    lock = workdir / "installed.lock"
    lock.write_text("")
    repo = bare_git_repo(["v1.2.0", "v1.10.0", "v1.9.3", "latest"])
    fake_bin("myver", "echo 'myver version 1.0.0 (build 7)'")
    fake_bin("dpkg-query", "printf '1.0'")
    fake_bin("apt-cache", "printf 'deb-pkg:\\n  Installed: 1.0\\n  Candidate: (none)\\n'")
    install_tree.catalogue([
        {"name": "gh", "label": "GH App", "lock_file": str(lock), "update_source": "github",
         "update_repo": "team/gh", "version_command": ["myver", "--version"]},
        {"name": "tags", "label": "Tagged", "lock_file": str(lock), "update_source": "git_tags",
         "update_repo_url": str(repo), "version_command": ["myver"]},
        {"name": "deb", "label": "Deb", "lock_file": str(lock), "update_source": "apt",
         "update_package": "deb-pkg"},
        {"name": "off", "label": "Off", "lock_file": str(workdir / "nope"),
         "update_source": "github", "update_repo": "team/off", "version_command": ["myver"]},
    ])
    fake_github.answer(RELEASE, 200, {"tag_name": "v1.0.0",
                                      "html_url": "https://github.com/team/gh/releases/1"})

    def start(interval="300ms"):
        return make_server(exe=install_tree.exe, env_extra={
            "PATH": f"{fake_bin.dir}:/usr/bin:/bin",
            "QUORVELANE_GITHUB_API_BASE_URL": fake_github.url("/gh///"),
            "QUORVELANE_UPDATE_WATCH_INTERVAL": interval,
        })
    start.repo = repo
    return start


def ws_connect(srv, admin):
    t = admin.get("/api/v1/auth/ws/ticket").json()["ticket"]
    return websocket.create_connection(
        f"ws://127.0.0.1:{srv.port}/api/v1/auth/ws?ticket={t}", timeout=15,
        header=["Authorization: Bearer " + admin.token, "User-Agent: " + USER_AGENT],
        suppress_origin=True)


def receive(ws, want):
    while True:
        msg = json.loads(ws.recv())
        if msg["type"] == want:
            return msg


def test_a_pass_stores_shows_pushes_and_notifies_once(watched, fake_github, fake_bin):
    srv = watched()
    admin = sign_in_admin(srv)
    assert wait_until(lambda: set(rows(srv)) == {"gh", "tags", "deb"}, timeout=20)
    got = rows(srv)
    assert got["gh"] == ("1.0.0", "1.0.0", 0, "https://github.com/team/gh/releases/1", "")
    repo_page = str(watched.repo)[:-len(".git")] + "/releases"
    assert got["tags"] == ("1.0.0", "1.10.0", 1, repo_page, "")
    assert got["deb"] == ("1.0", "", 0, "", "latest version: candidate version not found")

    items = marketplace(srv)
    assert items["tags"]["installed_version"] == "1.0.0"
    assert items["tags"]["latest_version"] == "1.10.0"
    assert items["tags"]["update_available"] is True
    assert items["tags"]["update_url"] == repo_page
    assert items["deb"]["update_error"] == "latest version: candidate version not found"
    assert "update_checked_at" in items["deb"]
    assert items["off"]["update_available"] is False and "latest_version" not in items["off"]
    assert wait_until(lambda: ("Tagged update available", "Installed 1.0.0, latest 1.10.0.")
                      in notifications(srv))

    ws = ws_connect(srv, admin)
    try:
        fake_github.answer(RELEASE, 200, {"tag_name": "v1.2.0", "html_url": "https://x/2"})
        msg = receive(ws, "MARKETPLACE_UPDATE")
        assert msg["data"] == {"packages": ["gh"]}
    finally:
        ws.close()
    assert wait_until(lambda: ("GH App update available", "Installed 1.0.0, latest 1.2.0.")
                      in notifications(srv))
    # Later passes find the same outcomes: no further notification.
    seen = len(fake_github.paths())
    assert wait_until(lambda: len(fake_github.paths()) >= seen + 3, timeout=20)
    assert sorted(notifications(srv)) == [("GH App update available",
                                           "Installed 1.0.0, latest 1.2.0."),
                                          ("Tagged update available",
                                           "Installed 1.0.0, latest 1.10.0.")]

    first = fake_github.received()[0]
    assert first["headers"]["Accept"] == "application/vnd.github+json"
    assert first["headers"]["User-Agent"] == "Quorvelane-Updater"
    assert not any("team/off" in p for p in fake_github.paths())
    calls = [json.loads(l) for l in (fake_bin.dir / "dpkg-query.calls").read_text().splitlines()]
    assert calls[0] == ["-W", "-f=${Version}", "--", "deb-pkg"]
    calls = [json.loads(l) for l in (fake_bin.dir / "apt-cache.calls").read_text().splitlines()]
    assert calls[0] == ["policy", "--", "deb-pkg"]
    calls = [json.loads(l) for l in (fake_bin.dir / "myver.calls").read_text().splitlines()]
    assert ["--version"] in calls and [] in calls


@pytest.mark.parametrize("answer,error", [
    ((404, {"message": "Not Found"}), "latest version: GitHub API returned 404 Not Found"),
    ((200, "{not json"), "latest version: decode GitHub release: "),
    ((200, {"tag_name": "nightly"}), 'latest version: unable to parse GitHub release tag "nightly"'),
])
def test_github_failures_are_stored_as_the_last_error(watched, fake_github, answer, error):
    fake_github.answer(RELEASE, *answer)
    srv = watched(interval="6h")
    assert wait_until(lambda: "gh" in rows(srv), timeout=20)
    installed, latest, available, url, last_error = rows(srv)["gh"]
    assert (installed, latest, available, url) == ("1.0.0", "", 0, "")
    assert last_error.startswith(error), last_error


def test_no_listener_at_the_github_base_is_a_stored_failure(watched, install_tree, fake_bin,
                                                            make_server):
    srv = make_server(exe=install_tree.exe, env_extra={
        "PATH": f"{fake_bin.dir}:/usr/bin:/bin",
        "QUORVELANE_GITHUB_API_BASE_URL": f"http://127.0.0.1:{free_port()}"})
    assert wait_until(lambda: "gh" in rows(srv), timeout=20)
    assert rows(srv)["gh"][4].startswith("latest version: ")
    assert rows(srv)["gh"][2] == 0


def test_an_install_checks_its_package_and_an_uninstall_forgets_it(install_tree, fake_bin,
                                                                  workdir, make_server):
    lock = workdir / "app.lock"
    fake_bin("dpkg-query", "printf '2.0'")
    fake_bin("apt-cache", "printf '  Candidate: 2.1\\n'")
    install_tree.catalogue([{"name": "app", "label": "App", "lock_file": str(lock),
                             "update_source": "apt", "update_package": "app-pkg"}])
    install_tree.script("install", "installpackage-app", f"touch {lock}")
    install_tree.script("remove", "removepackage-app", f"rm -f {lock}")
    srv = make_server(exe=install_tree.exe, env_extra={"PATH": f"{fake_bin.dir}:/usr/bin:/bin",
                                                       "QV_PACKAGE_JOB_LINGER": "200ms"})
    admin = sign_in_admin(srv)
    assert rows(srv) == {}
    assert admin.post("/api/v1/admin/packages/app/install").status_code == 200
    assert wait_until(lambda: admin.get("/api/v1/auth/packages/app/progress").json()["progress"]
                      == 100, timeout=20)
    # The check ran within the job, before it ended.
    assert rows(srv)["app"][:3] == ("2.0", "2.1", 1)
    assert ("App update available", "Installed 2.0, latest 2.1.") in notifications(srv)
    # The ended job lingers as "installing"; once it has left, a removal is accepted.
    assert wait_until(lambda: admin.get("/api/v1/auth/packages/app/progress").json()["status"]
                      == "idle", timeout=40)
    assert admin.post("/api/v1/admin/packages/app/uninstall").status_code == 200
    assert wait_until(lambda: "app" not in rows(srv), timeout=20)
