"""The hardware inventory and the WireGuard, Tailscale and network status routes against the
real binary: who may call them, bodies refused before the (refusing) operations are asked, the
refusal texts under both prefixes, and that no wg or tailscale tool is ever run."""
import pytest
import requests
from qvhelpers import ADMIN_PASSWORD, bearer, db_execute, post_login, session_token

PREFIXES = ["/api", "/api/v1"]
WG = "WireGuard management requires Linux"
WG_KEYGEN = "WireGuard key generation requires Linux"
TS = "Tailscale management requires Linux"


def user_token(srv, name="viewer"):
    db_execute(srv, "INSERT INTO users (username, password_hash, role) "
                    "SELECT ?, password_hash, 'user' FROM users WHERE username = 'root'", (name,))
    r = post_login(srv, name, ADMIN_PASSWORD)
    assert r.status_code == 200, r.text
    return session_token(r)


@pytest.fixture
def network_server(make_server, fake_bin):
    wg_calls = fake_bin("wg", "echo fake-wg")
    ts_calls = fake_bin("tailscale", "echo fake-tailscale")
    srv = make_server(fake_bin=fake_bin.dir)
    yield srv
    # No operation runs a tool.
    assert not wg_calls.exists() or wg_calls.read_text() == ""
    assert not ts_calls.exists() or ts_calls.read_text() == ""


@pytest.fixture
def network_admin(network_server):
    from qvhelpers import sign_in_admin
    return sign_in_admin(network_server)


def test_hardware_is_open_to_users_and_network_routes_to_admins_only(network_admin):
    srv = network_admin.srv
    token = user_token(srv)
    for prefix in PREFIXES:
        r = requests.get(srv.url(prefix + "/auth/system/hardware"), headers=bearer(token),
                         timeout=20)
        assert r.status_code == 200, r.text
        body = r.json()
        assert isinstance(body["system_vendor"], str)
        assert isinstance(body["system_product"], str)
        if "memory" in body:
            assert body["memory"]["banks"] == 0
            assert body["memory"]["type"] == ""
        for key in ("cpu", "memory", "gpus", "network", "storage"):
            assert body.get(key) != [], key  # empty sections are left out
        r = requests.get(srv.url(prefix + "/admin/network/status"), headers=bearer(token),
                         timeout=20)
        assert r.status_code == 403, r.text


@pytest.mark.parametrize("prefix", PREFIXES)
@pytest.mark.parametrize("method,path,body,status,code,message", [
    ("GET", "/admin/network/wireguard/peers", None, 500, "INTERNAL_ERROR", WG),
    ("POST", "/admin/network/wireguard/peers", {"public_key": "k", "allowed_ips": "10.0.0.2/32"},
     500, "INTERNAL_ERROR", WG),
    ("POST", "/admin/network/wireguard/peers", {"public_key": "", "allowed_ips": "",
                                                "endpoint": ""}, 400, "BAD_REQUEST", None),
    ("POST", "/admin/network/wireguard/peers", {"public_key": "k"}, 400, "BAD_REQUEST",
     'field "allowed_ips" is required'),
    ("POST", "/admin/network/wireguard/peers", "not json", 400, "BAD_REQUEST", None),
    ("DELETE", "/admin/network/wireguard/peers/abc%2Bdef%3D", None, 500, "INTERNAL_ERROR", WG),
    ("POST", "/admin/network/wireguard/keygen", None, 500, "INTERNAL_ERROR", WG_KEYGEN),
    ("GET", "/admin/network/tailscale/status", None, 503, "SERVICE_UNAVAILABLE",
     "Tailscale not available on this system"),
    ("GET", "/admin/network/tailscale/peers", None, 500, "INTERNAL_ERROR", TS),
    ("POST", "/admin/network/tailscale/routes", {"routes": ["10.0.0.0/24"]}, 500,
     "INTERNAL_ERROR", TS),
    ("POST", "/admin/network/tailscale/routes", {"routes": []}, 500, "INTERNAL_ERROR", TS),
    ("POST", "/admin/network/tailscale/routes", {"routes": "10.0.0.0/24"}, 400, "BAD_REQUEST",
     None),
    ("POST", "/admin/network/tailscale/routes", {"routes": [1]}, 400, "BAD_REQUEST", None),
    ("POST", "/admin/network/tailscale/routes", {}, 400, "BAD_REQUEST", None),
])
def test_network_operations_refuse_once_well_formed(network_admin, prefix, method, path, body,
                                                    status, code, message):
    kw = {}
    if isinstance(body, str):
        kw["data"] = body
        kw["headers"] = {"Content-Type": "application/json"}
    elif body is not None:
        kw["json"] = body
    r = network_admin.request(method, prefix + path, **kw)
    assert r.status_code == status, r.text
    got = r.json()
    assert got["code"] == code
    if message is not None:
        assert got["message"] == message


@pytest.mark.parametrize("prefix", PREFIXES)
def test_network_status_is_exactly_two_false_flags_and_the_platform(network_admin, prefix):
    r = network_admin.get(prefix + "/admin/network/status")
    assert r.status_code == 200, r.text
    assert r.json() == {"wireguard_available": False, "tailscale_available": False,
                        "platform": "linux"}
