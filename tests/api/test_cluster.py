"""The cluster end to end: a real master and real workers on the loopback, certificates made by
openssl for each run, a grpcio client speaking the cluster schema (compiled here with protoc),
openssl s_client for the handshakes, and fake systemctl, sudo and pm2 on the worker's PATH.
Heartbeat periods are shortened through QV_CLUSTER_HEARTBEAT_PERIOD, so no test waits out a
production period."""
import json
import subprocess

import grpc
import pytest

from clusterkit import PSK, Cluster, nodes, pb, pki, start_master, start_worker  # noqa: F401
from conftest import base_env, free_port, wait_until
from logparse import find
from qvhelpers import AdminClient, post_login, sign_in_admin

PREFIXES = ["/api", "/api/v1"]


def s_client(pki, port, *args):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                        "localhost", "-CAfile", str(pki / "ca.crt"), "-alpn", "h2", "-brief", *args],
                       input=b"", capture_output=True, timeout=20)
    return r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


def test_handshakes(make_server, pki, pb, workdir):
    master = start_master(make_server, pki, workdir)
    cases = [
        ("a cluster certificate", "client", "ca", True),
        ("no client certificate", None, "ca", False),
        ("a foreign CA's certificate", "rogue", "ca", False),
    ]
    for what, cert, ca, ok in cases:
        c = Cluster(pb, pki, master.grpc_port, cert=cert, ca=ca)
        try:
            if ok:
                assert c.enrol("hs").accepted, what
            else:
                with pytest.raises(grpc.RpcError) as e:
                    c.enrol("hs-" + what)
                assert e.value.code() == grpc.StatusCode.UNAVAILABLE, what
        finally:
            c.close()
    # Only the certificate holder was enrolled, and the server is still up.
    assert [n["id"] for n in nodes(master)] == ["node-hs"]

    # Both ends negotiate TLS 1.3. gRPC's own floor stays TLS 1.2, but a 1.2 client is still
    # held to the cluster certificate: without one, or with a foreign one, nothing is set up.
    with_cert = ["-cert", str(pki / "client.crt"), "-key", str(pki / "client.key")]
    rogue = ["-cert", str(pki / "rogue.crt"), "-key", str(pki / "rogue.key")]
    assert "Protocol version: TLSv1.3" in s_client(pki, master.grpc_port, *with_cert)
    assert "Protocol version: TLSv1.3" in s_client(pki, master.grpc_port, "-tls1_3", *with_cert)
    for what, args in [("no certificate", []), ("a foreign certificate", rogue)]:
        out = s_client(pki, master.grpc_port, "-tls1_2", *args)
        assert "CONNECTION ESTABLISHED" not in out, (what, out)
    assert master.proc.poll() is None


def test_key_table(make_server, pki, pb, workdir):
    master = start_master(make_server, pki, workdir)
    keyless = start_master(make_server, pki, workdir, name="keyless", psk="")
    cases = [
        ("short", master, "x" * 31, {}, "psk must be at least 32 characters for adequate security"),
        ("wrong", master, "x" * 40, {}, "pre-shared key not accepted"),
        ("unset on the master", keyless, PSK, {}, "pre-shared key not accepted"),
        ("73 bytes", start_master(make_server, pki, workdir, name="long", psk="k" * 73),
         "k" * 73, {}, "enrollment failed: password is longer than 72 bytes"),
        ("no host name", master, PSK, {"hostname": ""}, "hostname, address, and psk are required"),
        ("no address", master, PSK, {"address": ""}, "hostname, address, and psk are required"),
        ("no key", master, "", {}, "hostname, address, and psk are required"),
    ]
    for what, srv, psk, fields, message in cases:
        c = Cluster(pb, pki, srv.grpc_port)
        try:
            req = pb.RegisterRequest(hostname="h", address="h:1", psk=psk, version="t")
            for k, v in fields.items():
                setattr(req, k, v)
            r = c.register(req, timeout=10)
        finally:
            c.close()
        assert (r.accepted, r.node_id, r.message) == (False, "", message), what
        assert nodes(srv) == [], what
    for srv in (master, keyless):
        assert PSK not in srv.log()
    c = Cluster(pb, pki, master.grpc_port)
    try:
        r = c.enrol("good")
    finally:
        c.close()
    assert (r.accepted, r.node_id, r.message) == (True, "node-good", "welcome to the cluster")


