"""Moving a fleet from its SQLite file to PostgreSQL (admin migrate): agents
keep their ids and tokens and carry on, console users keep their passwords;
and backups of either store that open as the database they copy."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import (TEST_DB, ServerCase, admin, add_user, db_rows,  # noqa: E402
                            drop_database, new_database)


class Migrate(ServerCase):
    @unittest.skipUnless(TEST_DB, "copies into PostgreSQL")
    def test_an_sqlite_fleet_moves_to_postgresql_and_its_agents_never_notice(self):
        lite = os.path.join(self.folder, "fleet.db")
        old = self.start(db=lite)
        agents = [old.register("pc%d" % i) for i in range(3)]
        for a in agents:
            self.assertEqual(old.heartbeat(a, scanned=5)[0], 200)
        # Text that the copy must carry as it is: backslashes, tabs, line ends.
        for path in ("C:\\x.exe", "C:\\a\tb\nc\\\\d\r \\N"):
            self.assertEqual(old.post("/api/detection", {
                "install_id": agents[0][0], "token": agents[0][1], "threat": "EICAR-Test-File",
                "path": path})[0], 200)
        admin(lite, "group", agents[1][0], "lab")
        admin(lite, "command", "scan-now", "--agent", agents[2][0])
        add_user(lite, "root")
        # A detection's digest and rule, and the allow list, go along.
        self.assertEqual(old.post("/api/detection", {
            "install_id": agents[1][0], "token": agents[1][1], "threat": "HEUR:X",
            "path": "C:\\z.exe", "sha256": "ab" * 32, "rule": "keywords: A, B"})[0], 200)
        self.assertEqual(old.sign_in("root").post("/api/v1/allow-list", {
            "sha256": "cd" * 32, "scope": "group", "target": "lab"}).status, 200)
        old.stop()
        before = json.loads(admin(lite, "agents", "--json")[1])
        detections = json.loads(admin(lite, "detections", "--json")[1])

        out = admin(lite, "migrate", "--from", lite, "--to", self.db)[1]
        self.assertIn("agents 3\n", out)
        new = self.start()
        self.assertEqual(json.loads(admin(self.db, "agents", "--json")[1]), before)
        self.assertEqual(json.loads(admin(self.db, "detections", "--json")[1]), detections)
        # The overview's counts per day, made anew from the detections.
        days = "SELECT day, grp, n FROM detection_days ORDER BY day, grp"
        self.assertEqual(db_rows(self.db, days), db_rows(lite, days))
        for sql in ("SELECT id, sha256, rule FROM detections ORDER BY id",
                    "SELECT id, sha256, scope, grp, agent_id, created_by FROM allow_list"):
            self.assertEqual(db_rows(self.db, sql), db_rows(lite, sql))
        self.assertEqual(len(db_rows(self.db, "SELECT id FROM allow_list")), 1)
        status, doc, raw = new.request("GET", "/api/allow-list?install_id=%s&token=%s"
                                       % agents[1])
        self.assertEqual([e["sha256"] for e in doc["entries"]], ["cd" * 32], raw)
        self.assertGreater(doc["version"], 0)
        commands = []
        for a in agents:
            status, doc, raw = new.heartbeat(a, scanned=6)
            self.assertEqual(status, 200, raw)
            commands.append(doc["commands"])
        # The command queued before the move, handed out once.
        self.assertEqual(commands, [[], [], ["scan-now"]])
        self.assertEqual(new.heartbeat(agents[2])[1]["commands"], [])
        self.assertEqual(new.sign_in("root").get("/api/v1/me").status, 200)
        # Ids go on from the copied ones.
        self.assertEqual(new.post("/api/detection", {
            "install_id": agents[1][0], "token": agents[1][1], "threat": "Second",
            "path": "C:\\y.exe"})[0], 200)
        ids = [d["id"] for d in json.loads(admin(self.db, "detections", "--json")[1])]
        self.assertEqual(len(set(ids)), 4)
        self.assertIn(new.register("pc9")[0],
                      [a["id"] for a in json.loads(admin(self.db, "agents", "--json")[1])])
        # Only into an empty database, and only SQLite into PostgreSQL.
        for frm, to, why in ((lite, self.db, "holds a fleet already"),
                             (self.db, lite, "SQLite file (--from)")):
            with self.subTest(to=to):
                code, _, err = admin(lite, "migrate", "--from", frm, "--to", to, check=False)
                self.assertEqual(code, 1)
                self.assertIn(why, err)

    def test_a_backup_opens_as_the_database_it_copies(self):
        srv = self.start()
        agents = [srv.register("pc%d" % i) for i in range(2)]
        for a in agents:
            srv.heartbeat(a)
        before = json.loads(admin(self.db, "agents", "--json")[1])
        out = os.path.join(self.folder, "backup")
        # Taken while the server runs.
        admin(self.db, "backup", out)
        self.assertEqual(os.stat(out).st_mode & 0o077, 0)
        code, _, err = admin(self.db, "backup", out, check=False)
        self.assertEqual((code, "exists" in err), (1, True))
        if TEST_DB:
            restored = new_database(self.folder)
            self.addCleanup(drop_database, restored)
            subprocess.run(["pg_restore", "--no-owner", "--dbname", restored, out], check=True,
                           capture_output=True, timeout=120)
        else:
            restored = out
        self.assertEqual(json.loads(admin(restored, "agents", "--json")[1]), before)


if __name__ == "__main__":
    unittest.main()
