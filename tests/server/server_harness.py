"""Starts tallowguard-server on a free port of 127.0.0.1 with a database in a
temporary folder, and talks to it: JSON requests over HTTP(S), the admin
command line on the same database.

With TG_TEST_DB set to a PostgreSQL URI (tools/pg-test.sh sets it to a
throwaway cluster's maintenance database) each test gets a PostgreSQL
database of its own instead of an SQLite file, dropped after it."""
import base64
import collections
import hashlib
import hmac
import http.client
import json
import struct
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import uuid

SERVER = os.environ.get("TG_SERVER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "native", "server", "tallowguard-server")

# A PostgreSQL URI (the maintenance database of a cluster), or "" for SQLite files.
TEST_DB = os.environ.get("TG_TEST_DB", "")


def is_pg(db):
    return db.startswith("postgresql://") or db.startswith("postgres://")


def _psql(uri, script, variables=()):
    """Runs `script` with psql on `uri`; `variables` are set as :'v1', :'v2'...
    (quoted by psql). Returns the rows, each a list of text (None for NULL)."""
    cmd = ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-R", "\x1e",
           "-P", "null=\x1d", uri]
    for i, v in enumerate(variables):
        cmd += ["-v", "v%d=%s" % (i + 1, v)]
    p = subprocess.run(cmd, input=script.encode(), capture_output=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError("psql: %s" % p.stderr.decode(errors="replace"))
    out = p.stdout.decode().rstrip("\n")
    rows = []
    for rec in out.split("\x1e"):
        rec = rec.strip("\n")
        if rec:
            rows.append([None if f == "\x1d" else f for f in rec.split("\x1f")])
    return rows


def new_database(folder):
    """A database for one test: an SQLite file in `folder`, or (TG_TEST_DB) a
    new PostgreSQL database on that cluster."""
    if not TEST_DB:
        return os.path.join(folder, "fleet.db")
    name = "tg_" + uuid.uuid4().hex[:16]
    _psql(TEST_DB, "CREATE DATABASE %s;" % name)
    u = urllib.parse.urlsplit(TEST_DB)
    return "%s://%s/%s%s" % (u.scheme, u.netloc, name, "?" + u.query if u.query else "")


def drop_database(db):
    if is_pg(db):
        name = urllib.parse.urlsplit(db).path.lstrip("/")
        _psql(TEST_DB, "DROP DATABASE IF EXISTS %s WITH (FORCE);" % name)


def database_bytes(db):
    """Everything the database holds, as stored: the SQLite file and its log,
    or PostgreSQL's data as pg_dump writes it."""
    if not is_pg(db):
        data = b""
        for path in (db, db + "-wal"):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data += f.read()
        return data
    return subprocess.run(["pg_dump", "--data-only", "--dbname", db], check=True,
                          capture_output=True, timeout=120).stdout


def db_rows(db, sql, params=()):
    """Runs one statement on the test's database, SQLite or PostgreSQL, with
    `params` bound to its ?s; returns its rows as tuples (numbers as int)."""
    if not is_pg(db):
        import sqlite3
        with sqlite3.connect(db, timeout=30) as c:
            return [tuple(r) for r in c.execute(sql, params).fetchall()]
    parts = sql.split("?")
    text = parts[0] + "".join(":'v%d'%s" % (i + 1, p) for i, p in enumerate(parts[1:]))
    if not text.lstrip().upper().startswith("SELECT"):
        _psql(db, text + ";", params)
        return []
    # As JSON, so that numbers come back as numbers and text as text.
    out = _psql(db, "SELECT COALESCE(json_agg(to_json(t)), '[]') FROM (%s) t;" % text, params)
    return [tuple(r.values()) for r in json.loads(out[0][0])]


for _v in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
    os.environ.pop(_v, None)


class Server:
    def __init__(self, folder, db=None, tls=None, threads=None, enrol_open=True, extra=(),
                 args=()):
        self.folder = folder
        self.extra = list(extra)  # further options, such as ["--retain-days", "7"]
        self.db = db or os.path.join(folder, "fleet.db")
        self.tls = tls  # (cert, key) or None
        self.threads = threads
        # Most tests register agents freely; the enrolment tests close it.
        self.enrol_open = enrol_open
        self.args = list(args)  # more options
        self.proc = None
        self.port = None
        self.log_path = os.path.join(folder, "server-%d.log" % time.monotonic_ns())

    def start(self):
        cmd = [SERVER, "--db", self.db, "--listen", "127.0.0.1:0"]
        if self.tls:
            cmd += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        if self.threads:
            cmd += ["--threads", str(self.threads)]
        if self.enrol_open:
            cmd += ["--enrol-open"]
        cmd += self.extra + self.args
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise AssertionError("server did not start: %r %s" % (line, self.errors()))
        self.port = int(line.rsplit(":", 1)[1])
        self.scheme = line.split()[2].split(":")[0]
        return self

    def errors(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        """SIGTERM; returns the exit code (sanitizer reports make it non-zero)."""
        if self.proc is None:
            return 0
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = "hung"
        self.proc.stdout.close()
        self.log.close()
        self.proc = None
        return code

    def rss_kb(self):
        """The server's resident memory (kB)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
        self.proc = None

    def connection(self, timeout=30):
        if self.scheme == "https":
            ctx = ssl.create_default_context(cafile=self.tls[0])
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        """Returns (status, parsed JSON answer or None, raw bytes)."""
        own = conn is None
        conn = conn or self.connection()
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode()
            h = {"Content-Type": "application/json"} if body is not None else {}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            raw = r.read()
            try:
                doc = json.loads(raw)
            except ValueError:
                doc = None
            return r.status, doc, raw
        finally:
            if own:
                conn.close()

    def post(self, path, body, conn=None):
        return self.request("POST", path, body, conn=conn)

    def register(self, hostname="pc1"):
        status, doc, raw = self.post("/api/register", {"hostname": hostname, "version": "1.4.4"})
        assert status == 200 and doc["ok"] is True, raw
        return doc["install_id"], doc["token"]

    def heartbeat(self, agent, scanned=0, conn=None, hostname="pc1"):
        body = heartbeat_body(agent, scanned, hostname)
        return self.post("/api/heartbeat", body, conn=conn)


    def console(self):
        """A console client that is not signed in."""
        return Console(self)

    def try_sign_in(self, name, password=None, **extra):
        """POST /api/v1/session {name, password, totp?, recovery?}: returns
        (Reply, Console or None when refused)."""
        body = {"name": name, "password": DEFAULT_PASSWORD if password is None else password}
        body.update(extra)
        reply = Console(self).post("/api/v1/session", body)
        if reply.status != 200:
            return reply, None
        cookie = reply.headers["Set-Cookie"].split(";", 1)[0]
        return reply, Console(self, cookie=cookie, csrf=reply.doc["csrf"])

    def sign_in(self, name, password=None, **extra):
        """A signed-in console client (session cookie and CSRF token)."""
        reply, session = self.try_sign_in(name, password, **extra)
        assert session is not None, "sign-in of %s refused: %d %r" % (name, reply.status,
                                                                         reply.raw)
        return session

    def with_token(self, token):
        """A console client that sends `Authorization: Bearer <token>`."""
        return Console(self, token=token)


# The password the account helpers give unless told otherwise.
DEFAULT_PASSWORD = "correct horse battery"

Reply = collections.namedtuple("Reply", "status doc raw headers")


class Console:
    """A client of the console's API: anonymous, signed in (cookie and CSRF
    token, sent on every request other than GET/HEAD unless csrf=False) or
    with a bearer token."""

    def __init__(self, server, cookie=None, csrf=None, token=None):
        self.server = server
        self.cookie = cookie  # "tg_session=..."
        self.csrf = csrf
        self.token = token

    def on(self, server):
        """The same credentials against another server (a restarted one)."""
        return Console(server, self.cookie, self.csrf, self.token)

    def request(self, method, path, body=None, headers=None, csrf=True):
        h = {}
        if self.cookie:
            h["Cookie"] = self.cookie
            if csrf and self.csrf and method not in ("GET", "HEAD"):
                h["X-CSRF-Token"] = self.csrf
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        h.update(headers or {})
        conn = self.server.connection()
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode()
            if body is not None:
                h.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            raw = r.read()
            try:
                doc = json.loads(raw)
            except ValueError:
                doc = None
            return Reply(r.status, doc, raw, r.msg)
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, {} if body is None else body, **kw)

    def put(self, path, body=None, **kw):
        return self.request("PUT", path, {} if body is None else body, **kw)

    def patch(self, path, body=None, **kw):
        return self.request("PATCH", path, {} if body is None else body, **kw)

    def delete(self, path, body=None, **kw):
        return self.request("DELETE", path, body, **kw)


def totp_code(secret_b32, at=None):
    """The RFC 6238 code (HMAC-SHA-1, 6 digits, 30 s) of a base32 secret at
    time `at` (now by default)."""
    key = base64.b32decode(secret_b32 + "=" * (-len(secret_b32) % 8))
    step = int((time.time() if at is None else at) // 30)
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    off = mac[-1] & 15
    return "%06d" % ((struct.unpack(">I", mac[off:off + 4])[0] & 0x7fffffff) % 1000000)


def add_user(db, name, role="admin", groups=(), password=None):
    """Creates a console account with the admin command line."""
    cmd = [SERVER, "admin", "--db", db, "user", "add", name, "--role", role]
    if groups:
        cmd += ["--groups", ",".join(groups)]
    p = subprocess.run(cmd, input=(DEFAULT_PASSWORD if password is None else password) + "\n",
                       capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError("user add %s failed: %s" % (name, p.stderr))


def add_token(db, name, role="admin", groups=()):
    """Creates an API token with the admin command line; returns it."""
    args = ["token", "add", name, "--role", role]
    if groups:
        args += ["--groups", ",".join(groups)]
    return admin(db, *args)[1].strip()


def heartbeat_body(agent, scanned=0, hostname="pc1"):
    return {"install_id": agent[0], "token": agent[1], "hostname": hostname,
            "version": "1.4.4", "sigs_version": 1, "scanned": scanned, "detected": 0,
            "last_quick": "2026-12-01 10:00", "last_full": ""}


def make_cert(folder, key_type="ec"):
    """A self-signed certificate for 127.0.0.1 (P-256, or RSA-2048 for
    key_type "rsa"); returns (cert path, key path)."""
    cert = os.path.join(folder, "cert-%s.pem" % key_type)
    key = os.path.join(folder, "key-%s.pem" % key_type)
    new_key = (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
               if key_type == "ec" else ["-newkey", "rsa:2048"])
    subprocess.run(["openssl", "req", "-x509"] + new_key + ["-nodes", "-keyout", key, "-out",
                    cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def admin(db, *args, check=True):
    """Runs the admin command; returns (exit code, stdout, stderr)."""
    p = subprocess.run([SERVER, "admin", "--db", db] + [str(a) for a in args],
                       capture_output=True, text=True, timeout=120)
    if check and p.returncode != 0:
        raise AssertionError("admin %s failed (%d): %s" % (args, p.returncode, p.stderr))
    return p.returncode, p.stdout, p.stderr


def admin_json(db, *args):
    return json.loads(admin(db, *args)[1])


class ServerCase(unittest.TestCase):
    """A temporary folder and one running server per test."""
    tls = False

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tg-server-")
        self.servers = []
        self.db = new_database(self.folder)

    def tearDown(self):
        try:
            for s in self.servers:
                if s.proc is not None:
                    code = s.stop()
                    self.assertEqual(code, 0, "server exit: " + s.errors())
                # AddressSanitizer, ThreadSanitizer, UndefinedBehaviorSanitizer.
                self.assertNotIn("Sanitizer", s.errors())
                self.assertNotIn("runtime error", s.errors())
        finally:
            drop_database(self.db)
            shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, **kw):
        kw.setdefault("db", self.db)
        s = Server(self.folder, **kw).start()
        self.servers.append(s)
        return s

    def admin(self, *args, check=True):
        return admin(self.db, *args, check=check)

    def admin_json(self, *args):
        return admin_json(self.db, *args)

    def add_user(self, name, role="admin", groups=(), password=None):
        """A console account (admin command line) on this test's database."""
        add_user(self.db, name, role, groups, password)

    def add_token(self, name, role="admin", groups=()):
        """An API token (admin command line) on this test's database."""
        return add_token(self.db, name, role, groups)

    def restart(self, srv, clock_offset=0, **kw):
        """Stops `srv` and starts a server on its database, with its options,
        whose console clock runs `clock_offset` seconds ahead."""
        code = srv.stop()
        self.assertEqual(code, 0, "server exit: " + srv.errors())
        extra = list(kw.pop("extra", srv.extra))
        if "--console-clock-offset" in extra:
            i = extra.index("--console-clock-offset")
            del extra[i:i + 2]
        extra += ["--console-clock-offset", str(clock_offset)]
        kw.setdefault("tls", srv.tls)
        kw.setdefault("enrol_open", srv.enrol_open)
        return self.start(db=srv.db, extra=extra, **kw)