@pytest.fixture
def tools(fake_bin):
    """Fake pm2 that always fails, sudo that runs its arguments, and systemctl that succeeds."""
    class Tools:
        pm2 = fake_bin("pm2", "exit 1")
        sudo = fake_bin("sudo", 'exec "$@"')
        systemctl = fake_bin("systemctl", "exit 0")
        dir = fake_bin.dir

        @staticmethod
        def calls(path):
            return [json.loads(l) for l in path.read_text().splitlines()] if path.exists() else []

    return Tools


def test_worker_reports_and_restarts_on_command(make_server, pki, pb, workdir, tools, binary):
    # The main program follows a failed pm2 restart with systemd; the alternative one does not.
    fallback = [] if binary.name == "quorvelane-alt" else [["systemctl", "restart", "--", "app1"]]
    master = start_master(make_server, pki, workdir)
    worker = start_worker(make_server, pki, workdir, master, fake_bin=tools.dir)
    node_id = find(worker.lines(), "cluster client registered")[0]["node_id"]

    def reported():
        listed = [n for n in nodes(master) if n["id"] == node_id]
        return listed and "metrics" in listed[0]
    assert wait_until(reported), master.log()[-3000:]

    for prefix in PREFIXES:
        node = [n for n in nodes(master, prefix) if n["id"] == node_id][0]
        assert node["status"] == "online"
        assert node["system_info"]["os"] == "linux" and node["system_info"]["arch"] == "amd64"
        assert node["system_info"]["cpu_cores"] >= 1
        m = node["metrics"]
        assert list(m) == ["cpu_usage", "mem_used_gb", "mem_total_gb", "disk_used_gb",
                           "disk_total_gb", "net_rx_speed", "net_tx_speed", "uptime",
                           "load_average"]
        assert m["mem_total_gb"] > 0 and len(m["load_average"]) == 3
        r = master.admin.get(f"{prefix}/admin/cluster/nodes/{node_id}/metrics")
        assert r.status_code == 200
        body = r.json()
        assert list(body) == sorted(body)
        assert body["status"] == "online" and body["metrics"]["mem_total_gb"] > 0
        summary = master.admin.get(f"{prefix}/admin/cluster/nodes").json()["summary"]
        assert list(summary) == sorted(summary) and summary["online"] == 1

    # Commands run in arrival order on the worker; a restart of a known-good name ends each
    # round, so once it arrives every earlier command has been dealt with.
    c = Cluster(pb, pki, master.grpc_port, cert="client2")
    try:
        assert c.queue(node_id, "c1", service="app1", managed_by="pm2").success
        assert c.queue(node_id, "c2", service="nginx").success
        assert wait_until(lambda: ["systemctl", "restart", "--", "nginx"]
                          in tools.calls(tools.sudo)), worker.log()[-3000:]
        assert tools.calls(tools.pm2) == [["restart", "app1"]]
        assert tools.calls(tools.sudo) == fallback + [["systemctl", "restart", "--", "nginx"]]
        warn = find(worker.lines(), "PM2 restart failed, falling back to systemd")
        assert [w["service"] for w in warn] == ["app1" for _ in fallback]

        injections = [
            ("a shell list", {"service": "apache2; touch x"}, "restart_service"),
            ("an option", {"service": "--now"}, "restart_service"),
            ("an option through pm2", {"service": "--now", "managed_by": "pm2"}, "restart_service"),
            ("an unknown type", {"service": "nginx"}, "reboot"),
        ]
        for i, (what, params, type_) in enumerate(injections):
            assert c.queue(node_id, f"bad{i}", type_, **params).success, what
        assert c.queue(node_id, "end", service="sentinel").success
        assert wait_until(lambda: ["systemctl", "restart", "--", "sentinel"]
                          in tools.calls(tools.sudo)), worker.log()[-3000:]
    finally:
        c.close()
    assert tools.calls(tools.pm2) == [["restart", "app1"]]
    assert tools.calls(tools.sudo)[len(fallback) + 1:] == [
        ["systemctl", "restart", "--", "sentinel"]]
    assert not any(p.name == "x" for p in workdir.rglob("x"))
    unknown = find(worker.lines(), "Cluster client: unknown command type")
    assert [r["type"] for r in unknown] == ["reboot"]
    # Both servers are still serving.
    assert master.get("/health").status_code == 200 and worker.get("/health").status_code == 200


