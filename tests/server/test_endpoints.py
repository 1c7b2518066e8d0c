"""The agent endpoints and the admin commands that feed them: answers,
refusals that change nothing, policy precedence, commands delivered once."""
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import ServerCase, heartbeat_body  # noqa: E402


class Endpoints(ServerCase):
    def test_exchange_records_what_the_agent_sent(self):
        srv = self.start()
        agent = srv.register("host \"one\" & co")
        other = srv.register("pc2")
        self.assertNotEqual(agent, other)
        self.assertGreaterEqual(len(agent[0]), 32)
        self.assertGreaterEqual(len(agent[1]), 32)
        status, doc, _ = srv.heartbeat(agent, scanned=42, hostname="host \"one\" & co")
        self.assertEqual((status, doc), (200, {"ok": True, "commands": [],
                                               "allow_list_version": 0}))
        path = "C:\\Users\\a \"b\"\\Downloads\\x&y.exe"
        status, doc, _ = srv.post("/api/detection", {"install_id": agent[0], "token": agent[1],
                                                     "threat": "EICAR-Test", "path": path})
        self.assertEqual((status, doc), (200, {"ok": True}))
        bug = {"install_id": agent[0], "token": agent[1], "platform": "windows",
               "version": "1.4.4", "mode": "tray", "description": "line 1\nline \"2\"",
               "diagnostics": "x" * 5000}
        status, doc, _ = srv.post("/api/bug-report", bug)
        self.assertEqual(status, 200)
        self.assertEqual(doc["ok"], True)
        first = doc["id"]
        self.assertEqual(srv.post("/api/bug-report", bug)[1]["id"], first + 1)

        self.admin("feed", "add-domain", "Bad.Example")
        self.admin("feed", "add-ip", "203.0.113.7")
        self.admin("feed", "add-ip", "2001:db8::1")
        self.admin("feed", "add-ip", "203.0.113.7")  # already there: fine
        self.assertEqual(self.admin("feed", "add-ip", "300.1.1.1", check=False)[0], 1)
        self.assertEqual(self.admin("feed", "add-domain", "a..b", check=False)[0], 1)
        q = "/api/threat-feed?install_id=%s&token=%s" % agent
        status, doc, _ = srv.request("GET", q)
        self.assertEqual(status, 200)
        self.assertEqual(doc, {"ok": True, "domains": ["bad.example"],
                               "ips": ["2001:db8::1", "203.0.113.7"]})
        self.admin("feed", "remove-ip", "2001:db8::1")
        self.assertEqual(self.admin("feed", "remove-ip", "2001:db8::1", check=False)[0], 1)
        self.assertEqual(self.admin_json("feed", "show", "--json"),
                         {"domains": ["bad.example"], "ips": ["203.0.113.7"]})

        agents = {a["id"]: a for a in self.admin_json("agents", "--json")}
        a = agents[agent[0]]
        self.assertEqual((a["hostname"], a["scanned"], a["state"], a["group"]),
                         ("host \"one\" & co", 42, "online", "default"))
        self.assertEqual(a["last_quick"], "2026-12-01 10:00")
        self.assertEqual(agents[other[0]]["heartbeats"], 0)
        det = self.admin_json("detections", "--json")
        self.assertEqual([(d["agent"], d["threat"], d["path"]) for d in det],
                         [(agent[0], "EICAR-Test", path)])
        reports = self.admin_json("bug-reports", "--json")
        self.assertEqual(reports[0]["description"], "line 1\nline \"2\"")
        self.assertEqual(len(reports[0]["diagnostics"]), 5000)
        # The text views print without failing.
        for cmd in (["agents"], ["detections"], ["bug-reports"], ["policy", "list"],
                    ["feed", "show"]):
            self.assertEqual(self.admin(*cmd)[0], 0)

    def test_bad_input_gets_a_clear_refusal_and_changes_nothing(self):
        srv = self.start()
        agent = srv.register()
        good = heartbeat_body(agent)
        wrong = dict(good, token="0" * 64)
        no_token = {k: v for k, v in good.items() if k != "token"}
        no_count = {k: v for k, v in good.items() if k != "scanned"}
        det = {"install_id": agent[0], "token": agent[1], "threat": "T", "path": "p"}
        bug = {"install_id": agent[0], "token": agent[1], "platform": "windows",
               "version": "1.4.4", "mode": "tray", "description": "d", "diagnostics": "g"}
        big = b'{"hostname":"' + b"a" * (1024 * 1024 + 10) + b'","version":"1"}'
        cases = [
            # (what, method, path, body, status)
            ("malformed JSON", "POST", "/api/heartbeat", '{"install_id":', 400),
            ("not an object", "POST", "/api/register", '["hostname"]', 400),
            ("trailing bytes", "POST", "/api/register", '{"hostname":"a","version":"1"}x', 400),
            ("empty body", "POST", "/api/heartbeat", "", 400),
            ("register without hostname", "POST", "/api/register", {"version": "1"}, 400),
            ("hostname not a string", "POST", "/api/register", {"hostname": 5, "version": "1"},
             400),
            ("heartbeat without token", "POST", "/api/heartbeat", no_token, 400),
            ("heartbeat without a counter", "POST", "/api/heartbeat", no_count, 400),
            ("counter as text", "POST", "/api/heartbeat", dict(good, scanned="5"), 400),
            ("heartbeat, wrong token", "POST", "/api/heartbeat", wrong, 403),
            ("heartbeat, unknown agent", "POST", "/api/heartbeat", dict(good, install_id="x"),
             403),
            ("token in a nested object", "POST", "/api/heartbeat",
             dict(no_token, x={"token": agent[1]}), 400),
            ("detection, wrong token", "POST", "/api/detection", dict(det, token="bad"), 403),
            ("detection without path", "POST", "/api/detection",
             {k: v for k, v in det.items() if k != "path"}, 400),
            ("bug report, wrong token", "POST", "/api/bug-report", dict(bug, token=""), 403),
            ("bug report without diagnostics", "POST", "/api/bug-report",
             {k: v for k, v in bug.items() if k != "diagnostics"}, 400),
            ("feed, wrong token", "GET", "/api/threat-feed?install_id=%s&token=x" % agent[0],
             None, 403),
            ("feed without token", "GET", "/api/threat-feed?install_id=%s" % agent[0], None,
             400),
            ("oversized body", "POST", "/api/register", big, 413),
            ("wrong method, GET", "GET", "/api/heartbeat", None, 405),
            ("wrong method, PUT", "PUT", "/api/register", "{}", 405),
            ("wrong method, POST feed", "POST", "/api/threat-feed", "{}", 405),
            ("unknown path", "GET", "/api/nothing", None, 404),
            ("unknown file", "GET", "/updates/none.db", None, 404),
            ("no manifest yet", "GET", "/updates/manifest.json", None, 404),
            ("path outside updates", "GET", "/updates/../fleet.db", None, 404),
        ]
        for what, method, path, body, want in cases:
            with self.subTest(what):
                status, doc, raw = srv.request(method, path, body)
                self.assertEqual(status, want, raw[:200])
                self.assertIsInstance(doc, dict, raw[:200])
                self.assertIs(doc.get("ok"), False)
                self.assertIsInstance(doc.get("error"), str)
                self.assertTrue(doc["error"])
        agents = self.admin_json("agents", "--json")
        self.assertEqual(len(agents), 1)
        self.assertEqual((agents[0]["heartbeats"], agents[0]["scanned"]), (0, 0))
        self.assertEqual(self.admin_json("detections", "--json"), [])
        self.assertEqual(self.admin_json("bug-reports", "--json"), [])
        # The good requests still work afterwards.
        self.assertEqual(srv.heartbeat(agent)[0], 200)
        self.assertEqual(srv.post("/api/detection", det)[0], 200)

    def test_heartbeat_fields_follow_the_protocol_value_rules(self):
        # The heartbeat has a reader of its own (it is the hot path): it keeps
        # the rules every other endpoint reads JSON by.
        srv = self.start()
        agent = srv.register()
        good = heartbeat_body(agent)
        head = json.dumps(good)[:-1]
        deep = lambda n: head + ',"x":' + "[" * n + "]" * n + "}"  # noqa: E731
        cases = [
            # (what, body, status, hostname and scanned recorded after it)
            ("the last of repeated keys", head + ',"hostname":"later","scanned":4}', 200,
             "later", 4),
            ("a fraction read as its whole part", json.dumps(dict(good, scanned=7.9)), 200,
             "pc1", 7),
            ("a string ends at a NUL", json.dumps(dict(good, hostname="ab\u0000cd")), 200,
             "ab", 0),
            ("a byte order mark first", "\ufeff" + json.dumps(good), 200, "pc1", 0),
            ("63 levels inside", deep(63), 200, "pc1", 0),
            ("64 levels inside", deep(64), 400, None, None),
            ("a counter past a long", json.dumps(dict(good, scanned=2 ** 63)), 400, None, None),
            ("a raw control character in a string", head + ',"h":"a\x01b"}', 400, None, None),
            ("a lone surrogate", head + ',"h":"\\ud800"}', 400, None, None),
            ("a second object after the first", json.dumps(good) + "{}", 400, None, None),
            ("invalid UTF-8", head.encode() + b',"h":"\xff"}', 400, None, None),
        ]
        for what, body, status, hostname, scanned in cases:
            with self.subTest(what):
                got, doc, raw = srv.request("POST", "/api/heartbeat", body)
                self.assertEqual(got, status, raw[:200])
                if status == 200:
                    row = self.admin_json("agents", "--json")[0]
                    self.assertEqual((row["hostname"], row["scanned"]), (hostname, scanned))
                    self.assertEqual(srv.heartbeat(agent)[0], 200)  # back to the plain one
                else:
                    self.assertIs(doc["ok"], False)

    def test_admin_refuses_bad_commands(self):
        srv = self.start()
        agent = srv.register()
        cases = [
            ("policy", "set", "policy_scan_hours", "169"),
            ("policy", "set", "policy_scan_hours", "abc"),
            ("policy", "set", "policy_rw_sens", '"loud"'),
            ("policy", "set", "policy_nothing", "true"),
            ("policy", "set", "policy_realtime", "true", "--agent", "nobody"),
            ("policy", "set", "policy_realtime", "true", "--agent", agent[0], "--group", "g"),
            ("policy", "unset", "policy_realtime"),
            ("command", "format-disk", "--all"),
            ("command", "scan-now"),
            ("command", "scan-now", "--agent", "nobody"),
            ("command", "scan-now", "--group", "nobody"),
            ("group", "nobody", "lab"),
            ("group", agent[0], ""),
            ("publish", "program", os.path.join(self.folder, "missing.exe"), "--version", "2.0"),
            ("publish", "program", __file__, "--version", "2.x"),
            ("file", "../x", __file__),
            ("nonsense",),
        ]
        for args in cases:
            with self.subTest(args):
                code, out, err = self.admin(*args, check=False)
                self.assertIn(code, (1, 2), out)
                self.assertTrue(err.strip())
        self.assertEqual(self.admin_json("policy", "list", "--json"), [])
        self.assertEqual(srv.heartbeat(agent)[1], {"ok": True, "commands": [],
                                                   "allow_list_version": 0})

    def test_policies_per_agent_beat_group_beat_all(self):
        srv = self.start()
        a, b, c = srv.register("a"), srv.register("b"), srv.register("c")
        self.admin("group", a[0], "lab")
        self.admin("group", b[0], "lab")
        self.admin("policy", "set", "policy_scan_hours", "24")
        self.admin("policy", "set", "policy_realtime", "true")
        self.admin("policy", "set", "policy_scan_hours", "6", "--group", "lab")
        self.admin("policy", "set", "policy_rw_sens", '"aggressive"', "--group", "lab")
        self.admin("policy", "set", "policy_scan_hours", "1", "--agent", a[0])
        self.admin("policy", "set", "policy_scan_days", '"1,3,5"', "--agent", c[0])
        self.admin("policy", "set", "policy_realtime", "false")  # replaces the earlier value

        def policies(agent):
            doc = srv.heartbeat(agent)[1]
            self.assertIs(doc.pop("ok"), True)
            self.assertEqual(doc.pop("commands"), [])
            self.assertEqual(doc.pop("allow_list_version"), 0)
            return doc
        self.assertEqual(policies(a), {"policy_scan_hours": 1, "policy_realtime": False,
                                       "policy_rw_sens": "aggressive"})
        self.assertEqual(policies(b), {"policy_scan_hours": 6, "policy_realtime": False,
                                       "policy_rw_sens": "aggressive"})
        self.assertEqual(policies(c), {"policy_scan_hours": 24, "policy_realtime": False,
                                       "policy_scan_days": "1,3,5"})
        self.admin("policy", "unset", "policy_scan_hours", "--agent", a[0])
        self.assertEqual(policies(a)["policy_scan_hours"], 6)
        self.admin("policy", "unset", "policy_scan_hours", "--group", "lab")
        self.assertEqual(policies(a)["policy_scan_hours"], 24)
        listed = self.admin_json("policy", "list", "--json")
        self.assertIn({"scope": "group", "target": "lab", "key": "policy_rw_sens",
                       "value": "aggressive"}, listed)

    def test_commands_are_delivered_once(self):
        srv = self.start()
        a, b, c = srv.register("a"), srv.register("b"), srv.register("c")
        self.admin("group", b[0], "lab")
        self.admin("command", "scan-now", "--agent", a[0])
        self.admin("command", "scan-now", "--agent", a[0])  # pending already: not twice
        self.admin("command", "update-now", "--group", "lab")
        self.assertIn("3 agents", self.admin("command", "reboot-now", "--all")[1])
        self.assertEqual(srv.heartbeat(a)[1]["commands"], ["scan-now", "reboot-now"])
        self.assertEqual(srv.heartbeat(a)[1]["commands"], [])
        # Many heartbeats of one agent at once: each command reaches exactly one.
        results = []
        lock = threading.Lock()

        def beat():
            doc = srv.heartbeat(b)[1]
            with lock:
                results.append(doc["commands"])
        threads = [threading.Thread(target=beat) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        delivered = sorted(cmd for r in results for cmd in r)
        self.assertEqual(delivered, ["reboot-now", "update-now"])
        self.assertEqual(srv.heartbeat(c)[1]["commands"], ["reboot-now"])
        # A command queued after delivery is delivered again.
        self.admin("command", "scan-now", "--agent", a[0])
        self.assertEqual(srv.heartbeat(a)[1]["commands"], ["scan-now"])
        # A refused heartbeat delivers nothing.
        self.admin("command", "uninstall", "--agent", c[0])
        self.assertEqual(srv.heartbeat((c[0], "wrong"))[0], 403)
        self.assertEqual(srv.heartbeat(c)[1]["commands"], ["uninstall"])


if __name__ == "__main__":
    unittest.main()
