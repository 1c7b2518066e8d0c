"""Runs the fleet server (tallowguard-server, a native Linux program) for the
end-to-end tests: on a free port of 127.0.0.1, over HTTP or HTTPS, with its
admin command line on the same database."""
import json
import os
import re
import signal
import subprocess
import tempfile
import time

SERVER = os.environ.get("TG_SERVER", "")


def available():
    return bool(SERVER) and os.access(SERVER, os.X_OK)


def strings_in(value):
    """Every string anywhere in a parsed JSON value."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings_in(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings_in(v)


class FleetServer:
    def __init__(self, tls_cert=None, tls_key=None, enrol_open=True, db=None):
        self.dir = tempfile.mkdtemp(prefix="tgfleet-")
        # Its own SQLite file, or a database it shares (a PostgreSQL URI).
        self.db = db or os.path.join(self.dir, "fleet.db")
        cmd = [SERVER, "--db", self.db, "--listen", "127.0.0.1:0"]
        if tls_cert:
            cmd += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        # Most tests register agents freely; the enrolment tests close it.
        if enrol_open:
            cmd += ["--enrol-open"]
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy")}
        # Its output goes to files: a pipe nobody reads would stall it.
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=env)
        line = self._read_line(20.0)
        m = re.search(r"listening on (https?)://([^:\s]+):(\d+)", line)
        if not m:
            self.stop()
            raise RuntimeError("the fleet server did not start: %r %s" % (line, self.stderr()))
        self.port = int(m.group(3))
        self.scheme = m.group(1)

    def _read_line(self, timeout):
        end = time.time() + timeout
        while time.time() < end and self.proc.poll() is None:
            with open(self.out_path, "rb") as f:
                data = f.read()
            if b"\n" in data:
                return data.decode("utf-8", "replace")
            time.sleep(0.05)
        return ""

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def url(self, host="127.0.0.1"):
        return "%s://%s:%d" % (self.scheme, host, self.port)

    def admin(self, *args, check=True):
        p = subprocess.run([SERVER, "admin", "--db", self.db] + list(args),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        out, err = p.stdout.decode("utf-8"), p.stderr.decode("utf-8")
        if check and p.returncode != 0:
            raise AssertionError("admin %s failed (%d): %s" % (" ".join(args), p.returncode, err))
        return p.returncode, out, err

    def admin_json(self, *args):
        return json.loads(self.admin(*args, "--json")[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir], check=False)


def make_test_ca(folder):
    """A test CA and a server certificate for localhost signed by it, as
    WinHTTP under Wine accepts them (names, not IP entries, are matched).
    Returns (ca_der, server_cert_pem, server_key_pem)."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
        "/CN=Tallowguard test CA", "-keyout", "ca.key", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    run("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
    return (os.path.join(folder, "ca.der"), os.path.join(folder, "server.pem"),
            os.path.join(folder, "server.key"))
