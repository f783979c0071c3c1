"""The action-gate approval API against the real binary: the status filter, the 100-row cap,
single reads with the execution log, approval and rejection with their guards, the actor's
e-mail address in resolved_by and the audit trail, and approvals racing rejections."""
import concurrent.futures

import pytest
import requests

from qvhelpers import db_execute, db_query, is_alt, sign_in_admin

PREFIXES = ["/api", "/api/v1"]
APPROVED = {"status": "approved",
            "message": "Action approved. The originating subsystem will execute it."}


def queue(srv, status="pending", created_at=None, action="restart:x:systemd", log=None,
          resolved_by=None):
    """Inserts one queue row and returns its id."""
    db_execute(srv, "INSERT INTO pending_actions (classification, source, action, reason, status, "
                    "created_at, execution_log, resolved_by) VALUES ('warn', 'qv-heal', ?, 'why', ?, "
                    "COALESCE(?, CURRENT_TIMESTAMP), ?, ?)",
               (action, status, created_at, log, resolved_by))
    return db_query(srv, "SELECT max(id) FROM pending_actions")[0][0]


def audits(srv, action_id):
    return db_query(srv, "SELECT user_id, username, action, target_type, target_id, user_agent "
                         "FROM admin_audit_log WHERE target_id = ? ORDER BY id", (str(action_id),))


def status_of(srv, action_id):
    return db_query(srv, "SELECT status, resolved_by FROM pending_actions WHERE id = ?",
                    (action_id,))[0]


@pytest.mark.parametrize("prefix", PREFIXES)
def test_status_filter_table(server, admin_client, prefix):
    ids = {s: queue(server, s, created_at=f"2026-01-0{i + 1} 10:00:00", action=f"a-{s}")
           for i, s in enumerate(["pending", "approved", "rejected", "executed", "failed"])}
    cases = [
        # query, status, listed statuses (newest first)
        ("", 200, ["pending"]),
        ("?status=pending", 200, ["pending"]),
        ("?status=executed", 200, ["executed"]),
        ("?status=all", 200, ["failed", "executed", "rejected", "approved", "pending"]),
        ("?status=", 400, None),
        ("?status=bogus", 400, None),
        ("?status=PENDING", 400, None),
    ]
    for query, status, listed in cases:
        r = admin_client.get(f"{prefix}/admin/actions/pending{query}")
        assert r.status_code == status, (query, r.text)
        body = r.json()
        if listed is None:
            assert body == {"code": "BAD_REQUEST", "message": "Invalid status filter. Use: "
                            "pending, approved, rejected, executed, failed, all"}
            continue
        assert [a["status"] for a in body["actions"]] == listed, query
        assert body["count"] == len(listed)
        assert body["filter"] == (query.split("=")[1] if query else "pending")
    first = admin_client.get(f"{prefix}/admin/actions/pending").json()["actions"][0]
    assert first == {"id": ids["pending"], "classification": "warn", "source": "qv-heal",
                     "action": "a-pending", "reason": "why", "status": "pending",
                     "created_at": "2026-01-01T10:00:00Z"}


def test_empty_listing_is_a_list(server, admin_client):
    r = admin_client.get("/api/v1/admin/actions/pending")
    assert r.status_code == 200
    assert r.text == '{"actions":[],"filter":"pending","count":0}'


def test_listing_caps_at_100_newest_first_without_execution_log(server, admin_client):
    for i in range(120):
        queue(server, "executed", created_at=f"2026-02-01 10:{i // 60:02d}:{i % 60:02d}",
              action=f"a{i}", log="ran fine")
    body = admin_client.get("/api/v1/admin/actions/pending?status=all").json()
    assert body["count"] == 100
    assert [a["action"] for a in body["actions"]] == [f"a{i}" for i in range(119, 19, -1)]
    assert all("execution_log" not in a for a in body["actions"])
    if not is_alt(server):  # the other program has no single read
        one = admin_client.get(f"/api/v1/admin/actions/{body['actions'][0]['id']}").json()
        assert one["execution_log"] == "ran fine"


@pytest.mark.only_program("quorvelane")
def test_single_read_and_unknown_ids(server, admin_client):
    action_id = queue(server)
    one = admin_client.get(f"/api/v1/admin/actions/{action_id}").json()
    assert one["id"] == action_id and one["status"] == "pending"
    for key in ("resolved_at", "resolved_by", "execution_log"):
        assert key not in one
    for path, method in [("/api/v1/admin/actions/abc", "GET"),
                         ("/api/v1/admin/actions/99999", "GET")]:
        r = admin_client.request(method, path)
        assert (r.status_code, r.json()) == (404, {"code": "NOT_FOUND",
                                                    "message": "Action not found"})
    r = admin_client.post("/api/v1/admin/actions/abc/approve")
    assert (r.status_code, r.json()["message"]) == (404, "Action not found")
    r = admin_client.post("/api/v1/admin/actions/abc/reject")
    assert (r.status_code, r.json()["message"]) == (404, "Action not found or already resolved")
    # A decimal text of the same number matches the integer id.
    assert admin_client.post(f"/api/v1/admin/actions/0{action_id}/approve").status_code == 200


