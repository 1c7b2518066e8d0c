"""The console's admin endpoints: group scopes, policies (the checks of the
command line, the check endpoint, revert), the audit trail each change
writes (API and command line) and its CSV export, the feed, enrolment
secrets and updates."""
import csv
import hashlib
import io
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import ServerCase, db_rows  # noqa: E402


def audit(client, **filters):
    query = "&".join("%s=%s" % kv for kv in filters.items())
    r = client.get("/api/v1/audit?" + query)
    assert r.status == 200, r.raw
    return r.doc["items"]


class GroupScope(ServerCase):
    def test_a_caller_limited_to_a_group_sees_and_changes_only_it(self):
        srv = self.start()
        a, b = srv.register("pc-a"), srv.register("pc-b")
        self.admin("group", a[0], "lab")
        self.admin("group", b[0], "office")
        self.admin("policy", "set", "policy_usb", "true", "--agent", b[0])
        self.admin("policy", "set", "policy_usb", "false", "--group", "office")
        self.add_user("lab-admin", groups=["lab"])
        self.add_user("viewer", role="viewer")
        lab = srv.sign_in("lab-admin")
        put = lambda c, scope, target: c.put("/api/v1/policies", {  # noqa: E731
            "scope": scope, "target": target, "key": "policy_usb", "value": True})
        cases = [  # (scope, target, status)
            ("agent", a[0], 200), ("agent", b[0], 404), ("agent", "nobody", 404),
            ("group", "lab", 200), ("group", "office", 404), ("all", "", 403),
        ]
        for scope, target, status in cases:
            with self.subTest(scope=scope, target=target):
                self.assertEqual(put(lab, scope, target).status, status)
        seen = lab.get("/api/v1/policies").doc["items"]
        self.assertEqual(sorted((p["scope"], p["target"]) for p in seen),
                         [("agent", a[0]), ("group", "lab")])
        self.assertEqual([g["name"] for g in lab.get("/api/v1/groups").doc["items"]], ["lab"])
        # Reading is scoped too, for an operator as for an admin.
        self.add_user("lab-op", role="operator", groups=["lab"])
        for client in (lab, srv.sign_in("lab-op")):
            for agent, status in [(a[0], 200), (b[0], 404)]:
                r = client.post("/api/v1/policies/check", {
                    "scope": "agent", "target": agent, "key": "policy_usb", "value": True})
                self.assertEqual(r.status, status)
        # A viewer reads but does not write.
        viewer = srv.sign_in("viewer")
        self.assertEqual(viewer.get("/api/v1/policies").doc["total"], 4)
        self.assertEqual(put(viewer, "group", "lab").status, 403)
        self.assertEqual(viewer.post("/api/v1/feed", {"kind": "domain",
                                                      "value": "bad.example.org"}).status, 403)


