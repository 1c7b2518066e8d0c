"""Closed enrolment: secrets made by the admin command admit agents into
their group; every bad secret gets the same refusal; registrations are
limited per source address; --enrol-open admits anyone."""
import http.client
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import ServerCase  # noqa: E402


class Enrolment(ServerCase):
    def closed(self, *extra):
        return self.start(enrol_open=False, extra=extra)

    def secret(self, *args):
        out = self.admin("enrol-secret", "create", *args)[1]
        return out.strip()

    def enrol(self, srv, secret, hostname="pc1", conn=None):
        body = {"hostname": hostname, "version": "1.4.4"}
        if secret is not None:
            body["enrol_secret"] = secret
        return srv.post("/api/register", body, conn=conn)

    def groups(self):
        return {a["hostname"]: a["group"] for a in self.admin_json("agents", "--json")}

    def test_closed_by_default_and_secrets_admit_into_their_group(self):
        srv = self.closed()
        self.assertIn("enrolment needs a secret", srv.errors())
        status, doc, _ = self.enrol(srv, None)
        self.assertEqual((status, doc), (403, {"ok": False, "error": "enrolment secret required"}))
        lab = self.secret("--group", "lab", "--uses", "2")
        office = self.secret("--group", "office", "--expires", "30d")
        self.assertRegex(lab, r"^[0-9a-f]{48}$")
        self.assertNotEqual(lab, office)
        # Both are valid at once (rotation); each places its agents in its group.
        for host, secret in (("a", lab), ("b", office), ("c", lab)):
            status, doc, raw = self.enrol(srv, secret, host)
            self.assertEqual(status, 200, raw)
            # The credentials it got work.
            self.assertEqual(srv.heartbeat((doc["install_id"], doc["token"]), hostname=host)[0],
                             200)
        self.assertEqual(self.groups(), {"a": "lab", "b": "office", "c": "lab"})
        rows = self.admin_json("enrol-secret", "list", "--json")
        self.assertEqual([(r["id"], r["group"], r["uses_left"], r["state"]) for r in rows],
                         [(1, "lab", 0, "used up"), (2, "office", None, "valid")])
        self.assertIsNone(rows[0]["expires"])
        self.assertIsNotNone(rows[1]["expires"])
        self.assertTrue(all(r["last_used"] for r in rows))
        text = self.admin("enrol-secret", "list")[1]
        self.assertIn("used up", text)
        stored = b""
        for path in (srv.db, srv.db + "-wal"):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    stored += f.read()
        for listing in (text, str(rows), stored.decode("latin-1")):
            self.assertNotIn(lab, listing)
            self.assertNotIn(office, listing)
        # Revoked: refused from then on.
        self.assertEqual(self.admin("enrol-secret", "revoke", "2")[0], 0)
        self.assertEqual(self.enrol(srv, office, "d")[0], 403)
        self.assertEqual([r["id"] for r in self.admin_json("enrol-secret", "list", "--json")], [1])

    def test_every_bad_secret_gets_the_same_answer(self):
        srv = self.closed("--enrol-rate", "0")
        good = self.secret("--group", "g")
        expiring = self.secret("--group", "g", "--expires", "2s")
        once = self.secret("--group", "g", "--uses", "1")
        revoked = self.secret("--group", "g")
        created = time.time()
        # Positive controls: each works before it goes bad.
        for secret in (expiring, once, revoked):
            self.assertEqual(self.enrol(srv, secret)[0], 200)
        self.admin("enrol-secret", "revoke", "4")
        time.sleep(max(0.0, created + 3.0 - time.time()))
        registered = len(self.groups())
        cases = [
            ("wrong", "0" * 48),
            ("good with a byte changed", good[:-1] + ("0" if good[-1] != "0" else "1")),
            ("expired", expiring),
            ("used up", once),
            ("revoked", revoked),
            ("overlong", good * 10),
            ("control characters", good + "\n"),
        ]
        answers = set()
        for what, secret in cases:
            status, doc, raw = self.enrol(srv, secret)
            self.assertEqual(status, 403, what)
            answers.add(raw)
        self.assertEqual(answers, {b'{"ok":false,"error":"enrolment secret not valid"}'})
        self.assertEqual(len(self.groups()), registered)
        self.assertEqual(self.enrol(srv, good)[0], 200)

    def test_registrations_are_limited_per_source_address(self):
        srv = self.closed()
        good = self.secret("--group", "g")
        # Refused attempts count: ten, then even a good secret waits.
        for i in range(10):
            self.assertEqual(self.enrol(srv, "wrong")[0], 403, i)
        status, doc, _ = self.enrol(srv, good)
        self.assertEqual(status, 429)
        self.assertIn("too many registrations", doc["error"])
        # Another address has its own allowance.
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30,
                                          source_address=("127.0.0.2", 0))
        try:
            self.assertEqual(self.enrol(srv, good, conn=conn)[0], 200)
        finally:
            conn.close()

    def test_enrol_open_admits_anyone(self):
        srv = self.start()
        self.assertIn("enrolment is OPEN", srv.errors())
        group = self.secret("--group", "lab")
        for i in range(15):
            self.assertEqual(self.enrol(srv, None, "free%d" % i)[0], 200, i)
        self.assertEqual(self.enrol(srv, "wrong", "stranger")[0], 200)
        self.assertEqual(self.enrol(srv, group, "member")[0], 200)
        groups = self.groups()
        self.assertEqual((groups["free0"], groups["stranger"], groups["member"]),
                         ("default", "default", "lab"))

    def test_admin_refuses_bad_arguments(self):
        self.admin("init")
        cases = [
            ("no group", ["create"]),
            ("empty group", ["create", "--group", ""]),
            ("bad expiry unit", ["create", "--group", "g", "--expires", "30y"]),
            ("expiry past ten years", ["create", "--group", "g", "--expires", "3651d"]),
            ("zero expiry", ["create", "--group", "g", "--expires", "0d"]),
            ("zero uses", ["create", "--group", "g", "--uses", "0"]),
            ("uses not a number", ["create", "--group", "g", "--uses", "5x"]),
            ("revoke unknown", ["revoke", "7"]),
            ("revoke not a number", ["revoke", "x"]),
            ("no sub-command", []),
        ]
        for what, args in cases:
            code, out, err = self.admin("enrol-secret", *args, check=False)
            self.assertEqual(code, 1, what)
            self.assertEqual(out, "", what)
        self.assertEqual(self.admin_json("enrol-secret", "list", "--json"), [])


if __name__ == "__main__":
    unittest.main()
