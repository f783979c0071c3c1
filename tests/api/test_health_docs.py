"""The root health probes and the API documents against the real binary: /health, /health/live
and /health/ready with and without a real Redis, the OpenAPI YAML under both prefixes, and the
Swagger UI with its assets and its Swagger 2.0 document."""
import json
import os
import re
import urllib.parse

import requests
import yaml

from conftest import BUILD

JSON_TYPE = "application/json; charset=utf-8"
# 1h2m3.5s, 4m0.25s, 59.000001s, 0s; under a second 850ms, 12.5µs, 80ns. No trailing zeros.
UPTIME_RE = re.compile(r"^(?:(?:\d+h)?(?:\d+m)?\d+(?:\.\d*[1-9])?s"
                       r"|\d+(?:\.\d*[1-9])?(?:ms|µs|ns))$")
SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "strict-origin-when-cross-origin",
}


# ---- health probes ------------------------------------------------------------------------


def test_health_summary_fields(make_server):
    srv = make_server()
    r = srv.get("/health")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == JSON_TYPE
    body = r.json()
    assert list(body) == ["database", "db_latency_ms", "status", "uptime", "version"]
    assert body["database"] == "ok"
    assert body["status"] == "ok"
    assert body["version"] == "4.0.0-rc1"
    assert isinstance(body["db_latency_ms"], int) and body["db_latency_ms"] >= 0
    assert UPTIME_RE.match(body["uptime"]), body["uptime"]
    for name, value in SECURITY_HEADERS.items():
        assert r.headers[name] == value
    assert "X-API-Version" not in r.headers


def test_liveness_is_fixed_and_survives_a_removed_database(make_server):
    srv = make_server()
    r = srv.get("/health/live")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == JSON_TYPE
    assert r.text == '{"status":"alive"}'
    for suffix in ("", "-wal", "-shm"):
        path = srv.env["DB_PATH"] + suffix
        if os.path.exists(path):
            os.remove(path)
    r = srv.get("/health/live")
    assert (r.status_code, r.text) == (200, '{"status":"alive"}')


def test_readiness_without_redis(make_server):
    srv = make_server()
    r = srv.get("/health/ready")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["database", "redis", "status", "uptime"]
    assert body["database"] == "ok"
    assert body["redis"] == "disabled"
    assert body["status"] == "ready"
    assert UPTIME_RE.match(body["uptime"]), body["uptime"]


def test_readiness_follows_a_redis_that_stops_after_start_up(make_server, redis_server):
    srv = make_server({"REDIS_ADDR": redis_server.addr})
    r = srv.get("/health/ready")
    assert r.status_code == 200, r.text
    assert {k: r.json()[k] for k in ("database", "redis", "status")} == {
        "database": "ok", "redis": "ok", "status": "ready"}

    redis_server.stop()
    r = srv.get("/health/ready")
    assert r.status_code == 503
    body = r.json()
    assert list(body) == ["database", "redis", "status", "uptime"]
    assert {k: body[k] for k in ("database", "redis", "status")} == {
        "database": "ok", "redis": "unreachable", "status": "not_ready"}
    # A Redis outage touches only readiness.
    r = srv.get("/health")
    assert r.status_code == 200
    assert (r.json()["status"], r.json()["database"]) == ("ok", "ok")
    assert srv.get("/health/live").status_code == 200
    # Asked again, readiness still says so (no answer is cached or the process harmed).
    assert srv.get("/health/ready").status_code == 503


def test_probes_answer_any_host_and_are_not_versioned(make_server):
    srv = make_server()
    for host in ("127.0.0.1:9", "evil.example", ""):
        for path in ("/health", "/health/live", "/health/ready"):
            r = srv.get(path, headers={"Host": host, "X-API-Version": "2"})
            assert r.status_code == 200, (host, path)
            assert "X-API-Version" not in r.headers and "Deprecation" not in r.headers
    # The documents sit under the prefixes, so they do check the Host.
    r = srv.get("/api/v1/public/openapi.yaml", headers={"Host": "evil.example"})
    assert (r.status_code, r.content) == (400, b"")