class Policies(ServerCase):
    def test_check_says_what_would_change_and_why_a_value_is_refused(self):
        srv = self.start()
        srv.register("pc1")
        self.admin("policy", "set", "policy_scan_hours", "24")
        self.add_user("root")
        root = srv.sign_in("root")
        check = lambda key, value, scope="all", target="": root.post(  # noqa: E731
            "/api/v1/policies/check",
            {"scope": scope, "target": target, "key": key, "value": value}).doc
        r = check("policy_scan_hours", 12)
        self.assertEqual((r["valid"], r["before"], r["after"], r["changes"], r["agents"]),
                         (True, 24, 12, True, 1))
        self.assertFalse(check("policy_scan_hours", 24)["changes"])
        # The refusals are the command line's, word for word.
        for key, value in [("policy_scan_hours", 169), ("policy_scan_hours", "abc"),
                           ("policy_nothing", True), ("policy_rw_sens", "loud")]:
            with self.subTest(key=key, value=value):
                r = check(key, value)
                self.assertFalse(r["valid"])
                _, _, err = self.admin("policy", "set", key, json.dumps(value), check=False)
                self.assertIn(r["why"], err)
                put = root.put("/api/v1/policies", {"scope": "all", "key": key, "value": value})
                self.assertEqual(put.status, 400)
                self.assertIn(r["why"], put.doc["error"])
        self.assertEqual(check("policy_usb", True, "agent", "nobody")["why"], "no agent nobody")
        self.assertEqual([(p["key"], p["value"]) for p in root.get("/api/v1/policies").doc[
            "items"]], [("policy_scan_hours", 24)])

    def test_revert_puts_a_policy_back_and_is_audited(self):
        srv = self.start()
        self.add_user("root")
        root = srv.sign_in("root")
        body = {"scope": "group", "target": "lab", "key": "policy_scan_hours"}
        values = lambda: [p["value"] for p in root.get("/api/v1/policies").doc["items"]]  # noqa
        self.assertEqual(root.put("/api/v1/policies", dict(body, value=6)).status, 200)
        self.assertEqual(root.put("/api/v1/policies", dict(body, value=8)).status, 200)
        second, first = audit(root, action="policy.set")
        self.assertEqual((first["before"], first["after"]["value"]), (None, 6))
        self.assertEqual((second["before"]["value"], second["after"]["value"]), (6, 8))
        self.assertEqual(root.post("/api/v1/audit/%d/revert" % second["id"]).status, 200)
        self.assertEqual(values(), [6])
        rev = audit(root, action="policy.revert")[0]
        self.assertEqual((rev["who"], rev["target"], rev["before"]["value"], rev["after"]["value"]),
                         ("root", "group:lab policy_scan_hours", 8, 6))
        # Reverting the first change unsets it (there was nothing before).
        self.assertEqual(root.post("/api/v1/audit/%d/revert" % first["id"]).status, 200)
        self.assertEqual(values(), [])
        self.assertEqual(root.delete("/api/v1/policies", body).status, 404)
        other = audit(root, action="session.start")[0]
        for path, status in [("/api/v1/audit/%d/revert" % other["id"], 409),
                             ("/api/v1/audit/999999/revert", 404),
                             ("/api/v1/audit/x/revert", 404)]:
            self.assertEqual(root.post(path).status, status, path)