def test_first_ping_waits_one_period(make_server, pki, pb, workdir):
    master = start_master(make_server, pki, workdir)
    worker = start_worker(make_server, pki, workdir, master, period="1h")
    node_id = find(worker.lines(), "cluster client registered")[0]["node_id"]
    r = sign_in_admin(master).get(f"/api/v1/admin/cluster/nodes/{node_id}/metrics")
    body = r.json()
    assert r.status_code == 200 and body["status"] == "online"
    assert body["metrics"] is None and body["services"] is None
    assert body["system_info"]["os"] == "linux"


def test_another_certificates_pings_get_no_command(make_server, pki, pb, workdir):
    master = start_master(make_server, pki, workdir)
    owner = Cluster(pb, pki, master.grpc_port, cert="client")
    other = Cluster(pb, pki, master.grpc_port, cert="client2")
    try:
        assert owner.enrol("py").accepted
        assert other.queue("node-py", "c1").success
        assert other.queue("node-py", "c2").success
        stolen = other.pings("node-py", 2)
        assert [(p.acknowledged, p.HasField("command")) for p in stolen] == [(True, False)] * 2
        unknown = owner.pings("node-nobody", 1)
        assert unknown[0].acknowledged and not unknown[0].HasField("command")
        mine = owner.pings("node-py", 3)
        assert [p.command.id for p in mine] == ["c1", "c2", ""]
        assert [p.timestamp for p in mine] == [1, 2, 3]
        # A node without heartbeat figures answers its id alone, like an unknown one.
        for node in ("node-py", "node-nobody"):
            got = other.metrics(pb.MetricsRequest(node_id=node), timeout=10)
            assert got.SerializeToString() == pb.MetricsResponse(node_id=node).SerializeToString()
        refused = other.queue("node-nobody", "c3")
        assert not refused.success and refused.error == "worker not found or command queue full"
    finally:
        owner.close()
        other.close()


def test_endpoints_and_a_master_restart(make_server, pki, pb, workdir):
    master = start_master(make_server, pki, workdir)
    admin = sign_in_admin(master)
    for prefix in PREFIXES:
        r = admin.get(f"{prefix}/admin/cluster/nodes")
        assert r.json() == {"nodes": [], "summary": {
            "offline": 0, "online": 0, "total_cpu_avg": 0, "total_disk_total": 0,
            "total_disk_used": 0, "total_mem_total": 0, "total_mem_used": 0, "total_nodes": 0}}
        tokens = [admin.post(f"{prefix}/admin/cluster/enroll").json() for _ in range(2)]
        assert tokens[0]["enrollment_token"] != tokens[1]["enrollment_token"]
        for t in tokens:
            assert len(t["enrollment_token"]) == 64 and set(t["enrollment_token"]) <= set(
                "0123456789abcdef")
            assert t["instructions"].endswith(t["enrollment_token"])
            assert "CLUSTER_MODE=worker" in t["instructions"]
        assert tokens[0]["enrollment_token"] not in master.log()

    c = Cluster(pb, pki, master.grpc_port)
    try:
        info = pb.SystemInfo(os="linux", arch="amd64", cpu_cores=4)
        assert c.enrol("keep", system_info=info).accepted
        assert c.enrol("drop").accepted
    finally:
        c.close()
    r = admin.request("DELETE", "/api/v1/admin/cluster/nodes/node-drop")
    assert r.status_code == 200 and r.json() == {"message": "Node removed successfully",
                                                 "node_id": "node-drop"}
    r = admin.request("DELETE", "/api/v1/admin/cluster/nodes/node-drop")
    assert r.status_code == 404 and r.json()["message"] == "Node not found"

    master.stop()
    again = start_master(make_server, pki, workdir)
    r = post_login(again, admin.username, admin.password, headers=admin.headers)
    assert r.status_code == 200, r.text
    again.admin = AdminClient(again, r, admin.headers, admin.username, admin.password)
    listed = nodes(again)
    assert [n["id"] for n in listed] == ["node-keep"]
    assert listed[0]["status"] == "offline" and listed[0]["version"] == ""
    assert "system_info" not in listed[0] and "metrics" not in listed[0]
    r = again.admin.get("/api/admin/cluster/nodes/node-keep/metrics").json()
    assert (r["status"], r["metrics"], r["services"], r["system_info"]) == (
        "offline", None, None, None)
    assert again.admin.get("/api/admin/cluster/nodes/node-drop/metrics").status_code == 404


