"""Small helpers shared by the black-box tests: the test server's SQLite file, the session
cookie of an answer, and the first administrator's set-up and sign-in."""
import sqlite3

import requests

V1 = "/api/v1"
# Sessions are bound to the client's User-Agent: the helpers send this one unless told
# otherwise, and so must every later request that carries their tokens.
USER_AGENT = "qv-api-tests/1"
ADMIN_USERNAME = "root"
ADMIN_PASSWORD = "first-password"


def db_query(srv, sql, params=()):
    """Rows of `sql` on the server's database file."""
    con = sqlite3.connect(srv.env["DB_PATH"], timeout=10)
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


def db_execute(srv, sql, params=()):
    """Runs and commits `sql` on the server's database file."""
    con = sqlite3.connect(srv.env["DB_PATH"], timeout=10)
    try:
        con.execute(sql, params)
        con.commit()
    finally:
        con.close()


def session_token(r):
    """The quorvelane_session value an answer sets, None when it sets none."""
    for part in r.raw.headers.getlist("Set-Cookie"):
        if part.startswith("quorvelane_session="):
            return part.split(";", 1)[0].split("=", 1)[1]
    return None


def bearer(token, **extra):
    """Headers that carry `token` as a bearer token, with the helpers' User-Agent; `extra`
    adds or replaces headers (User-Agent=None drops it)."""
    return {"Authorization": "Bearer " + token, "User-Agent": USER_AGENT, **extra}


def _credentials_post(srv, route, username, password, prefix, kw):
    kw["headers"] = {"User-Agent": USER_AGENT, **(kw.get("headers") or {})}
    kw.setdefault("timeout", 20)
    return requests.post(srv.url(f"{prefix}/public/auth/{route}"),
                         json={"username": username, "password": password}, **kw)


def post_setup(srv, username=ADMIN_USERNAME, password=ADMIN_PASSWORD, prefix=V1, **kw):
    """POSTs the first-administrator set-up and returns the answer, whatever it is. Keyword
    arguments go to requests; `headers` are added to the helpers' User-Agent."""
    return _credentials_post(srv, "setup", username, password, prefix, kw)


def post_login(srv, username, password, prefix=V1, **kw):
    """POSTs a password login and returns the answer, whatever it is (arguments as
    post_setup)."""
    return _credentials_post(srv, "login", username, password, prefix, kw)


class AdminClient:
    """The first administrator, signed in on one server.

    `token` is the session the set-up answer set, `response` that answer, and `headers` the
    headers the set-up was sent with (the User-Agent and any forwarding headers the session
    is bound to); auth() and the request methods send them again with the bearer token."""

    def __init__(self, srv, response, headers, username, password):
        self.srv = srv
        self.response = response
        self.headers = headers
        self.username = username
        self.password = password
        self.token = session_token(response)

    def fresh_session(self):
        """The token of a new session of this administrator, from a password login sent with
        the client's headers; fails the test unless the login answers 200."""
        r = post_login(self.srv, self.username, self.password, headers=self.headers)
        assert r.status_code == 200, r.text
        token = session_token(r)
        assert token, r.headers
        return token

    def auth(self, **extra):
        """The client's headers with its bearer token; `extra` adds or replaces headers."""
        return {**self.headers, "Authorization": "Bearer " + self.token, **extra}

    def request(self, method, path, headers=None, **kw):
        kw.setdefault("timeout", 20)
        return requests.request(method, self.srv.url(path), headers=self.auth(**(headers or {})),
                                **kw)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, **kw):
        return self.request("POST", path, **kw)

    def put(self, path, **kw):
        return self.request("PUT", path, **kw)


def sign_in_admin(srv, username=ADMIN_USERNAME, password=ADMIN_PASSWORD,
                  user_agent=USER_AGENT, headers=None):
    """Creates the first administrator of `srv` through the set-up route and returns it as an
    AdminClient; fails the test unless the set-up answers 200 with a session cookie. `headers`
    are sent with the set-up and with every later request of the client."""
    sent = {"User-Agent": user_agent, **(headers or {})}
    r = post_setup(srv, username, password, headers=sent)
    assert r.status_code == 200, r.text
    admin = AdminClient(srv, r, sent, username, password)
    assert admin.token, r.headers
    return admin


def is_alt(srv):
    """Whether `srv` runs quorvelane-alt, whose schema and answers have no second factor and
    whose table has no single read of a pending action."""
    return srv.binary.name == "quorvelane-alt"


def user_keys(srv):
    """The keys of a user record as `srv` writes them, in order."""
    keys = ["id", "username", "email", "avatar_url", "role", "is_oauth"]
    return keys if is_alt(srv) else keys + ["totp_enabled"]
