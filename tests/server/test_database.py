"""The database file itself: its write-ahead log stays small under load and
after a crash, it is readable by its owner only, old reports go, and the
admin commands work only on a database that exists."""
import os
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import ServerCase, admin, heartbeat_body  # noqa: E402

DAY = 86400


def wal_size(db):
    try:
        return os.path.getsize(db + "-wal")
    except FileNotFoundError:
        return 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


class WriteAheadLog(ServerCase):
    def test_log_stays_small_under_sustained_heartbeats(self):
        srv = self.start()
        agents = [srv.register("pc%d" % i) for i in range(4)]
        done = time.monotonic() + 25
        counts = [0] * len(agents)
        biggest = [0]

        def beat(i):
            conn = srv.connection()
            while time.monotonic() < done and counts[i] < 5000:
                status, _, raw = srv.post("/api/heartbeat", heartbeat_body(agents[i], counts[i]),
                                          conn=conn)
                self.assertEqual(status, 200, raw)
                counts[i] += 1
            conn.close()

        threads = [threading.Thread(target=beat, args=(i,)) for i in range(len(agents))]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            biggest[0] = max(biggest[0], wal_size(srv.db))
            time.sleep(0.05)
        total = sum(counts)
        # Each heartbeat adds about 4 KB of log until a checkpoint copies it
        # and the log starts again: without one, this load alone passes the
        # bound twice over.
        bound = 16 << 20
        self.assertGreater(total * 4096, 2 * bound, "too few heartbeats to tell")
        self.assertLess(biggest[0], bound, "log grew to %d bytes over %d heartbeats"
                        % (biggest[0], total))
        self.assertEqual(sum(a["heartbeats"] for a in self.admin_json("agents", "--json")), total)

    def test_log_left_by_a_killed_server_is_folded_in_at_start(self):
        srv = self.start()
        agent = srv.register()
        conn = srv.connection()
        for i in range(600):
            self.assertEqual(srv.heartbeat(agent, i, conn=conn)[0], 200)
        conn.close()
        srv.kill()
        srv = self.start()
        self.assertLess(wal_size(srv.db), 64 << 10)
        self.assertEqual(self.admin_json("agents", "--json")[0]["heartbeats"], 600)


class Files(ServerCase):
    def test_database_files_are_owner_only(self):
        srv = self.start()
        srv.heartbeat(srv.register())
        init = os.path.join(self.folder, "init.db")
        self.admin_at(init, "init")
        for path in (srv.db, srv.db + "-wal", srv.db + "-shm", init):
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(os.stat(path).st_mode & 0o077, 0)
        self.assertIn("created the database", srv.errors())

    def admin_at(self, db, *args):
        return admin(db, *args, check=False)

    def test_admin_needs_an_existing_tallowguard_database(self):
        missing = os.path.join(self.folder, "typo.db")
        other = os.path.join(self.folder, "other.db")
        with sqlite3.connect(other) as c:
            c.execute("CREATE TABLE t(x)")
        c.close()
        text = os.path.join(self.folder, "notes.txt")
        with open(text, "w") as f:
            f.write("not a database\n" * 100)
        before = {p: read(p) for p in (other, text)}
        commands = [["agents"], ["detections"], ["bug-reports"], ["policy", "list"],
                    ["feed", "show"], ["feed", "add-domain", "bad.example.com"],
                    ["command", "scan-now", "--all"], ["policy", "set", "policy_usb", "true"]]
        for db, why in ((missing, "no database"), (other, "not a Tallowguard database"),
                        (text, "")):
            for cmd in commands:
                with self.subTest(db=os.path.basename(db), cmd=cmd):
                    code, out, err = self.admin_at(db, *cmd)
                    self.assertNotEqual(code, 0)
                    self.assertIn(why, err)
                    self.assertEqual(out, "")
        self.assertFalse(os.path.exists(missing))
        for p, data in before.items():
            self.assertEqual(read(p), data)
        # init creates one, once; then the commands work on it.
        self.assertEqual(self.admin_at(missing, "init")[0], 0)
        code, _, err = self.admin_at(missing, "init")
        self.assertEqual(code, 1)
        self.assertIn("exists", err)
        self.assertEqual(self.admin_at(other, "init")[0], 1)
        self.assertEqual(self.admin_at(missing, "agents", "--json")[1], "[]\n")


class Retention(ServerCase):
    def add_old(self, db, agent, table, ages_days):
        now = int(time.time())
        c = sqlite3.connect(db, timeout=30)
        for age in ages_days:
            if table == "detections":
                c.execute("INSERT INTO detections(agent_id, time, threat, path) VALUES(?,?,?,?)",
                          (agent, now - age * DAY, "age-%d" % age, "C:\\x"))
            else:
                c.execute("INSERT INTO bug_reports(agent_id, time, platform, version, mode,"
                          " description, diagnostics) VALUES(?,?,?,?,?,?,?)",
                          (agent, now - age * DAY, "windows", "1.4.4", "gui", "age-%d" % age, ""))
        c.commit()
        c.close()

    def kept(self):
        d = [r["threat"] for r in self.admin_json("detections", "--json")]
        b = [r["description"] for r in self.admin_json("bug-reports", "--json")]
        return d, b

    def test_reports_past_the_retention_are_dropped(self):
        srv = self.start()
        agent = srv.register()[0]
        srv.stop()
        self.add_old(srv.db, agent, "detections", (1, 170, 200, 400))
        self.add_old(srv.db, agent, "bug_reports", (1, 200))
        # At start, with the default of 180 days.
        srv = self.start()
        self.assertEqual(self.kept(), (["age-1", "age-170"], ["age-1"]))
        # By the upkeep of a running server.
        self.add_old(srv.db, agent, "detections", (300,))
        self.add_old(srv.db, agent, "bug_reports", (300,))
        deadline = time.monotonic() + 60
        while self.kept() != (["age-1", "age-170"], ["age-1"]) and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(self.kept(), (["age-1", "age-170"], ["age-1"]))
        srv.stop()
        srv = self.start(extra=["--retain-days", "30"])
        self.assertEqual(self.kept(), (["age-1"], ["age-1"]))


if __name__ == "__main__":
    unittest.main()
