"""Small helpers shared by the black-box tests: the test server's SQLite file and the session
cookie of an answer."""
import sqlite3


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
