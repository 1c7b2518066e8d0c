"""The database itself: the SQLite file's write-ahead log stays small under
load and after a crash, the file is readable by its owner only, old reports
go, the admin commands work only on a database that exists, and the schema
is moved forward by numbered migrations, once, keeping what was there."""
import json
import os
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import TEST_DB, ServerCase, admin, db_rows, heartbeat_body  # noqa: E402

DAY = 86400

# The newest schema version (the numbered migrations of both stores).
SCHEMA = 4


def wal_size(db):
    try:
        return os.path.getsize(db + "-wal")
    except FileNotFoundError:
        return 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


# The write-ahead log and the file's mode are the SQLite store's own:
# PostgreSQL keeps its files (and its log) itself.
@unittest.skipIf(TEST_DB, "SQLite's files")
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


@unittest.skipIf(TEST_DB, "SQLite's files")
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
        for age in ages_days:
            if table == "detections":
                db_rows(db, "INSERT INTO detections(agent_id, time, threat, path) VALUES(?,?,?,?)",
                        (agent, now - age * DAY, "age-%d" % age, "C:\\x"))
            else:
                db_rows(db, "INSERT INTO bug_reports(agent_id, time, platform, version, mode,"
                        " description, diagnostics) VALUES(?,?,?,?,?,?,?)",
                        (agent, now - age * DAY, "windows", "1.4.4", "gui", "age-%d" % age, ""))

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


class Migrations(ServerCase):
    # A file the SQLite store made before its schema had numbered migrations
    # (data/fleet_unversioned.sql, dumped from one), with this agent in it.
    OLD_AGENT = ("7aa9b1a7a70d46720c0dfc183431c20e",
                 "1612016473c11b6be75554547cb7415a831dc4e9f2cddc76ecba037f7750ff39")

    def test_an_unversioned_sqlite_file_is_migrated_and_keeps_its_data(self):
        db = os.path.join(self.folder, "old.db")
        with open(os.path.join(os.path.dirname(__file__), "data", "fleet_unversioned.sql")) as f:
            dump = f.read()
        with sqlite3.connect(db) as c:
            c.executescript(dump)
        c.close()
        srv = self.start(db=db)
        status, doc, raw = srv.heartbeat(self.OLD_AGENT, scanned=9)
        self.assertEqual(status, 200, raw)
        self.assertEqual(doc["commands"], ["scan-now"])
        self.assertIs(doc["policy_usb"], True)
        self.assertEqual(db_rows(db, "SELECT version FROM schema_version"), [(SCHEMA,)])
        agents = admin(db, "agents", "--json")[1]
        self.assertEqual([(a["id"], a["scanned"]) for a in json.loads(agents)],
                         [(self.OLD_AGENT[0], 9)])
        self.assertEqual([d["threat"] for d in json.loads(admin(db, "detections", "--json")[1])],
                         ["EICAR-Test-File"])
        # Opened again: nothing left to do, nothing changed.
        srv = self.restart(srv)
        self.assertEqual(db_rows(db, "SELECT version FROM schema_version"), [(SCHEMA,)])
        self.assertEqual(srv.heartbeat(self.OLD_AGENT)[0], 200)

    def test_servers_starting_together_migrate_once(self):
        # On a database nobody has opened yet (this test's: SQLite or PostgreSQL).
        started, errors = [], []

        def start():
            try:
                started.append(self.start())
            except AssertionError as e:
                errors.append(e)
        threads = [threading.Thread(target=start) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual((len(started), errors), (3, []))
        self.assertEqual(db_rows(self.db, "SELECT version FROM schema_version"), [(SCHEMA,)])
        agent = started[0].register("pc")
        for srv in started:
            self.assertEqual(srv.heartbeat(agent)[0], 200)


if __name__ == "__main__":
    unittest.main()
