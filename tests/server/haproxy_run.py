"""HAProxy in front of test servers, with the configuration in
docs/haproxy.cfg: its addresses and certificate changed for 127.0.0.1, each
change applying exactly once so that the file and the tests stay in step.
Used by the server suite and by the end-to-end test of the real agent."""
import csv
import io
import os
import re
import shutil
import socket
import subprocess

HAPROXY = shutil.which("haproxy") or ""
CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                      "haproxy.cfg")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(folder, ca_file, server_ports, port, maxconn, extra=()):
    """Writes the configuration into folder and starts haproxy: returns
    (process, its log file object, the stats socket's path). extra: more
    (pattern, replacement) changes, each of which must apply once."""
    sock = os.path.join(folder, "haproxy.sock")
    with open(CONFIG) as f:
        text = f.read()
    changes = [
        (r"(?ms)^global\n.*?\n\n",
         "global\n    maxconn %d\n    stats socket %s level admin\n\n" % (maxconn, sock)),
        (r"bind :443", "bind 127.0.0.1:%d" % port),
        (r"ca-file \S+ check-sni \S+", "ca-file %s check-sni localhost" % ca_file),
        (r"server fleet1 \S+", "server fleet1 127.0.0.1:%d" % server_ports[0]),
        (r"server fleet2 \S+", "server fleet2 127.0.0.1:%d" % server_ports[1]),
    ] + list(extra)
    for pattern, repl in changes:
        text, n = re.subn(pattern, lambda m, r=repl: r, text)
        if n != 1:
            raise AssertionError("docs/haproxy.cfg changed: %s" % pattern)
    cfg = os.path.join(folder, "haproxy.cfg")
    with open(cfg, "w") as f:
        f.write(text)
    log = open(os.path.join(folder, "haproxy.log"), "wb")
    proc = subprocess.Popen([HAPROXY, "-db", "-f", cfg], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    return proc, log, sock


def stats(proc, log, sock):
    """HAProxy's `show stat` rows of the backend's servers ([] while its
    socket does not answer)."""
    if proc.poll() is not None:
        with open(log.name) as f:
            raise AssertionError("haproxy exited: " + f.read())
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(sock)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return []
    rows = csv.DictReader(io.StringIO(data.decode().lstrip("# ")))
    return [r for r in rows if r["pxname"] == "fleet_servers" and r["svname"] != "BACKEND"]
