"""The self-updater against the real programs: the installed version from the version file beside
the installation, the release channel from the settings row, the newest version from a fake
GitHub (releases, tag lists, the newest commit), and the run of the deployment script with its
channel, at once, on the server's own output, with its audit entry."""
import json

import pytest
import requests
from conftest import free_port, wait_until
from qvhelpers import USER_AGENT, db_execute, db_query, sign_in_admin

REPO = "/u/repos/Pellatorn/Quorvelane"
TAG_PAGE = "https://github.com/Pellatorn/Quorvelane/releases/tag/"
UNRESOLVED = {"latestVersion": "Unknown (API Error or Rate Limited)",
              "message": "Could not fetch latest updates.", "updateAvailable": False}
RUN_STARTED = {"message": "Atomic deployment initiated. The system will cleanly transition once "
                          "builds are complete."}


@pytest.fixture
def updater(install_tree, fake_github, make_server):
    """start(channel, version_text or None, env) -> (server, admin) on the tree's program."""
    def start(channel="stable", version="v3.0.0", env=None):
        if version is not None:
            install_tree.version_file(version)
        srv = make_server(exe=install_tree.exe, env_extra={
            "QV_UPDATER_API_BASE_URL": fake_github.url("/u//"), **(env or {})})
        db_execute(srv, "UPDATE settings SET update_channel = ? WHERE id = 1", (channel,))
        return srv, sign_in_admin(srv)
    return start


def release(tag, body="notes", page="https://github.com/Pellatorn/Quorvelane/releases/x"):
    return {"tag_name": tag, "body": body, "html_url": page, "prerelease": "-" in tag}


def check(admin, group="admin"):
    r = admin.get(f"/api/v1/{group}/system/update/check")
    assert r.status_code == 200, r.text
    return r.json()


# (name, channel, local version, GitHub answers {path: (status, body)}, expected answer)
CHECKS = [
    ("stable release newer", "stable", "v3.0.0",
     {"/releases/latest": (200, release("v3.0.1", "fixes", "https://r/1"))},
     {"currentVersion": "v3.0.0", "latestVersion": "v3.0.1", "message": "fixes",
      "updateAvailable": True, "url": "https://r/1"}),
    ("a release candidate is not newer", "stable", "v3.0.0",
     {"/releases/latest": (200, release("v3.0.0-rc.1", "", "https://r/rc"))},
     {"currentVersion": "v3.0.0", "latestVersion": "v3.0.0-rc.1", "message": "",
      "updateAvailable": False, "url": "https://r/rc"}),
    ("an unknown channel uses the stable sources", "weekly", "v1.2",
     {"/releases/latest": (200, release("1.2.0", "", "https://r/2"))},
     {"currentVersion": "v1.2", "latestVersion": "1.2.0", "message": "",
      "updateAvailable": False, "url": "https://r/2"}),
    ("beta takes the newest release", "beta", "v3.0.0",
     {"/releases?per_page=5": (200, [release("v3.2.0-beta.1", "b", "https://r/b"),
                                     release("v3.1.0")]),
      "/releases": (200, [release("v3.2.0-beta.1", "b", "https://r/b"), release("v3.1.0")])},
     {"currentVersion": "v3.0.0", "latestVersion": "v3.2.0-beta.1", "message": "b",
      "updateAvailable": True, "url": "https://r/b"}),
    ("nightly with the same commit", "nightly", "nightly-1a2b3c4",
     {"/commits/master": (200, {"sha": "1a2b3c4d5e6f", "html_url": "https://c/1",
                                "commit": {"message": "fix it"}})},
     {"currentVersion": "nightly-1a2b3c4", "latestVersion": "nightly-1a2b3c4",
      "message": "fix it", "updateAvailable": False, "url": "https://c/1"}),
    ("nightly against a stable version", "nightly", "v9.9.9",
     {"/commits/master": (200, {"sha": "abc", "html_url": "https://c/2",
                                "commit": {"message": "m"}})},
     {"currentVersion": "v9.9.9", "latestVersion": "nightly-abc", "message": "m",
      "updateAvailable": True, "url": "https://c/2"}),
    ("nightly without an answer", "nightly", "v3.0.0", {},
     {"currentVersion": "v3.0.0", **UNRESOLVED}),
    ("nothing anywhere", "stable", "v3.0.0", {"/tags?per_page=10": (200, [])},
     {"currentVersion": "v3.0.0", **UNRESOLVED}),
    ("a broken tag list", "stable", "v3.0.0", {"/tags?per_page=10": (200, "{nope")},
     {"currentVersion": "v3.0.0", **UNRESOLVED}),
]


