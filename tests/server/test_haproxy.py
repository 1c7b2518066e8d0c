"""Two servers on one PostgreSQL database behind HAProxy, run with the
configuration in docs/haproxy.cfg (its addresses and certificate changed for
127.0.0.1): 200 agents heartbeat through the proxy while one server is
killed (SIGKILL). No answered heartbeat is lost, each command is run and
acknowledged once, and a console session goes on through the other server.
Runs with TG_TEST_DB (tools/pg-test.sh) and Debian's haproxy."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import haproxy_run  # noqa: E402
from server_harness import TEST_DB, Server, ServerCase, heartbeat_body  # noqa: E402

AGENTS = 200


def wait_for(condition, what, seconds=60):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def make_cert(folder):
    """A self-signed certificate for localhost and 127.0.0.1."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True,
                   capture_output=True)
    return cert, key


class Agent:
    """One simulated agent: heartbeats on a kept-alive connection through
    the proxy (a new one after a failure), runs each command id once and
    acknowledges it until a heartbeat carrying the acknowledgement is
    answered."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.sent = 0          # heartbeats attempted
        self.answered = 0      # heartbeats answered 200
        self.statuses = set()  # every HTTP status seen
        self.ran = []          # command ids run, in order
        self.unacked = []      # acknowledgements not yet answered
        self.acked = set()     # ids whose acknowledgement was answered
        self.late = []         # ids handed out again after that
        self.ident = None

    def run(self, stop):
        conn = None
        while not stop.is_set():
            conn = conn or self.proxy.connection(timeout=30)
            try:
                if self.ident is None:
                    status, doc, _ = self.proxy.post("/api/register", {
                        "hostname": "pc", "version": "1.4.4"}, conn=conn)
                    self.statuses.add(status)
                    if status == 200:
                        self.ident = (doc["install_id"], doc["token"])
                    continue
                body = heartbeat_body(self.ident, scanned=self.sent)
                acks = list(self.unacked)
                body["acked"] = acks
                self.sent += 1
                status, doc, _ = self.proxy.post("/api/heartbeat", body, conn=conn)
            except (OSError, ValueError):  # the connection went with its server
                conn.close()
                conn = None
                continue
            self.statuses.add(status)
            if status != 200:
                continue
            self.answered += 1
            for a in acks:
                self.acked.add(a["id"])
                self.unacked.remove(a)
            for cid in doc["command_ids"]:
                if cid in self.acked:
                    self.late.append(cid)
                elif cid not in self.ran:
                    self.ran.append(cid)
                    self.unacked.append({"id": cid, "outcome": "done", "text": "ok"})
            stop.wait(0.3)
        if conn:
            conn.close()


@unittest.skipUnless(TEST_DB, "several servers share a PostgreSQL database")
@unittest.skipUnless(haproxy_run.HAPROXY, "haproxy is not installed (tools/install-deps.sh)")
class BehindHaproxy(ServerCase):
    def setUp(self):
        super().setUp()
        self.tls = make_cert(self.folder)
        self.pair = [self.start(tls=self.tls, extra=["--max-per-address", "10000"])
                     for _ in range(2)]
        port = haproxy_run.free_port()
        # All the test's agents come from one address.
        self.haproxy, self.haproxy_log, self.sock = haproxy_run.start(
            self.folder, self.tls[0], [p.port for p in self.pair], port, 2000,
            [(r"sc0_conn_rate gt \d+", "sc0_conn_rate gt 100000")])
        self.addCleanup(self.stop_haproxy)
        self.proxy = Server(self.folder, tls=self.tls)
        self.proxy.port, self.proxy.scheme = port, "https"
        wait_for(lambda: self.checks() == {"fleet1": "L7OK", "fleet2": "L7OK"},
                 "both servers checked healthy")

    def stop_haproxy(self):
        self.haproxy.terminate()
        self.haproxy.wait(30)
        self.haproxy_log.close()

    def stats(self):
        return haproxy_run.stats(self.haproxy, self.haproxy_log, self.sock)

    def checks(self):
        return {r["svname"]: r["check_status"] for r in self.stats()}

    def test_a_server_killed_under_load_loses_no_answered_heartbeat(self):
        self.add_user("root")
        console = self.proxy.sign_in("root")
        agents = [Agent(self.proxy) for _ in range(AGENTS)]
        stop = threading.Event()
        threads = [threading.Thread(target=a.run, args=(stop,)) for a in agents]
        for t in threads:
            t.start()
        try:
            wait_for(lambda: all(a.answered >= 1 for a in agents), "every agent heard")
            self.assertEqual(self.admin("command", "scan-now", "--all")[0], 0)
            # Both servers carry agents, then one dies mid-load.
            wait_for(lambda: all(int(r["scur"]) > 0 for r in self.stats()),
                     "connections on both servers")
            wait_for(lambda: all(len(a.ran) >= 1 for a in agents), "scan-now delivered")
            self.pair[0].kill()
            at_kill = [a.answered for a in agents]
            # The console goes on through the other server: same session,
            # a read and a change.
            self.assertEqual(console.get("/api/v1/me").status, 200)
            reply = console.post("/api/v1/commands", {"name": "update-now", "scope": "all",
                                                      "target": ""})
            self.assertEqual((reply.status, reply.doc["queued"]), (200, AGENTS), reply.raw)
            wait_for(lambda: self.checks().get("fleet1", "").startswith("L4"),
                     "the killed server checked down")
            wait_for(lambda: all(len(a.acked) == 2 and a.answered >= n + 2
                                 for a, n in zip(agents, at_kill)),
                     "both commands acknowledged, heartbeats after the kill")
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertEqual(set().union(*(a.statuses for a in agents)), {200})
        self.assertEqual([a.late for a in agents if a.late], [])
        # Every answered heartbeat is in the database; an unanswered one
        # may or may not be.
        rows = {r["id"]: r for r in self.admin_json("agents", "--json")}
        counts = [(a.answered <= rows[a.ident[0]]["heartbeats"] <= a.sent) for a in agents]
        self.assertEqual(counts.count(False), 0,
                         [(a.answered, rows[a.ident[0]]["heartbeats"], a.sent) for a in agents])
        # Each agent ran exactly its two commands, once each; the database
        # has each done (acknowledged) once.
        queued = {}
        for c in self.admin_json("commands", "--json"):
            queued.setdefault(c["agent"], []).append((c["id"], c["name"], c["state"]))
        for a in agents:
            mine = sorted(queued[a.ident[0]])
            self.assertEqual([(n, s) for _, n, s in mine],
                             [("scan-now", "done"), ("update-now", "done")])
            self.assertEqual(sorted(a.ran), [i for i, _, _ in mine])
        self.assertEqual(console.get("/api/v1/me").status, 200)


if __name__ == "__main__":
    unittest.main()