def test_uptime_grows(make_server):
    srv = make_server()

    def seconds(text):
        total = 0.0
        for value, unit in re.findall(r"([\d.]+)(h|ms|µs|ns|m|s)", text):
            total += float(value) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6,
                                     "ns": 1e-9}[unit]
        return total

    first = seconds(srv.get("/health").json()["uptime"])
    second = seconds(srv.get("/health/ready").json()["uptime"])
    assert 0 < first < second < 60


# ---- the OpenAPI document -----------------------------------------------------------------

SCHEMAS = ["ErrorResponse", "MessageResponse", "LoginRequest", "User", "Settings",
           "ServiceControlRequest", "ServiceInfo", "ServiceMap", "CreatedResponse",
           "Notification", "NotificationList", "NotificationRule", "NotificationRuleList",
           "NotificationRuleRequest", "NotificationRuleUpdate", "NotificationChannel",
           "NotificationChannelList", "NotificationChannelRequest", "MarketplaceApp",
           "PackageProgress", "FileInfo", "UserQuota", "BillingWebhookAudit",
           "BillingWebhookResult", "GenericObject", "GenericArray", "SystemMetrics",
           "HardwareInfo"]
TAGS = ["Auth", "System", "Services", "Marketplace", "Files", "Backup", "Users", "Quotas",
        "Billing", "Notifications", "OIDC", "AI", "Cluster", "Network", "Operator"]
METHODS = ("get", "post", "put", "delete", "patch")


def resolve(doc, ref):
    assert ref.startswith("#/"), ref
    node = doc
    for part in ref[2:].split("/"):
        assert part in node, ref
        node = node[part]
    return node


def refs(node):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "$ref":
                yield v
            else:
                yield from refs(v)
    elif isinstance(node, list):
        for v in node:
            yield from refs(v)


def test_openapi_document_loads_and_describes_the_routes(server):
    r = server.get("/api/v1/public/openapi.yaml")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/yaml; charset=utf-8"
    legacy = server.get("/api/public/openapi.yaml")
    assert legacy.status_code == 200 and legacy.content == r.content
    assert legacy.headers["Deprecation"] == "true"

    doc = yaml.safe_load(r.text)
    assert doc["openapi"] == "3.1.0"
    assert doc["info"]["title"] == "Quorvelane API"
    assert doc["info"]["version"] == "3.1.0"
    assert doc["info"]["description"]
    assert [s["url"] for s in doc["servers"]] == ["/api/v1", "/api"]
    assert [t["name"] for t in doc["tags"]] == TAGS
    schemes = doc["components"]["securitySchemes"]
    assert list(schemes.values()) == [{**list(schemes.values())[0], "type": "apiKey",
                                       "in": "cookie", "name": "quorvelane_session"}]
    scheme = list(schemes)[0]
    assert list(doc["components"]["schemas"]) == SCHEMAS
    assert doc["components"]["schemas"]["ErrorResponse"]["required"] == ["code", "message"]
    for ref in refs(doc):
        resolve(doc, ref)

    ids = set()
    for path, item in doc["paths"].items():
        group = path.split("/")[1]
        for method, op in item.items():
            if method not in METHODS:
                continue
            what = f"{method} {path}"
            assert op["operationId"] not in ids, what
            ids.add(op["operationId"])
            assert set(op["tags"]) <= set(TAGS), what
            assert op["summary"], what
            assert "200" in op["responses"], what
            if group in ("auth", "admin"):
                assert op["security"] == [{scheme: []}], what
                assert "401" in op["responses"], what
            else:
                assert op["security"] == [], what
            assert ("403" in op["responses"]) == (group == "admin"), what
            # Every template parameter is declared as a path parameter.
            declared = set()
            for p in op.get("parameters", []):
                p = resolve(doc, p["$ref"]) if "$ref" in p else p
                if p["in"] == "path":
                    declared.add(p["name"])
            assert declared == set(re.findall(r"\{([^}]+)\}", path)), what
    for path in ("/public/auth/login", "/public/auth/setup"):
        assert "429" in doc["paths"][path]["post"]["responses"], path
    assert doc["paths"]["/public/auth/login"]["post"]["requestBody"]["content"][
        "application/json"]["schema"] == {"$ref": "#/components/schemas/LoginRequest"}
    assert "429" not in doc["paths"]["/public/auth/setup/check"]["get"]["responses"]