@pytest.mark.parametrize("name,channel,local,answers,want", CHECKS, ids=[c[0] for c in CHECKS])
def test_the_check_follows_the_channel(updater, fake_github, name, channel, local, answers, want):
    for path, (status, body) in answers.items():
        fake_github.answer(REPO + path, status, body)
    srv, admin = updater(channel, local)
    for group in ("auth", "admin"):
        assert check(admin, group) == want
    assert all(r["headers"]["User-Agent"].startswith("quorvelane/")
               for r in fake_github.received())


TAG_FALLBACKS = [
    ("stable: first v-tag without a dash", "stable",
     {"/tags?per_page=10": (200, [{"name": "v3.2.0-beta.1"}, {"name": "v3.1.0"},
                                  {"name": "v3.0.0"}])}, "v3.1.0", True),
    ("stable: else the first tag", "stable",
     {"/tags?per_page=10": (200, [{"name": "beta-7"}, {"name": "rc-1"}])}, "beta-7", False),
    ("beta: the first tag", "beta",
     {"/releases?per_page=5": (500, {}), "/tags?per_page=5": (200, [{"name": "v4.0.0-rc1"}])},
     "v4.0.0-rc1", True),
]


@pytest.mark.only_program("quorvelane")
@pytest.mark.parametrize("name,channel,answers,latest,available", TAG_FALLBACKS,
                         ids=[c[0] for c in TAG_FALLBACKS])
def test_tag_lists_stand_in_for_missing_releases(updater, fake_github, name, channel, answers,
                                                 latest, available):
    for path, (status, body) in answers.items():
        fake_github.answer(REPO + path, status, body)
    srv, admin = updater(channel, "v3.0.0")
    assert check(admin) == {"currentVersion": "v3.0.0", "latestVersion": latest, "message": "",
                            "updateAvailable": available, "url": TAG_PAGE + latest}


@pytest.mark.parametrize("text,want", [(" \n v3.4.0 \n", "v3.4.0"), (None, "v3.0.0"), ("", "")])
def test_the_local_version_is_the_trimmed_file_or_the_default(updater, fake_github, text, want):
    fake_github.answer(REPO + "/releases/latest", 200, release("v3.0.0"))
    srv, admin = updater("stable", text)
    assert check(admin)["currentVersion"] == want


@pytest.mark.only_program("quorvelane")
def test_no_listener_gives_the_unresolved_answer(updater):
    srv, admin = updater("stable", "v3.0.0",
                         env={"QV_UPDATER_API_BASE_URL": f"http://127.0.0.1:{free_port()}"})
    assert check(admin) == {"currentVersion": "v3.0.0", **UNRESOLVED}


def test_a_run_starts_the_script_at_once_with_its_channel_and_is_audited(updater, install_tree,
                                                                         workdir):
    flag, record = workdir / "go", workdir / "argv.json"
    script = install_tree.deployment_script(
        f"/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' \"$0\" \"$@\""
        f" > {record}\necho deploy-script-says-hello\n"
        f"while [ ! -e {flag} ]; do sleep 0.02; done\nexit 4")
    srv, admin = updater("weekly")
    r = admin.post("/api/v1/admin/system/update/run")
    assert r.status_code == 200, r.text
    assert r.json() == RUN_STARTED
    assert wait_until(lambda: record.exists() and record.read_text())
    assert json.loads(record.read_text()) == [str(script), "stable"]
    assert srv.wait_for_log("deploy-script-says-hello")  # on the server's own output
    assert "Deployment script finished" not in srv.log()  # still waiting for the flag
    flag.write_text("")
    assert srv.wait_for_log("Deployment script finished with error")
    audit = db_query(srv, "SELECT user_id, username, action, target_type, target_id, detail, "
                          "user_agent FROM admin_audit_log WHERE action = 'system_deployment'")
    assert audit == [(1, "root", "system_deployment", "engine", "blue_green", "Channel: stable",
                      USER_AGENT)]


@pytest.mark.parametrize("channel", ["beta", "nightly"])
def test_a_run_passes_the_known_channels_on(updater, install_tree, workdir, channel):
    record = workdir / "argv.json"
    install_tree.deployment_script(f"echo \"$1\" > {record}")
    srv, admin = updater(channel)
    assert admin.post("/api/v1/admin/system/update/run").status_code == 200
    assert wait_until(lambda: record.exists() and record.read_text().strip() == channel)
    assert srv.wait_for_log("Deployment script finished successfully.")


