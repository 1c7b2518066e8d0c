"""Several servers on one PostgreSQL database: whichever server each request
reaches, a command is delivered (and acknowledged) once, a console session
made on one works on the others, failed sign-ins count on all, /healthz
says whether the database answers, and a heartbeat the database refuses
fails alone, not the others written with it. Runs with TG_TEST_DB
(tools/pg-test.sh); an SQLite file is one server's."""
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import TEST_DB, ServerCase, _psql, db_rows, heartbeat_body  # noqa: E402


@unittest.skipUnless(TEST_DB, "several servers share a PostgreSQL database")
class Instances(ServerCase):
    def setUp(self):
        super().setUp()
        self.pair = [self.start(extra=["--webhook-interval", "1"]) for _ in range(2)]

    def beat(self, srv, agent, **extra):
        body = heartbeat_body(agent)
        body.update(extra)
        status, doc, raw = srv.post("/api/heartbeat", body)
        self.assertEqual(status, 200, raw)
        return doc

    def receiver(self):
        """A receiver of webhook calls, the servers' only hook."""
        from test_console_fleet import Receiver
        r = Receiver()
        self.addCleanup(r.close)
        admin = self.pair[1].with_token(self.add_token("hooks"))
        self.assertEqual(admin.post("/api/v1/webhooks", {
            "url": "http://127.0.0.1:%d/in" % r.port}).status, 200)
        return r

    def test_commands_delivered_once_whichever_server_is_reached(self):
        a, b = self.pair
        agents = [a.register("pc%d" % i) for i in range(6)]
        self.admin("command", "scan-now", "--all")
        # Older agents (no acknowledgements): each command is handed out once.
        # Each agent's heartbeats race to both servers at once, several rounds.
        got = {agent[0]: [] for agent in agents}
        lock = threading.Lock()

        def beat(srv, agent):
            doc = self.beat(srv, agent)
            with lock:
                got[agent[0]] += doc["commands"]
        for _ in range(3):
            threads = [threading.Thread(target=beat, args=(srv, agent))
                       for agent in agents for srv in self.pair]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(got, {agent[0]: ["scan-now"] for agent in agents})
        # Acknowledging agents, alternating servers: sent until acknowledged,
        # acknowledged once, then no more.
        agent = agents[0]
        self.admin("command", "update-now", "--agent", agent[0])
        first = self.beat(a, agent, acked=[])
        self.assertEqual(first["commands"], ["update-now"])
        self.assertEqual(self.beat(b, agent, acked=[])["command_ids"], first["command_ids"])
        ack = [{"id": first["command_ids"][0], "outcome": "done", "text": "ok"}]
        self.assertEqual(self.beat(b, agent, acked=ack)["commands"], [])
        self.assertEqual(self.beat(a, agent, acked=ack)["commands"], [])
        states = [c for c in self.admin_json("commands", "--agent", agent[0], "--json")
                  if c["name"] == "update-now"]
        self.assertEqual([c["state"] for c in states], ["done"])

    def test_a_console_session_made_on_one_server_works_on_the_other(self):
        a, b = self.pair
        self.add_user("root")
        c = a.sign_in("root")
        self.assertEqual(c.on(b).get("/api/v1/me").status, 200)
        # Signed out on the other: gone on both.
        self.assertIn(c.on(b).delete("/api/v1/session").status, (200, 204))
        self.assertEqual(c.on(a).get("/api/v1/me").status, 401)

    def test_failed_sign_ins_on_either_server_count_together(self):
        self.add_user("root")
        for i in range(5):
            self.assertEqual(self.pair[i % 2].try_sign_in("root", "wrong %d" % i)[0].status, 401)
        for srv in self.pair:
            self.assertEqual(srv.try_sign_in("root")[0].status, 429)

    def test_webhooks_are_called_by_one_server(self):
        r = self.receiver()
        agent = self.pair[0].register("pc")
        for i, srv in enumerate(self.pair):
            self.assertEqual(srv.post("/api/detection", {
                "install_id": agent[0], "token": agent[1], "threat": "T%d" % i,
                "path": "C:\\x.exe"})[0], 200)
        self.assertTrue(r.wait(1))
        time.sleep(3)  # three intervals more: the other server calls nobody
        events = [e for c in r.calls for e in json.loads(c[3])["events"]]
        self.assertEqual(sorted(e["threat"] for e in events if "threat" in e), ["T0", "T1"])

    def test_events_the_leader_held_when_killed_are_sent_by_the_next(self):
        r = self.receiver()
        agent = self.pair[0].register("pc")

        def detect(srv, threat):
            self.assertEqual(srv.post("/api/detection", {
                "install_id": agent[0], "token": agent[1], "threat": threat,
                "path": "C:\\x.exe"})[0], 200)

        def ids(calls):
            return {e["id"] for c in calls for e in json.loads(c[3])["events"]
                    if e["type"] == "detection"}

        def leaders():
            return [s for s in self.pair
                    if s.proc is not None and "calls the hooks now" in s.errors()]

        def wait(what, timeout=40):
            end = time.monotonic() + timeout
            while not what() and time.monotonic() < end:
                time.sleep(0.1)
            return what()

        self.assertTrue(wait(lambda: leaders()))
        leader = leaders()[0]
        other = self.pair[1] if leader is self.pair[0] else self.pair[0]
        # Delivered while the receiver answers.
        detect(other, "first")
        first = {row[0] for row in db_rows(self.db, "SELECT id FROM detections")}
        self.assertTrue(wait(lambda: first <= ids(c for c in r.calls if c[4] == 200)))
        # The receiver fails: the leader holds what it collected, then dies.
        r.failing = True
        for i in range(5):
            detect(self.pair[i % 2], "held %d" % i)
        every = {row[0] for row in db_rows(self.db, "SELECT id FROM detections")}
        self.assertEqual(len(every), 6)
        self.assertTrue(wait(lambda: every - first <= ids(r.calls)))
        self.assertFalse((every - first) & ids(c for c in r.calls if c[4] == 200))
        leader.kill()
        r.failing = False
        detect(other, "after")
        every = {row[0] for row in db_rows(self.db, "SELECT id FROM detections")}
        self.assertTrue(wait(lambda: every <= ids(c for c in r.calls if c[4] == 200)),
                        other.errors())
        self.assertEqual(leaders(), [other])

    def test_a_detection_committed_late_is_not_passed_over(self):
        r = self.receiver()
        agent = self.pair[0].register("pc")

        def detect(threat):
            self.assertEqual(self.pair[1].post("/api/detection", {
                "install_id": agent[0], "token": agent[1], "threat": threat,
                "path": "C:\\x.exe"})[0], 200)

        def sent():
            return {e["threat"] for c in r.calls for e in json.loads(c[3])["events"]
                    if e["type"] == "detection"}

        def wait(what, timeout=30):
            end = time.monotonic() + timeout
            while not what() and time.monotonic() < end:
                time.sleep(0.1)
            return what()

        detect("first")
        self.assertTrue(wait(lambda: sent() == {"first"}))
        # A server writing another agent's detection as servers do, that has
        # its id but has not committed it yet...
        other = self.pair[0].register("pc2")
        self.admin("group", other[0], "elsewhere")
        slow = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", self.db],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(slow.wait)
        slow.stdin.write(("BEGIN; SELECT pg_advisory_xact_lock(%d);"
                          " INSERT INTO detections(agent_id, time, threat, path, grp)"
                          " VALUES('%s', %d, 'slow', 'C:\\x.exe', 'elsewhere');\n\\echo written\n"
                          % (0x54674474, other[0], int(time.time()))).encode())
        slow.stdin.flush()
        said = b""
        for line in iter(slow.stdout.readline, b""):  # b"" once psql has ended
            said += line
            if line == b"written\n":
                break
        self.assertTrue(said.endswith(b"written\n"), said)
        # ...while the next one is reported, and the hooks are called twice.
        quick = threading.Thread(target=detect, args=("quick",))
        quick.start()
        time.sleep(2.5)
        slow.stdin.write(b"COMMIT;\n")
        slow.stdin.close()
        quick.join()
        self.assertTrue(wait(lambda: sent() == {"first", "slow", "quick"}), sent())

    def test_health_says_whether_the_database_answers(self):
        for srv in self.pair:
            status, doc, _ = srv.request("GET", "/healthz")
            self.assertEqual((status, doc), (200, {"ok": True}))
            self.assertEqual(srv.request("POST", "/healthz", {})[0], 405)
        # The database goes away under them.
        name = self.db.split("?")[0].rsplit("/", 1)[1]
        _psql(TEST_DB, "DROP DATABASE %s WITH (FORCE);" % name)
        for srv in self.pair:
            status, doc, _ = srv.request("GET", "/healthz")
            self.assertEqual(status, 503)
            self.assertIs(doc["ok"], False)

    def test_a_heartbeat_the_database_refuses_fails_alone(self):
        srv = self.pair[0]
        agents = [srv.register("pc%d" % i) for i in range(20)]

        def round_of(bad=None, answers=None):
            """Every agent's heartbeat at once (`bad` under the host name the
            database refuses); the HTTP status of each (into `answers`: what
            each was answered)."""
            got = {}

            def beat(agent):
                host = "refused-host" if agent == bad else "pc1"
                status, doc, _ = srv.post("/api/heartbeat", heartbeat_body(agent, hostname=host))
                got[agent[0]] = status
                if answers is not None:
                    answers[agent[0]] = doc
            threads = [threading.Thread(target=beat, args=(a,)) for a in agents]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return got

        # The batches go through whole: nothing is written one by one.
        self.assertEqual(set(round_of().values()), {200})
        self.assertNotIn("recorded one by one", srv.errors())
        _psql(self.db, "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                       " RAISE EXCEPTION 'refused'; END $$;"
                       "CREATE TRIGGER refuse BEFORE UPDATE ON agents FOR EACH ROW"
                       " WHEN (NEW.hostname = 'refused-host') EXECUTE FUNCTION refuse();")
        bad = agents[0]
        # Answered in full by whichever way they are written.
        self.admin("policy", "set", "policy_scan_hours", "6")
        self.admin("command", "scan-now", "--all")
        rounds = 0
        # Until the refused one shared a batch with others (the first round
        # nearly always): they are answered and written, it is not.
        while rounds < 10:
            rounds += 1
            answers = {}
            got = round_of(bad, answers)
            self.assertNotEqual(got.pop(bad[0]), 200)
            self.assertEqual(set(got.values()), {200})
            for agent in got:
                self.assertEqual(answers[agent]["policy_scan_hours"], 6)
                self.assertEqual(answers[agent]["commands"], ["scan-now"] if rounds == 1 else [])
            sizes = [int(n) for n in re.findall(r"a batch of (\d+) heartbeats failed .*refused",
                                                srv.errors())]
            self.assertTrue(sizes)
            if max(sizes) > 1:
                break
        self.assertGreater(max(sizes), 1, "never in a batch with others")
        beats = {r["id"]: r["heartbeats"] for r in self.admin_json("agents", "--json")}
        self.assertEqual(beats, {a[0]: 1 if a == bad else 1 + rounds for a in agents})


if __name__ == "__main__":
    unittest.main()