# ---- the Swagger UI -----------------------------------------------------------------------

SWAGGER = "/api/v1/public/swagger/"
ASSETS = BUILD / "swagger" / "node_modules" / "swagger-ui-dist"


def test_swagger_ui_index_and_its_assets(server):
    r = server.get(SWAGGER, allow_redirects=False)
    assert r.status_code == 301
    assert r.headers["Location"] == SWAGGER + "index.html"

    index = server.get(SWAGGER + "index.html")
    assert index.status_code == 200
    assert index.headers["Content-Type"] == "text/html; charset=utf-8"
    linked = re.findall(r'(?:src|href)="([^"]+)"', index.text)
    assert "./swagger-ui-bundle.js" in linked and "./swagger-ui.css" in linked
    assert 'url: "doc.json"' in index.text
    for ref in linked:
        url = urllib.parse.urljoin(server.url(SWAGGER + "index.html"), ref)
        asset = requests.get(url, timeout=10)
        assert asset.status_code == 200, ref
        name = ref.rsplit("/", 1)[-1]
        assert asset.content == (ASSETS / name).read_bytes(), ref

    bundle = server.get(SWAGGER + "swagger-ui-bundle.js")
    assert "javascript" in bundle.headers["Content-Type"]
    assert len(bundle.content) > 100_000
    part = server.get(SWAGGER + "swagger-ui-bundle.js", headers={"Range": "bytes=0-9"})
    assert part.status_code == 206 and part.content == bundle.content[:10]
    # The legacy prefix serves the same UI.
    assert server.get("/api/public/swagger/swagger-ui-bundle.js").content == bundle.content


def test_swagger_ui_serves_nothing_outside_its_assets(server):
    for name in ("..%2F..%2Fquorvelane.sqlite", "..%2Fpackage.json", ".hidden", "nope.js",
                 "sub/swagger-ui.css", "%2Fetc%2Fpasswd", "index.html%00.js"):
        r = server.get(SWAGGER + name, allow_redirects=False)
        assert (r.status_code, r.text) == (404, "404 page not found"), name


def test_swagger_document_lists_the_sign_in_routes(server):
    index = server.get(SWAGGER + "index.html")
    url = re.search(r'url: "([^"]+)"', index.text).group(1)
    r = requests.get(urllib.parse.urljoin(server.url(SWAGGER + "index.html"), url), timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == JSON_TYPE
    doc = json.loads(r.text)
    assert doc["swagger"] == "2.0"
    assert doc["info"]["title"] == "Quorvelane API"
    assert doc["info"]["description"] == "This is the Quorvelane API server."
    assert doc["info"]["version"] == "1.0"
    for key in ("contact", "termsOfService", "license"):
        assert doc["info"][key], key
    assert doc["host"] == "localhost:8080"
    assert doc["basePath"] == "/api/v1"
    assert doc.get("schemes", []) == []
    listed = {(m, p) for p, item in doc["paths"].items() for m in item}
    assert listed == {("post", "/auth/login"), ("post", "/auth/logout"), ("put", "/auth/profile"),
                      ("get", "/auth/session"), ("post", "/auth/setup"),
                      ("get", "/auth/setup/check")}
    for (method, path) in listed:
        op = doc["paths"][path][method]
        assert op["summary"] and op["tags"], (method, path)
    bearer = doc["securityDefinitions"]["BearerAuth"]
    assert {k: bearer[k] for k in ("type", "in", "name")} == {
        "type": "apiKey", "in": "header", "name": "Authorization"}