def test_a_run_without_a_script_is_refused_and_not_recorded(updater):
    srv, admin = updater()
    r = admin.post("/api/v1/admin/system/update/run")
    assert r.status_code == 500
    assert r.json() == {"code": "INTERNAL_ERROR", "message": "Deployment script not found"}
    assert db_query(srv, "SELECT COUNT(*) FROM admin_audit_log WHERE action = 'system_deployment'") \
        == [(0,)]


def test_a_script_past_its_time_limit_is_killed(updater, install_tree):
    install_tree.deployment_script("sleep 600")
    srv, admin = updater(env={"QV_DEPLOY_TIMEOUT": "300ms"})
    assert admin.post("/api/v1/admin/system/update/run").status_code == 200
    assert srv.wait_for_log("deployment script killed after timeout")


# --- quorvelane-alt: one request per channel -----------------------------------------------------

ALT_UNREACHABLE = [("stable", "Failed to reach GitHub API for stable release"),
                   ("weekly", "Failed to reach GitHub API for stable release"),
                   ("beta", "Failed to reach GitHub API for releases"),
                   ("nightly", "Failed to reach GitHub API for nightly")]


@pytest.mark.only_program("quorvelane-alt")
@pytest.mark.parametrize("channel,message", ALT_UNREACHABLE)
def test_alt_an_unreachable_github_answers_500_per_channel(updater, channel, message):
    srv, admin = updater(channel, "v3.0.0",
                         env={"QV_UPDATER_API_BASE_URL": f"http://127.0.0.1:{free_port()}"})
    for group in ("auth", "admin"):
        r = admin.get(f"/api/v1/{group}/system/update/check")
        assert (r.status_code, r.json()) == (500, {"code": "INTERNAL_ERROR", "message": message})


# (name, channel, GitHub answers {path: (status, body)}, the one path asked, expected answer
# past currentVersion "v3.0.0")
ALT_CHECKS = [
    ("stable 404: no tag list", "stable", {"/tags?per_page=10": (200, [{"name": "v9.0.0"}])},
     "/releases/latest", UNRESOLVED),
    ("stable empty tag", "stable", {"/releases/latest": (200, release(""))},
     "/releases/latest", UNRESOLVED),
    ("stable broken body", "stable", {"/releases/latest": (200, "{nope")},
     "/releases/latest", UNRESOLVED),
    ("stable newer", "stable", {"/releases/latest": (200, release("v3.1.0", "n", "https://r/1"))},
     "/releases/latest", {"latestVersion": "v3.1.0", "message": "n", "updateAvailable": True,
                          "url": "https://r/1"}),
    ("beta without a page size", "beta",
     {"/releases": (200, [release("v3.0.1-beta.2", "b", "https://r/b")]),
      "/releases?per_page=5": (200, [release("v7.0.0")])},
     "/releases", {"latestVersion": "v3.0.1-beta.2", "message": "b", "updateAvailable": True,
                   "url": "https://r/b"}),
    ("beta empty list: no tag list", "beta",
     {"/releases": (200, []), "/tags?per_page=5": (200, [{"name": "v9.0.0"}])},
     "/releases", UNRESOLVED),
    ("beta 404", "beta", {}, "/releases", UNRESOLVED),
    ("beta rate limited", "beta", {"/releases": (403, {"message": "API rate limit exceeded"})},
     "/releases", UNRESOLVED),
    ("nightly seven of the sha", "nightly",
     {"/commits/master": (200, {"sha": "0123456789abcdef", "html_url": "https://c/1",
                                "commit": {"message": "tip"}})},
     "/commits/master", {"latestVersion": "nightly-0123456", "message": "tip",
                         "updateAvailable": True, "url": "https://c/1"}),
    ("nightly 404", "nightly", {}, "/commits/master", UNRESOLVED),
]


@pytest.mark.only_program("quorvelane-alt")
@pytest.mark.parametrize("name,channel,answers,asked,want", ALT_CHECKS,
                         ids=[c[0] for c in ALT_CHECKS])
def test_alt_each_channel_asks_once_without_fallback_or_log(updater, fake_github, name, channel,
                                                            answers, asked, want):
    for path, (status, body) in answers.items():
        fake_github.answer(REPO + path, status, body)
    srv, admin = updater(channel, "v3.0.0")
    got = check(admin)
    assert got == {"currentVersion": "v3.0.0", **want}
    if "url" not in want:
        assert "url" not in got
    assert fake_github.paths() == [REPO + asked]
    srv.sync_log()
    assert "[updater]" not in srv.log()

