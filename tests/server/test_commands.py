"""Remote commands with ids: sent again until the agent acknowledges them,
their outcomes, expiry and cancelling, agents that predate acknowledgements,
and the reason an agent gave for stopping."""
import hashlib
import os
import re
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import TEST_DB, ServerCase, db_rows, heartbeat_body  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def agent_command_names():
    """The names in the agent's list of remote commands."""
    with open(os.path.join(ROOT, "src", "cloud", "commands.h"), encoding="utf-8") as f:
        return re.findall(r'\{"([a-z-]+)", RemoteCommand::', f.read())


class Commands(ServerCase):
    def beat(self, srv, agent, **extra):
        body = heartbeat_body(agent)
        body.update(extra)
        status, doc, raw = srv.post("/api/heartbeat", body)
        self.assertEqual(status, 200, raw)
        return doc

    def states(self, agent=None):
        args = ["commands", "--json"] + (["--agent", agent[0]] if agent else [])
        return {c["id"]: (c["name"], c["state"], c["text"]) for c in self.admin_json(*args)}

    def test_the_agent_list_is_what_admin_command_accepts(self):
        names = agent_command_names()
        self.assertGreaterEqual(len(names), 4)
        srv = self.start()
        a = srv.register("a")
        for name in names:
            self.admin("command", name, "--agent", a[0])
        self.assertEqual(sorted(n for n, _, _ in self.states(a).values()), sorted(names))
        code, _, err = self.admin("command", "scan-later", "--agent", a[0], check=False)
        self.assertNotEqual(code, 0)
        self.assertIn("unknown command scan-later (%s)" % ", ".join(names), err)

    def test_sent_again_until_acknowledged(self):
        srv = self.start()
        a, b = srv.register("a"), srv.register("b")
        self.admin("command", "scan-now", "--agent", a[0])
        self.admin("command", "update-now", "--all")
        ids = [c["id"] for c in self.admin_json("commands", "--agent", a[0], "--json")]
        self.assertEqual(len(ids), 2)
        self.assertEqual(self.states(a)[ids[0]], ("scan-now", "pending", ""))
        first = self.beat(srv, a, acked=[])
        self.assertEqual((first["commands"], first["command_ids"]),
                         (["scan-now", "update-now"], ids))
        self.assertEqual(self.states(a)[ids[0]][1], "sent")
        # The answer was lost: the next heartbeat carries the same ids.
        again = self.beat(srv, a, acked=[])
        self.assertEqual(again["command_ids"], ids)
        # Another agent's id acknowledges nothing; an id twice counts once.
        b_id = [c["id"] for c in self.admin_json("commands", "--agent", b[0], "--json")][0]
        self.beat(srv, a, acked=[{"id": b_id, "outcome": "done", "text": "not mine"}])
        self.assertEqual(self.states(b)[b_id][1], "pending")
        doc = self.beat(srv, a, acked=[{"id": ids[0], "outcome": "done", "text": "0 threats"},
                                       {"id": ids[1], "outcome": "failed",
                                        "text": "no manifest"},
                                       {"id": ids[1], "outcome": "done", "text": "later"}])
        self.assertEqual((doc["commands"], doc["command_ids"]), ([], []))
        self.assertEqual(self.states(a), {ids[0]: ("scan-now", "done", "0 threats"),
                                          ids[1]: ("update-now", "failed", "no manifest")})
        self.beat(srv, a, acked=[{"id": ids[0], "outcome": "failed", "text": "changed"}])
        self.assertEqual(self.states(a)[ids[0]], ("scan-now", "done", "0 threats"))
        # An acknowledgement without outcome: received.
        self.admin("command", "reboot-now", "--agent", a[0])
        rid = self.beat(srv, a, acked=[])["command_ids"][0]
        self.beat(srv, a, acked=[{"id": rid}])
        self.assertEqual(self.states(a)[rid][1], "acknowledged")

    def test_an_agent_without_acked_gets_each_command_once(self):
        srv = self.start()
        a = srv.register("a")
        self.admin("command", "scan-now", "--agent", a[0])
        status, doc, _ = srv.heartbeat(a)
        self.assertEqual((status, doc), (200, {"ok": True, "commands": ["scan-now"],
                                               "allow_list_version": 0}))
        self.assertEqual(srv.heartbeat(a)[1], {"ok": True, "commands": [],
                                               "allow_list_version": 0})
        # Nor is it sent again once the agent is updated to one that acknowledges.
        self.assertEqual(self.beat(srv, a, acked=[])["commands"], [])
        self.assertEqual([s for _, s, _ in self.states(a).values()], ["sent"])

    def test_expiry_and_cancel(self):
        srv = self.start()
        a = srv.register("a")
        self.admin("command", "scan-now", "--agent", a[0], "--expires", "1s")
        self.admin("command", "update-now", "--agent", a[0], "--expires", "3d")
        self.admin("command", "reboot-now", "--agent", a[0])
        self.admin("command", "uninstall", "--agent", a[0])
        ids = sorted(self.states(a))
        expires = dict(db_rows(self.db, "SELECT id, expires - queued FROM commands"))
        self.assertEqual([expires[i] for i in ids], [1, 3 * 86400, 7 * 86400, 7 * 86400])
        self.assertIn("cancelled", self.admin("command", "cancel", ids[3])[1])
        time.sleep(2.1)
        doc = self.beat(srv, a, acked=[])
        self.assertEqual(doc["command_ids"], ids[1:3])
        self.assertEqual([self.states(a)[i][1] for i in ids],
                         ["expired", "sent", "sent", "cancelled"])
        # A scan-now queued after the expired one is queued anew.
        self.assertIn("1 agent", self.admin("command", "scan-now", "--agent", a[0])[1])
        code, _, err = self.admin("command", "cancel", ids[3], check=False)
        self.assertEqual(code, 1)
        self.assertIn("cancelled already", err)
        self.admin("command", "cancel", ids[2])
        self.assertEqual(self.beat(srv, a, acked=[])["commands"], ["update-now", "scan-now"])
        for bad in (["cancel", "999"], ["cancel", "x1"], ["cancel", "-1"],
                    ["scan-now", "--agent", a[0], "--expires", "3"],
                    ["scan-now", "--agent", a[0], "--expires", "0d"],
                    ["scan-now", "--agent", a[0], "--expires", "366d"],
                    ["scan-now", "--agent", a[0], "--expires", "1w"]):
            with self.subTest(bad):
                code, _, err = self.admin("command", *bad, check=False)
                self.assertEqual(code, 1)
                self.assertTrue(err.strip())

    def test_acked_is_bounded_and_checked(self):
        srv = self.start()
        a = srv.register("a")
        self.admin("command", "scan-now", "--agent", a[0])
        good = {"id": 1, "outcome": "done", "text": "ok"}
        cases = [
            [good] * 65,
            [dict(good, text="x" * 201)],
            [dict(good, outcome="maybe")],
            [dict(good, id=0)],
            [dict(good, id="1")],
            [dict(good, text=5)],
            ["1"],
            {"id": 1},
            "1",
        ]
        for acked in cases:
            with self.subTest(str(acked)[:60]):
                body = heartbeat_body(a)
                body["acked"] = acked
                status, doc, _ = srv.post("/api/heartbeat", body)
                self.assertEqual(status, 400)
                self.assertIn("acked", doc["error"])
        # Nothing was recorded or handed out by the refusals; the bounds themselves pass.
        self.assertEqual(self.admin_json("agents", "--json")[0]["heartbeats"], 0)
        self.assertEqual([s for _, s, _ in self.states(a).values()], ["pending"])
        doc = self.beat(srv, a, acked=[dict(good, id=10 ** 6 + i, text="y" * 200)
                                       for i in range(64)])
        self.assertEqual(doc["commands"], ["scan-now"])

    def test_table_escapes_agent_text(self):
        srv = self.start()
        a = srv.register("a")
        self.admin("command", "scan-now", "--agent", a[0])
        cid = self.beat(srv, a, acked=[])["command_ids"][0]
        self.beat(srv, a, acked=[{"id": cid, "outcome": "failed",
                                  "text": "bad\nrow\x1b[2J\\\u009b"}])
        out = self.admin("commands")[1]
        self.assertIn("bad\\nrow\\x1b[2J\\\\u{009B}", out)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\u009b", out)
        self.assertEqual(len(out.splitlines()), 2)
        self.assertEqual(self.states(a)[cid][2], "bad\nrow\x1b[2J\\\u009b")

    def test_stopping_reason_is_shown_until_the_next_heartbeat(self):
        srv = self.start()
        a = srv.register("a")
        self.admin("command", "scan-now", "--agent", a[0])
        self.assertEqual(self.admin_json("agents", "--json")[0]["state"], "online")
        for reason, shown in (("service stop", "stopped (service stop)"),
                              ("update", "stopped (update)"),
                              ("mode switch", "stopped (mode switch)"),
                              ("shutdown", "stopped (shutdown)"),
                              ("uninstall", "uninstalled")):
            with self.subTest(reason):
                # A stopping agent is sent nothing: it would not run it.
                self.assertEqual(self.beat(srv, a, stopping=reason, acked=[])["commands"], [])
                self.assertEqual(self.admin_json("agents", "--json")[0]["state"], shown)
                self.assertIn(shown, self.admin("agents")[1])
        for bad in ("reboot", "", 1):
            with self.subTest(bad):
                body = heartbeat_body(a)
                body["stopping"] = bad
                self.assertEqual(srv.post("/api/heartbeat", body)[0], 400)
        self.assertEqual(self.beat(srv, a, acked=[])["commands"], ["scan-now"])
        self.assertEqual(self.admin_json("agents", "--json")[0]["state"], "online")

    # A file an older release of the SQLite store left: PostgreSQL databases
    # start from the migrations and have no such past.
    @unittest.skipIf(TEST_DB, "an SQLite file")
    def test_a_database_from_before_ids_keeps_its_commands(self):
        path = os.path.join(self.folder, "fleet.db")
        now = int(time.time())
        token = "t" * 64
        db = sqlite3.connect(path)
        db.executescript(
            "CREATE TABLE agents(id TEXT PRIMARY KEY, token_hash BLOB NOT NULL,"
            " hostname TEXT NOT NULL, version TEXT NOT NULL, grp TEXT NOT NULL DEFAULT 'default',"
            " registered INTEGER NOT NULL, last_seen INTEGER NOT NULL,"
            " sigs_version INTEGER NOT NULL DEFAULT 0, scanned INTEGER NOT NULL DEFAULT 0,"
            " detected INTEGER NOT NULL DEFAULT 0, last_quick TEXT NOT NULL DEFAULT '',"
            " last_full TEXT NOT NULL DEFAULT '', heartbeats INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE commands(id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL,"
            " name TEXT NOT NULL, queued INTEGER NOT NULL, delivered INTEGER);")
        db.execute("INSERT INTO agents(id, token_hash, hostname, version, registered, last_seen)"
                   " VALUES('a1', ?, 'a', '1.4.4', ?, ?)",
                   (hashlib.sha256(token.encode()).digest(), now, now))
        db.executemany("INSERT INTO commands(agent_id, name, queued, delivered) VALUES(?,?,?,?)",
                       [("a1", "reboot-now", now, now), ("a1", "scan-now", now, None),
                        ("a1", "update-now", now - 8 * 86400, None)])
        db.commit()
        db.close()
        srv = self.start()
        a = ("a1", token)
        # The one handed out before is not sent again, the one a week old has
        # expired, the pending one is sent until acknowledged.
        self.assertEqual(self.beat(srv, a, acked=[])["commands"], ["scan-now"])
        self.assertEqual(self.beat(srv, a, acked=[])["commands"], ["scan-now"])
        self.assertEqual(self.states(a), {1: ("reboot-now", "sent", ""),
                                          2: ("scan-now", "sent", ""),
                                          3: ("update-now", "expired", "")})
        self.assertEqual(self.admin_json("agents", "--json")[0]["state"], "online")

if __name__ == "__main__":
    unittest.main()