class Audit(ServerCase):
    def test_every_change_writes_its_row(self):
        srv = self.start()
        agent = srv.register("pc1")
        self.add_user("root")
        root = srv.sign_in("root")
        api = [  # (method, path, body, action, target)
            ("POST", "/api/v1/users", {"name": "bob", "password": "correct horse battery",
                                       "role": "viewer"}, "user.add", "user:bob"),
            ("PATCH", "/api/v1/users/bob", {"role": "operator"}, "user.change", "user:bob"),
            ("DELETE", "/api/v1/users/bob", None, "user.remove", "user:bob"),
            ("POST", "/api/v1/tokens", {"name": "ci", "role": "viewer"}, "token.add", "token:ci"),
            ("PUT", "/api/v1/settings", {"require_totp": False}, "settings.set", "require_totp"),
            ("PUT", "/api/v1/policies", {"scope": "all", "key": "policy_usb", "value": True},
             "policy.set", "all policy_usb"),
            ("DELETE", "/api/v1/policies", {"scope": "all", "key": "policy_usb"},
             "policy.unset", "all policy_usb"),
            ("POST", "/api/v1/feed", {"kind": "domain", "value": "Bad.Example.org"},
             "feed.add", "domain:bad.example.org"),
            ("DELETE", "/api/v1/feed", {"kind": "domain", "value": "bad.example.org"},
             "feed.remove", "domain:bad.example.org"),
            ("POST", "/api/v1/enrolment-secrets", {"group": "lab"}, "enrol_secret.add", None),
            ("DELETE", "/api/v1/session", None, "session.end", "user:root"),
        ]
        for method, path, body, action, target in api:
            with self.subTest(path=path, action=action):
                r = root.request(method, path, body)
                self.assertEqual(r.status, 200, r.raw)
                row = audit(srv.sign_in("root"), action=action)[0]
                self.assertEqual((row["who"], row["address"]), ("root", "127.0.0.1"))
                if target:
                    self.assertEqual(row["target"], target)
        cli = [  # (admin arguments, action, target)
            (["policy", "set", "policy_usb", "true", "--group", "lab"], "policy.set",
             "group:lab policy_usb"),
            (["policy", "unset", "policy_usb", "--group", "lab"], "policy.unset",
             "group:lab policy_usb"),
            (["feed", "add-ip", "203.0.113.9"], "feed.add", "ip:203.0.113.9"),
            (["group", agent[0], "lab"], "agent.group", "agent:" + agent[0]),
            (["command", "scan-now", "--all"], "command.queue", "all"),
            (["enrol-secret", "create", "--group", "lab"], "enrol_secret.add", None),
            (["token", "add", "cli-token", "--role", "viewer"], "token.add", "token:cli-token"),
            (["agents", "remove", agent[0]], "agent.remove", "agent:" + agent[0]),
        ]
        root = srv.sign_in("root")
        for args, action, target in cli:
            with self.subTest(args=args):
                self.admin(*args)
                row = audit(root, action=action)[0]
                self.assertTrue(row["who"].startswith("cli:"), row)
                self.assertEqual(row["address"], "local")
                if target:
                    self.assertEqual(row["target"], target)
        row = audit(root, action="policy.set", who=row["who"])[0]
        self.assertEqual(row["after"], {"scope": "group", "target": "lab", "key": "policy_usb",
                                        "value": True})
        # Refused sign-ins are recorded too; no row ever holds a password.
        srv.try_sign_in("root", "not the password")
        self.assertEqual(audit(root, action="session.refused")[0]["who"], "root")
        self.assertNotIn(b"correct horse battery",
                         root.get("/api/v1/audit?per_page=200&format=csv").raw)

    def test_filters_paging_and_csv_export_that_cannot_run_formulas(self):
        srv = self.start()
        self.add_user("root")
        root = srv.sign_in("root")
        hostile = ["=1+2", "+SUM(A1)", "-3", "@x", "\tTab", "quote \" and, comma\nline", "plain"]
        for i, text in enumerate(hostile):
            db_rows(srv.db, "INSERT INTO audit(time, who, address, action, target, before, after)"
                    " VALUES(?, ?, 'agent', 'test.row', ?, ?, '')", (1000 + i, text, text, text))
        r = root.get("/api/v1/audit?action=test.row&format=csv")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.headers["Content-Type"].startswith("text/csv"))
        self.assertIn("attachment", r.headers["Content-Disposition"])
        rows = list(csv.reader(io.StringIO(r.raw.decode(), newline="")))
        self.assertEqual(rows[0], ["id", "time", "who", "address", "action", "target", "before",
                                   "after"])
        shown = {row[2] for row in rows[1:]}
        self.assertEqual(shown, {"'=1+2", "'+SUM(A1)", "'-3", "'@x", "'\tTab",
                                 "quote \" and, comma\nline", "plain"})
        for row in rows[1:]:
            self.assertEqual(row[2], row[5])
        page = lambda q: root.get("/api/v1/audit?action=test.row&" + q).doc  # noqa: E731
        self.assertEqual([i["time"] for i in page("per_page=3&page=2")["items"]], [1003, 1002,
                                                                                   1001])
        self.assertEqual(page("per_page=3")["total"], 7)
        self.assertEqual([i["who"] for i in page("from=1005&to=1006")["items"]],
                         [hostile[6], hostile[5]])
        self.assertEqual(page("who=-3")["total"], 1)
        for bad in ("format=xml", "from=x", "per_page=0", "to=-1"):
            self.assertEqual(root.get("/api/v1/audit?" + bad).status, 400, bad)