def test_standalone_starts_no_cluster_service(make_server):
    srv = make_server()
    assert srv.wait_for_log("Quorvelane backend starting")
    assert find(srv.lines(), "cluster mode active")[0]["role"] == "standalone"
    assert not find(srv.lines(), "Cluster gRPC: stricter mTLS enforced")
    assert nodes(srv) == []


@pytest.mark.parametrize("missing", ["CLUSTER_CA_CERT", "CLUSTER_SERVER_KEY"])
def test_master_without_tls_files_has_no_grpc_endpoint(make_server, pki, workdir, missing):
    port = free_port()
    env = {"CLUSTER_MODE": "master", "GRPC_PORT": str(port),
           "CLUSTER_CA_CERT": str(pki / "ca.crt"),
           "CLUSTER_SERVER_CERT": str(pki / "server.crt"),
           "CLUSTER_SERVER_KEY": str(pki / "server.key"), "CLUSTER_PSK": PSK}
    env[missing] = ""
    srv = make_server(env)
    assert srv.wait_for_log("failed to create gRPC server")
    err = find(srv.lines(), "failed to create gRPC server")[0]["error"]
    assert err == ("CLUSTER_CA_CERT, CLUSTER_SERVER_CERT, and CLUSTER_SERVER_KEY must be set to "
                   "enable secure cluster mTLS")
    assert srv.get("/health").status_code == 200
    assert subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}"],
                          input=b"", capture_output=True, timeout=20).returncode != 0


def test_a_silent_node_goes_offline_once_and_a_heartbeat_brings_it_back(make_server, pki, pb,
                                                                         workdir):
    master = start_master(make_server, pki, workdir, extra={
        "QV_CLUSTER_OFFLINE_AFTER": "1500ms", "QV_CLUSTER_MONITOR_PERIOD": "50ms"})
    c = Cluster(pb, pki, master.grpc_port)
    try:
        assert c.enrol("quiet").accepted

        def status():
            return [n["status"] for n in nodes(master) if n["id"] == "node-quiet"][0]
        assert wait_until(lambda: status() == "offline"), master.log()[-2000:]
        went = find(master.lines(), "cluster worker went offline")
        assert [(r["id"], r["hostname"]) for r in went] == [("node-quiet", "quiet")]
        assert c.pings("node-quiet", 1)[0].acknowledged
        assert status() == "online"
    finally:
        c.close()


def test_a_worker_without_a_master_address_does_not_start(binary, workdir):
    env = base_env(workdir, free_port(), {"CLUSTER_MODE": "worker", "CLUSTER_MASTER_ADDR": ""})
    p = subprocess.run([str(binary)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=20)
    assert p.returncode == 1
    assert "CLUSTER_MODE=worker requires CLUSTER_MASTER_ADDR to be set" in p.stdout.decode()


def test_a_worker_that_cannot_join_keeps_serving(make_server, pki, workdir):
    master = start_master(make_server, pki, workdir)
    base = {"CLUSTER_MODE": "worker", "CLUSTER_MASTER_ADDR": f"localhost:{master.grpc_port}",
            "CLUSTER_CA_CERT": str(pki / "ca.crt"),
            "CLUSTER_CLIENT_CERT": str(pki / "client.crt"),
            "CLUSTER_CLIENT_KEY": str(pki / "client.key"), "CLUSTER_PSK": PSK,
            "DB_PATH": str(workdir / "worker.sqlite")}
    cases = [
        ("no client key", {"CLUSTER_CLIENT_KEY": ""}, "failed to connect to cluster master",
         "CLUSTER_CA_CERT, CLUSTER_CLIENT_CERT, and CLUSTER_CLIENT_KEY must be set"),
        ("another CA's certificate", {"CLUSTER_CLIENT_CERT": str(pki / "rogue.crt"),
                                      "CLUSTER_CLIENT_KEY": str(pki / "rogue.key")},
         "cluster registration failed", "registration RPC failed: "),
        ("a wrong key", {"CLUSTER_PSK": "w" * 40}, "cluster registration failed",
         "registration rejected: pre-shared key not accepted"),
    ]
    for what, change, msg, error in cases:
        worker = make_server({**base, **change})
        assert worker.wait_for_log(msg), (what, worker.log()[-2000:])
        rec = find(worker.lines(), msg)[0]
        assert rec["error"].startswith(error), (what, rec)
        assert worker.get("/health").status_code == 200, what
        assert "w" * 40 not in worker.log() and "w" * 40 not in master.log(), what
        worker.stop()
    assert nodes(master) == []
