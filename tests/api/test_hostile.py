"""What attackers send, sent to the real binary over raw sockets: every request gets a clean
refusal or a close, and the server keeps answering ordinary requests afterwards."""
import socket
import threading
import time

import pytest
import requests

UA = "qv-hostile-test/1"


def raw(srv, data, timeout=10.0, shut=True):
    """Sends `data` on a fresh connection and returns everything read until the server closes
    the connection or `timeout` passes."""
    data = data.replace(b"@HOST@", b"127.0.0.1:%d" % srv.port)
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=timeout)
    try:
        try:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        out = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def status_of(answer):
    """The status code of the first answer in `answer`, None when nothing came back."""
    if not answer:
        return None
    line = answer.split(b"\r\n", 1)[0].split(b" ")
    return int(line[1]) if len(line) > 1 and line[1].isdigit() else None


def alive(srv):
    r = requests.get(srv.url("/health/live"), timeout=5)
    assert r.status_code == 200


# A placeholder for the Host line, filled with the test server's own address at send time (the
# API prefixes admit only the allowed hosts).
HOST = b"Host: @HOST@\r\n"

# name, bytes, statuses accepted (None: the server closed without an answer)
REFUSALS = [
    ("oversized request line",
     b"GET /" + b"a" * 200_000 + b" HTTP/1.1\r\n" + HOST + b"\r\n", {414, 431, 400, None}),
    ("oversized header",
     b"GET /health/live HTTP/1.1\r\n" + HOST + b"X-Big: " + b"b" * 200_000 + b"\r\n\r\n",
     {431, 400, None}),
    ("thousands of headers",
     b"GET /health/live HTTP/1.1\r\n" + HOST +
     b"".join(b"X-H%d: v\r\n" % i for i in range(10_000)) + b"\r\n", {431, 400, None}),
    ("binary garbage", bytes(range(256)) * 64, {400, None}),
    ("negative content-length",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Content-Type: application/json\r\nContent-Length: -5\r\n\r\n{}", {400, None}),
    ("non-numeric content-length",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Content-Length: 12abc\r\n\r\n{}", {400, None}),
    ("two different content-lengths",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}", {400, None}),
    ("bad chunk size",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", {400, None}),
    ("chunk size overflow",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n{}\r\n0\r\n\r\n", {400, 413, None}),
    ("content-length with transfer-encoding",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n"
     + HOST + b"\r\n", {400, None}),
    ("unknown transfer-encoding",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Transfer-Encoding: gzip\r\n\r\n{}", {400, 501, None}),
    ("http/0.9", b"GET /\r\n\r\n", {400, 505, None}),
    ("bad version", b"GET / HTTP/9.9\r\n" + HOST + b"\r\n", {400, 505, None}),
    ("space in header name",
     b"GET /health/live HTTP/1.1\r\n" + HOST + b"Bad Header: x\r\n\r\n", {400, None}),
    ("bare LF then garbage", b"GET /health/live HTTP/1.1\n\x00\x01\x02\n\n", {400, None}),
]


@pytest.mark.parametrize("name,data,want", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_malformed_requests_are_refused_cleanly(server, name, data, want):
    answer = raw(server, data)
    assert status_of(answer) in want, (name, answer[:300])
    # Never a success for a malformed request, and nothing smuggled behind it.
    assert b"/smuggled" not in answer
    assert answer.count(b"HTTP/1.1 ") <= 1
    alive(server)


def test_lying_content_length_times_out_without_harm(make_server):
    # Announces 100 bytes, sends 10 and keeps the connection open: the body deadline (a
    # minute in production, a second here) ends it.
    server = make_server({"QV_HTTP_BODY_TIMEOUT": "1s"})
    s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    try:
        s.sendall(b"POST /api/v1/public/auth/login HTTP/1.1\r\n" +
                  HOST.replace(b"@HOST@", b"127.0.0.1:%d" % server.port) +
                  b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"usernam")
        alive(server)  # others are served meanwhile
        s.settimeout(60)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        # Closed, possibly after a refusal; never a handler's answer to a half body.
        assert status_of(data) in {None, 400, 408}
    finally:
        s.close()
    alive(server)


@pytest.mark.parametrize("name,data,want", [
    ("unfinished chunk header, inline route",
     b"GET /health/live HTTP/1.1\r\n" + HOST +
     b"Transfer-Encoding: chunked\r\n\r\n3AAAA;x=\"unterminated", {200}),
    ("short chunk, inline route",
     b"GET /health/live HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n100\r\nabc",
     {200}),
    ("lying content-length, JSON route",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"usernam", {400}),
    ("unfinished chunk header, JSON route",
     b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
     b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n3AAAA;x=\"a", {400}),
], ids=lambda v: v if isinstance(v, str) else "")
def test_body_cut_short_by_the_clients_end_of_stream(server, name, data, want):
    # The client ends its side in the middle of the body: the answer and the close come at
    # once, not when the minute-long body deadline runs out.
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    try:
        s.sendall(data.replace(b"@HOST@", b"127.0.0.1:%d" % server.port))
        s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            chunk = s.recv(65536)  # a socket.timeout here is the fault
            if not chunk:
                break
            out += chunk
    finally:
        s.close()
    assert status_of(out) in want, (name, out[:300])
    alive(server)


def test_oversized_chunked_body_on_a_json_route(server):
    chunk = b"a" * 65536
    body = b"".join(b"%x\r\n" % len(chunk) + chunk + b"\r\n" for _ in range(64)) + b"0\r\n\r\n"
    answer = raw(server, b"POST /api/v1/public/auth/login HTTP/1.1\r\n" + HOST +
                 b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
    # Refused by the body limit, either before the handler (413) or by its JSON binding.
    assert status_of(answer) in {400, 413, None}
    if status_of(answer) is not None:
        assert b"too large" in answer
    alive(server)


def test_hundreds_of_pipelined_requests_answered_in_order(server):
    n = 300
    data = b"".join(b"GET /health/live?n=%d HTTP/1.1\r\n" % i + HOST + b"\r\n" for i in range(n))
    data += b"GET /health/live HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n"
    answer = raw(server, data, timeout=20, shut=False)
    assert answer.count(b"HTTP/1.1 200 ") == n + 1


@pytest.mark.parametrize("body", ids=lambda b: repr(b[:12]), argvalues=[
    b"[" * 300_000 + b"]" * 300_000,
    b'{"a":' * 200_000 + b"1" + b"}" * 200_000,
    b"[" * 300_000,
    b'{"username": "\xff\xfe", "password": "x"}',
    b'{"username": "a\x00b", "password": "x"}',
    b'{"username": ["not", "text"], "password": 5}',
    b"\xef\xbb\xbf" + b"{" * 100_000,
])
def test_hostile_json_gets_a_clean_error(server, body):
    r = requests.post(server.url("/api/v1/public/auth/login"), data=body,
                      headers={"Content-Type": "application/json", "User-Agent": UA},
                      timeout=30)
    assert r.status_code in {400, 401, 413}, r.text[:200]
    if r.status_code != 413:  # the framework's own body limit answers in text
        assert "code" in r.json()
    alive(server)


@pytest.mark.parametrize("path,want", [
    ("/api/v1/public/swagger/..%2f..%2f..%2fetc%2fpasswd", {400, 404}),
    ("/api/v1/public/swagger/%2e%2e/%2e%2e/etc/passwd", {400, 404}),
    ("/api/v1/public/swagger/../../../../etc/passwd", {400, 404}),
    ("/api/v1/public/swagger/index.html%00.png", {400, 404}),
    ("/health/live%00", {400, 404}),
    ("/api/v1/public/%ff%fe", {400, 404}),
    ("/api/v1/public/csrf-token/%2e%2e", {400, 404}),
])
def test_traversal_and_nul_in_paths(server, path, want):
    answer = raw(server, b"GET " + path.encode() + b" HTTP/1.1\r\n" + HOST +
                 b"Connection: close\r\n\r\n")
    assert status_of(answer) in want, answer[:300]
    assert b"root:" not in answer
    alive(server)


def test_websocket_upgrade_without_ticket_or_session(server):
    upgrade = (b"GET /api/v1/auth/ws HTTP/1.1\r\n" + HOST +
               b"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    answer = raw(server, upgrade)
    assert status_of(answer) == 401
    assert b"101 Switching" not in answer
    alive(server)


def test_slow_clients_do_not_starve_others(server):
    # Hundreds of clients each send half a request line and then hold the connection open.
    held = []
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(b"GET /health/live HTTP/1.1\r\nHo")
        held.append(s)
    stop = threading.Event()

    def trickle():
        # Keep dribbling one byte now and then, as a slowloris client does.
        while not stop.wait(1.0):
            for s in held:
                try:
                    s.send(b"s")
                except OSError:
                    pass

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    try:
        for _ in range(5):
            # A generous client limit: the point is that the answer comes at all.
            r = requests.get(server.url("/health/live"), timeout=5)
            assert r.status_code == 200
            time.sleep(0.2)
    finally:
        stop.set()
        t.join()
        for s in held:
            s.close()
    alive(server)