class FleetData(ServerCase):
    def test_feed_secrets_and_updates_over_the_api(self):
        srv = self.start(enrol_open=False)
        self.add_user("root")
        self.add_user("op", role="operator")
        root, op = srv.sign_in("root"), srv.sign_in("op")
        # Feed: the command line's checks.
        for value, status in [("bad.example.org", 200), ("co.uk", 400), ("localhost", 400)]:
            self.assertEqual(op.post("/api/v1/feed", {"kind": "domain", "value": value}).status,
                             status, value)
        self.assertEqual(op.post("/api/v1/feed", {"kind": "ip", "value": "127.0.0.1"}).status,
                         400)
        self.assertEqual(root.get("/api/v1/feed").doc, {"domains": ["bad.example.org"],
                                                        "ips": []})
        # An enrolment secret admits an agent into its group, shown once.
        r = root.post("/api/v1/enrolment-secrets", {"group": "lab", "uses": 1})
        self.assertEqual(r.status, 200, r.raw)
        secret = r.doc["secret"]
        self.assertNotIn(secret, root.get("/api/v1/enrolment-secrets").raw.decode())
        status, doc, _ = srv.post("/api/register", {"hostname": "pc", "version": "1.4.4",
                                                    "enrol_secret": secret})
        self.assertEqual(status, 200)
        self.assertEqual([g["group"] for g in self.admin_json("agents", "--json")], ["lab"])
        self.assertEqual(root.delete("/api/v1/enrolment-secrets/%d" % r.doc["item"]["id"]
                                     ).status, 200)
        self.assertEqual(root.post("/api/v1/enrolment-secrets", {"group": "lab",
                                                                 "uses": 0}).status, 400)
        # Updates: an upload publishes as the command line does.
        r = root.request("POST", "/api/v1/updates/signatures", b"SIGS v2 data",
                         headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(r.status, 200, r.raw)
        manifest = root.get("/api/v1/updates").doc["manifest"]
        self.assertEqual(manifest["sigs_version"], 2)
        status, _, raw = srv.request("GET", "/" + manifest["sigs_url"])
        self.assertEqual((status, raw), (200, b"SIGS v2 data"))
        cases = [("/api/v1/updates/program?version=1.5.0", 200),
                 ("/api/v1/updates/program?version=1.4.0", 409),
                 ("/api/v1/updates/program?version=x", 409),
                 ("/api/v1/updates/program", 400), ("/api/v1/updates/other", 404)]
        for path, status in cases:
            self.assertEqual(root.request("POST", path, b"MZ...").status, status, path)
        self.assertEqual(op.request("POST", "/api/v1/updates/signatures", b"x").status, 403)
        # A program is larger than other bodies: an upload with credentials
        # may be, anything else stays within 1 MiB.
        program = b"MZ" + os.urandom(3 * 1024 * 1024)
        r = root.request("POST", "/api/v1/updates/program?version=1.6.0", program)
        self.assertEqual(r.status, 200, r.raw)
        status, _, raw = srv.request("GET", "/" + root.get("/api/v1/updates").doc["manifest"][
            "exe_url"])
        self.assertEqual((status, hashlib.sha256(raw).digest()),
                         (200, hashlib.sha256(program).digest()))
        for path, headers in (("/api/v1/updates/program?version=1.7.0", {}),
                              ("/api/v1/feed", {"Cookie": root.cookie})):
            status, _, _ = srv.request("POST", path, program, headers=headers)
            self.assertEqual(status, 413, path)
        self.assertEqual(op.request("POST", "/api/v1/updates/program?version=1.7.0",
                                    program).status, 403)

    def test_uploads_are_signed_with_the_update_key(self):
        key = os.path.join(self.folder, "update.pem")
        pub = self.admin("keygen", key)[1].strip()
        srv = self.start(extra=["--update-key", key])
        self.add_user("root")
        root = srv.sign_in("root")
        r = root.request("POST", "/api/v1/updates/signatures", b"SIGS")
        self.assertEqual(r.status, 200, r.raw)
        self.assertTrue(r.doc["published"]["signed"])
        manifest = root.get("/api/v1/updates").doc["manifest"]
        self.assertEqual(len(manifest["signature"]), 128)
        self.assertEqual(len(pub), 128)
        # Without the key, a signed manifest is not replaced by an unsigned one.
        srv = self.restart(srv, extra=[])
        root = srv.sign_in("root")
        r = root.request("POST", "/api/v1/updates/signatures", b"SIGS 2")
        self.assertEqual(r.status, 409)
        self.assertIn("--update-key", r.doc["error"])


if __name__ == "__main__":
    unittest.main()