def test_decisions_guard_and_audit_with_the_callers_email(server, admin_client):
    db_execute(server, "UPDATE users SET email = 'root@example.test' WHERE username = 'root'")
    uid = db_query(server, "SELECT id FROM users WHERE username = 'root'")[0][0]
    a, b = queue(server), queue(server)

    r = admin_client.post(f"/api/v1/admin/actions/{a}/approve")
    assert (r.status_code, r.json()) == (200, APPROVED)
    assert status_of(server, a) == ("approved", "root@example.test")
    if not is_alt(server):  # the other program has no single read
        resolved_at = admin_client.get(f"/api/v1/admin/actions/{a}").json()["resolved_at"]
        assert resolved_at.startswith("20") and "T" in resolved_at

    r = admin_client.post(f"/api/v1/admin/actions/{b}/reject")
    assert (r.status_code, r.json()) == (200, {"status": "rejected"})

    # Decided rows stay decided.
    r = admin_client.post(f"/api/v1/admin/actions/{b}/approve")
    assert (r.status_code, r.json()) == (409, {"code": "CONFLICT",
                                                "message": "Action already resolved: rejected"})
    r = admin_client.post(f"/api/v1/admin/actions/{a}/reject")
    assert (r.status_code, r.json()) == (404, {"code": "NOT_FOUND",
                                                "message": "Action not found or already resolved"})
    assert status_of(server, a)[0] == "approved" and status_of(server, b)[0] == "rejected"

    ua = admin_client.headers["User-Agent"]
    assert audits(server, a) == [(uid, "root@example.test", "action_approve", "pending_action",
                                  str(a), ua)]
    assert audits(server, b) == [(uid, "root@example.test", "action_reject", "pending_action",
                                  str(b), ua)]
    assert server.wait_for_log("action gate approved")
    assert server.wait_for_log("action gate rejected")


def test_caller_without_email_is_recorded_as_admin(server, admin_client):
    db_execute(server, "UPDATE users SET email = '' WHERE username = 'root'")
    a, b = queue(server), queue(server)
    assert admin_client.post(f"/api/v1/admin/actions/{a}/approve").status_code == 200
    assert admin_client.post(f"/api/v1/admin/actions/{b}/reject").status_code == 200
    assert status_of(server, a)[1] == "admin" and status_of(server, b)[1] == "admin"
    assert [row[1] for row in audits(server, a) + audits(server, b)] == ["admin", "admin"]


def test_raced_approvals_and_rejections_answer_and_audit_the_final_row(server, admin_client):
    ids = [queue(server) for _ in range(30)]
    session = requests.Session()

    def decide(action_id, verb):
        r = session.post(server.url(f"/api/v1/admin/actions/{action_id}/{verb}"),
                         headers=admin_client.auth(), timeout=20)
        return action_id, verb, r.status_code, r.json()

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        jobs = [pool.submit(decide, i, verb) for i in ids for verb in ("approve", "reject")]
        answers = [j.result() for j in jobs]
    for action_id in ids:
        final = status_of(server, action_id)[0]
        got = {verb: (status, body) for i, verb, status, body in answers if i == action_id}
        if final == "approved":
            assert got["approve"] == (200, APPROVED)
            assert got["reject"][0] == 404
        else:
            assert final == "rejected"
            assert got["reject"] == (200, {"status": "rejected"})
            assert got["approve"] == (409, {"code": "CONFLICT",
                                            "message": "Action already resolved: rejected"})
        assert [row[2] for row in audits(server, action_id)] == [
            "action_approve" if final == "approved" else "action_reject"]


def test_plain_users_are_refused(server, admin_client):
    db_execute(server, "INSERT INTO users (username, password_hash, role) "
                       "SELECT 'plain', password_hash, 'user' FROM users WHERE username = 'root'")
    from qvhelpers import post_login, session_token
    r = post_login(server, "plain", admin_client.password, headers=admin_client.headers)
    token = session_token(r)
    r = requests.get(server.url("/api/v1/admin/actions/pending"),
                     headers={**admin_client.headers, "Authorization": "Bearer " + token},
                     timeout=20)
    assert r.status_code == 403


@pytest.mark.parametrize("concurrent,status,body,audited", [
    # A rejection lands between the approval's status read and its update.
    ("rejected", 409, {"code": "CONFLICT", "message": "Action already resolved: rejected"}, []),
    # Another approval lands there: the row is approved, as this caller asked.
    ("approved", 200, APPROVED, ["action_approve"]),
])
def test_approval_that_loses_the_update_answers_the_final_row(server, admin_client, concurrent,
                                                              status, body, audited):
    action_id = queue(server)
    # The trigger plays the concurrent decision: it decides the row itself and drops the
    # approval's own change, which then reports no row changed.
    db_execute(server, f"CREATE TRIGGER race BEFORE UPDATE ON pending_actions "
                       f"WHEN OLD.status = 'pending' AND NEW.status = 'approved' BEGIN "
                       f"UPDATE pending_actions SET status = '{concurrent}', resolved_by = 'other' "
                       f"WHERE id = OLD.id; SELECT RAISE(IGNORE); END")
    r = admin_client.post(f"/api/v1/admin/actions/{action_id}/approve")
    assert (r.status_code, r.json()) == (status, body)
    assert status_of(server, action_id) == (concurrent, "other")
    assert [row[2] for row in audits(server, action_id)] == audited
