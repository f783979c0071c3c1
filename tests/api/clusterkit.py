"""The cluster's black-box parts shared by the test modules: certificates made by openssl for
each module (a cluster CA and a foreign one), the schema's Python messages compiled by protoc, a
grpcio client of the cluster service, and starting a real master and a real worker."""
import importlib
import pathlib
import subprocess
import sys

import grpc
import pytest

from conftest import free_port
from qvhelpers import sign_in_admin

ROOT = pathlib.Path(__file__).resolve().parents[2]
PSK = "k" * 40


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A cluster CA with a server certificate (localhost, 127.0.0.1) and two client
    certificates, and a foreign CA with a client certificate of its own."""
    d = tmp_path_factory.mktemp("pki")

    def ca(name):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2", "-subj",
                f"/CN={name}", cwd=d)

    def leaf(name, issuer, ext):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
        (d / f"{name}.ext").write_text(ext + "\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey",
                f"{issuer}.key", "-CAcreateserial", "-out", f"{name}.crt", "-days", "2",
                "-extfile", f"{name}.ext", cwd=d)

    ca("ca")
    ca("foreign")
    leaf("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth")
    leaf("client", "ca", "extendedKeyUsage=clientAuth")
    leaf("client2", "ca", "extendedKeyUsage=clientAuth")
    leaf("rogue", "foreign", "extendedKeyUsage=clientAuth")
    return d


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """The schema's Python messages, from protoc --python_out."""
    out = tmp_path_factory.mktemp("pb")
    subprocess.run(["protoc", "-I", str(ROOT / "src/cluster"), f"--python_out={out}",
                    "proto/cluster.proto"], check=True)
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("proto.cluster_pb2")
    finally:
        sys.path.remove(str(out))


class Cluster:
    """A grpcio client of the cluster service with one of the fixture's certificates (or
    none)."""

    def __init__(self, pb, pki, port, cert="client", ca="ca"):
        root = (pki / f"{ca}.crt").read_bytes()
        if cert:
            creds = grpc.ssl_channel_credentials(root, (pki / f"{cert}.key").read_bytes(),
                                                 (pki / f"{cert}.crt").read_bytes())
        else:
            creds = grpc.ssl_channel_credentials(root)
        self.pb = pb
        self.channel = grpc.secure_channel(f"localhost:{port}", creds)
        m = "/cluster.ClusterService/"
        self.register = self.channel.unary_unary(
            m + "RegisterWorker", request_serializer=pb.RegisterRequest.SerializeToString,
            response_deserializer=pb.RegisterResponse.FromString)
        self.execute = self.channel.unary_unary(
            m + "ExecuteCommand", request_serializer=pb.CommandRequest.SerializeToString,
            response_deserializer=pb.CommandResponse.FromString)
        self.metrics = self.channel.unary_unary(
            m + "GetMetrics", request_serializer=pb.MetricsRequest.SerializeToString,
            response_deserializer=pb.MetricsResponse.FromString)
        self.heartbeat = self.channel.stream_stream(
            m + "Heartbeat", request_serializer=pb.HeartbeatPing.SerializeToString,
            response_deserializer=pb.HeartbeatPong.FromString)

    def enrol(self, host, psk=PSK, **kw):
        return self.register(self.pb.RegisterRequest(hostname=host, address=f"{host}:8080",
                                                     psk=psk, version="t", **kw), timeout=10)

    def queue(self, node, cid, type_="restart_service", **params):
        return self.execute(self.pb.CommandRequest(node_id=node, command_id=cid, type=type_,
                                                   params=params), timeout=10)

    def pings(self, node, count):
        """Sends `count` pings on one stream and returns the pongs."""
        pings = [self.pb.HeartbeatPing(node_id=node, timestamp=i + 1) for i in range(count)]
        return list(self.heartbeat(iter(pings), timeout=10))

    def close(self):
        self.channel.close()


def start_master(make_server, pki, workdir, name="master", psk=PSK, extra=None, grpc_port=None):
    """A master with the cluster CA's server certificate, its database NAME.sqlite in `workdir`,
    serving gRPC on `grpc_port` (a free one when None); returns it once gRPC listens, with the
    port as `grpc_port`."""
    port = grpc_port or free_port()
    env = {"CLUSTER_MODE": "master", "GRPC_PORT": str(port),
           "CLUSTER_CA_CERT": str(pki / "ca.crt"),
           "CLUSTER_SERVER_CERT": str(pki / "server.crt"),
           "CLUSTER_SERVER_KEY": str(pki / "server.key"),
           "CLUSTER_PSK": psk, "DB_PATH": str(workdir / f"{name}.sqlite"),
           "QV_PROFILER_PORT": str(free_port())}
    env.update(extra or {})
    srv = make_server(env)
    assert srv.wait_for_log("cluster gRPC server listening"), srv.log()[-3000:]
    srv.grpc_port = port
    return srv


def worker_env(pki, workdir, master, name="worker", cert="client", period="100ms"):
    """The settings of a worker of `master` with the fixture's certificate `cert`, its database
    NAME.sqlite in `workdir`, the heartbeat period `period` and a short pause before a rejoin."""
    return {"CLUSTER_MODE": "worker", "CLUSTER_MASTER_ADDR": f"localhost:{master.grpc_port}",
            "CLUSTER_CA_CERT": str(pki / "ca.crt"),
            "CLUSTER_CLIENT_CERT": str(pki / f"{cert}.crt"),
            "CLUSTER_CLIENT_KEY": str(pki / f"{cert}.key"), "CLUSTER_PSK": PSK,
            "DB_PATH": str(workdir / f"{name}.sqlite"), "QV_CLUSTER_HEARTBEAT_PERIOD": period,
            "QV_CLUSTER_REJOIN_DELAY": "200ms", "QV_PROFILER_PORT": str(free_port())}


def start_worker(make_server, pki, workdir, master, fake_bin=None, period="100ms"):
    """A worker of `master` (see worker_env), returned once it has registered."""
    srv = make_server(worker_env(pki, workdir, master, period=period), fake_bin=fake_bin)
    assert srv.wait_for_log("cluster client registered"), srv.log()[-3000:]
    return srv


def nodes(srv, prefix="/api/v1"):
    admin = getattr(srv, "admin", None) or sign_in_admin(srv)
    srv.admin = admin
    r = admin.get(f"{prefix}/admin/cluster/nodes")
    assert r.status_code == 200, r.text
    return r.json()["nodes"]
