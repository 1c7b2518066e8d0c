"""The console's fleet endpoints over HTTP with API tokens: lists paged,
sorted and filtered by the server, group scopes, roles, detection handling,
bulk actions, commands, the agent page, the overview, hostile agent text,
the audit rows, and webhooks (signature, batching, retries)."""
import hashlib
import hmac
import http.server
import json
import os
import shutil
import ssl
import tempfile
import threading
import time
import unittest

from server_harness import ServerCase, db_rows, heartbeat_body, make_cert

HOSTILE = ["<script>alert(1)</script>", "a\"b\\c", "\x1b[31mred\x1b[0m", "line\u2028sep",
           "naïve ☃ 💥", "'; DROP TABLE agents; --"]


class FleetCase(ServerCase):
    def setUp(self):
        super().setUp()
        self.server = self.start(extra=["--webhook-interval", "2"])
        self.tokens = {}

    def token(self, role, groups=None, name=None):
        name = name or "%s-%s" % (role, "-".join(groups or ["all"]))
        if name not in self.tokens:
            args = ["token", "add", name, "--role", role]
            if groups:
                args += ["--groups", ",".join(groups)]
            self.tokens[name] = self.admin(*args)[1].strip()
        return self.tokens[name]

    def api(self, method, path, who, body=None):
        status, doc, raw = self.server.request(
            method, path, body, headers={"Authorization": "Bearer " + who})
        return status, doc

    def ok(self, method, path, who, body=None):
        status, doc = self.api(method, path, who, body)
        self.assertEqual(status, 200, (method, path, doc))
        return doc

    def agent(self, hostname, group=None, version="1.4.4", sigs=5, quick=None, stopping=None,
              extra=None):
        agent = self.server.register(hostname)
        if group:
            self.admin("group", agent[0], group)
        self.beat(agent, hostname, version, sigs, quick, stopping, extra)
        return agent

    def beat(self, agent, hostname, version="1.4.4", sigs=5, quick=None, stopping=None,
             extra=None, status=200):
        body = heartbeat_body(agent, 0, hostname)
        body.update({"version": version, "sigs_version": sigs,
                     "last_quick": quick if quick is not None else
                     time.strftime("%Y-%m-%d %H:%M", time.gmtime())})
        if stopping:
            body["stopping"] = stopping
        body.update(extra or {})
        got, doc, raw = self.server.post("/api/heartbeat", body)
        self.assertEqual(got, status, raw)
        return doc

    def detect(self, agent, threat="EICAR-Test-File", path="C:\\x.exe"):
        status, doc, raw = self.server.post("/api/detection", {
            "install_id": agent[0], "token": agent[1], "threat": threat, "path": path})
        self.assertEqual(status, 200, raw)

    def audit(self, action):
        return db_rows(self.db, "SELECT who, target, before, after FROM audit WHERE action = ?"
                       " ORDER BY id", (action,))


class ListTest(FleetCase):
    def test_agents_paged_sorted_and_filtered_by_the_server(self):
        hosts = {"alpha": "a", "bravo": "a", "charlie": "a", "delta": "b", "echo": "b",
                 "fox%trot": "a"}
        ids = {h: self.agent(h, g)[0] for h, g in hosts.items()}
        viewer = self.token("viewer")
        cases = [
            ("group=a&sort=hostname", ["alpha", "bravo", "charlie", "fox%trot"], 4),
            ("group=a&sort=-hostname&per_page=2&page=2", ["bravo", "alpha"], 4),
            ("sort=hostname&per_page=4&page=2", ["echo", "fox%trot"], 6),
            ("sort=hostname&page=3&per_page=5", [], 6),
            ("q=%25", ["fox%trot"], 1),          # % is a character, not a wildcard
            ("q=ha&sort=hostname", ["alpha", "charlie"], 2),
            ("q=" + ids["delta"][5:20], ["delta"], 1),
            ("group=b&state=protected&sort=hostname", ["delta", "echo"], 2),
            ("group=nope", [], 0),
        ]
        for query, want, total in cases:
            with self.subTest(query=query):
                doc = self.ok("GET", "/api/v1/agents?" + query, viewer)
                self.assertEqual([a["hostname"] for a in doc["items"]], want)
                self.assertEqual(doc["total"], total)
        for query in ["sort=token_hash", "per_page=0", "per_page=201", "page=0", "page=x",
                      "state=sleeping", "q=" + "x" * 300]:
            with self.subTest(refused=query):
                self.assertEqual(self.api("GET", "/api/v1/agents?" + query, viewer)[0], 400)

    def test_detections_filtered_by_time_threat_state_and_group(self):
        a = self.agent("pc-a", "a")
        b = self.agent("pc-b", "b")
        for threat in ["T1", "T2", "T1"]:
            self.detect(a, threat)
        self.detect(b, "T1")
        viewer = self.token("viewer")
        items = self.ok("GET", "/api/v1/detections", viewer)["items"]
        self.assertEqual(len(items), 4)
        ids = [d["id"] for d in items]
        self.assertEqual(ids, sorted(ids, reverse=True), "newest first")
        now = int(time.time())
        cases = [("threat=T1", 3), ("group=b", 1), ("group=a&threat=T2", 1), ("state=new", 4),
                 ("state=resolved", 0), ("from=%d" % (now + 60), 0),
                 ("from=%d&to=%d" % (now - 60, now + 60), 4), ("to=%d" % (now - 60), 0),
                 ("agent=" + a[0], 3)]
        for query, total in cases:
            with self.subTest(query=query):
                doc = self.ok("GET", "/api/v1/detections?" + query, viewer)
                self.assertEqual(doc["total"], total)
                self.assertEqual(len(doc["items"]), total)
        for query in ["state=gone", "from=yesterday", "sort=path"]:
            with self.subTest(refused=query):
                self.assertEqual(self.api("GET", "/api/v1/detections?" + query, viewer)[0], 400)


class ScopeTest(FleetCase):
    def test_a_caller_limited_to_a_group_sees_and_touches_only_it(self):
        a1 = self.agent("a-one", "a")
        a2 = self.agent("a-two", "a")
        b1 = self.agent("b-one", "b")
        self.detect(a1)
        self.detect(b1)
        self.detect(b1)
        admin = self.token("admin")
        self.ok("POST", "/api/v1/commands", admin,
                {"name": "scan-now", "scope": "agent", "target": b1[0]})
        op = self.token("operator", ["a"])
        agents = self.ok("GET", "/api/v1/agents", op)
        self.assertEqual(sorted(x["hostname"] for x in agents["items"]), ["a-one", "a-two"])
        self.assertEqual(agents["total"], 2)
        self.assertEqual(self.ok("GET", "/api/v1/agents?group=b", op)["total"], 0)
        dets = self.ok("GET", "/api/v1/detections", op)
        self.assertEqual((dets["total"], {d["agent"] for d in dets["items"]}), (1, {a1[0]}))
        self.assertEqual(self.ok("GET", "/api/v1/commands", op)["total"], 0)
        self.assertEqual(self.ok("GET", "/api/v1/overview", op)["total"], 2)
        self.assertEqual(self.api("GET", "/api/v1/agents/" + b1[0], op)[0], 404)
        self.assertEqual(self.api("GET", "/api/v1/agents/" + a2[0], op)[0], 200)
        b_cmd = self.ok("GET", "/api/v1/commands", admin)["items"][0]["id"]
        refusals = [
            ("POST", "/api/v1/commands", {"name": "scan-now", "scope": "agent",
                                          "target": b1[0]}, 404),
            ("POST", "/api/v1/commands", {"name": "scan-now", "scope": "group",
                                          "target": "b"}, 403),
            ("POST", "/api/v1/commands", {"name": "scan-now", "scope": "all"}, 403),
            ("DELETE", "/api/v1/commands/%d" % b_cmd, None, 404),
        ]
        for method, path, body, status in refusals:
            with self.subTest(method=method, body=body):
                self.assertEqual(self.api(method, path, op, body)[0], status)
        b_det = [d["id"] for d in self.ok("GET", "/api/v1/detections?group=b", admin)["items"]]
        doc = self.ok("POST", "/api/v1/detections/bulk", op,
                      {"ids": b_det, "state": "resolved"})
        self.assertEqual(doc["changed"], 0)
        doc = self.ok("POST", "/api/v1/agents/bulk", op,
                      {"ids": [a1[0], b1[0]], "action": "command", "command": "scan-now"})
        self.assertEqual(doc["ids"], [a1[0]])
        limited_admin = self.token("admin", ["a"])
        doc = self.ok("POST", "/api/v1/agents/bulk", limited_admin,
                      {"ids": [a1[0], b1[0]], "action": "move", "group": "a"})
        self.assertEqual(doc["ids"], [a1[0]])
        self.assertEqual(self.api("POST", "/api/v1/agents/bulk", limited_admin,
                                  {"ids": [a1[0]], "action": "move", "group": "b"})[0], 403)
        self.assertEqual(self.api("DELETE", "/api/v1/agents/" + b1[0], limited_admin)[0], 404)
        self.assertEqual(self.api("GET", "/api/v1/webhooks", limited_admin)[0], 403)
        # Nothing of b's changed.
        self.assertEqual(self.ok("GET", "/api/v1/detections?group=b&state=new", admin)["total"],
                         2)
        self.assertEqual(self.ok("GET", "/api/v1/agents/" + b1[0], admin)["group"], "b")

    def test_roles(self):
        a = self.agent("pc", "a")
        self.detect(a)
        viewer, op = self.token("viewer"), self.token("operator")
        cases = [
            (viewer, "POST", "/api/v1/detections/bulk", {"ids": [1], "state": "resolved"}),
            (viewer, "POST", "/api/v1/commands", {"name": "scan-now", "scope": "all"}),
            (viewer, "POST", "/api/v1/agents/bulk",
             {"ids": [a[0]], "action": "command", "command": "scan-now"}),
            (op, "POST", "/api/v1/agents/bulk", {"ids": [a[0]], "action": "move", "group": "x"}),
            (op, "DELETE", "/api/v1/agents/" + a[0], None),
            (op, "GET", "/api/v1/webhooks", None),
            (op, "POST", "/api/v1/webhooks", {"url": "http://127.0.0.1:1/"}),
        ]
        for who, method, path, body in cases:
            with self.subTest(method=method, path=path, role=who == op):
                self.assertEqual(self.api(method, path, who, body)[0], 403)
        self.assertEqual(self.ok("GET", "/api/v1/agents/" + a[0], viewer)["group"], "a")
        self.assertEqual(self.ok("GET", "/api/v1/detections?state=new", viewer)["total"], 1)


class ActionTest(FleetCase):
    def test_detection_state_changes_record_who_when_and_the_note(self):
        a = self.agent("pc", "a")
        for _ in range(3):
            self.detect(a)
        op = self.token("operator", name="oscar")
        ids = [d["id"] for d in self.ok("GET", "/api/v1/detections", op)["items"]]
        before = int(time.time())
        doc = self.ok("POST", "/api/v1/detections/bulk", op,
                      {"ids": ids[:2] + [999999], "state": "acknowledged",
                       "note": "looked at it <b>"})
        self.assertEqual(sorted(doc["ids"]), sorted(ids[:2]))
        got = self.ok("GET", "/api/v1/detections?state=acknowledged", op)["items"]
        self.assertEqual(sorted(d["id"] for d in got), sorted(ids[:2]))
        for d in got:
            self.assertEqual((d["state_by"], d["note"]), ("token:oscar", "looked at it <b>"))
            self.assertLessEqual(abs(d["state_at"] - before), 5)
        self.assertEqual(self.ok("GET", "/api/v1/detections?state=new", op)["total"], 1)
        rows = self.audit("detections.state")
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][0], "token:oscar")
        self.assertEqual(sorted(json.loads(rows[0][3])["ids"]), sorted(ids[:2]))
        for body in [{"ids": ids, "state": "deleted"}, {"ids": [], "state": "new"},
                     {"ids": ["1"], "state": "new"}, {"ids": list(range(1, 1002)), "state": "new"},
                     {"ids": ids, "state": "new", "note": "n" * 1001}, "[1,2]", "{not json"]:
            with self.subTest(body=str(body)[:60]):
                self.assertEqual(self.api("POST", "/api/v1/detections/bulk", op, body)[0], 400)

    def test_commands_queued_delivered_listed_and_cancelled(self):
        a = self.agent("pc-a", "a")
        b = self.agent("pc-b", "a")
        op = self.token("operator")
        doc = self.ok("POST", "/api/v1/agents/bulk", op,
                      {"ids": [a[0], b[0], "0" * 32], "action": "command",
                       "command": "update-now"})
        self.assertEqual(sorted(doc["ids"]), sorted([a[0], b[0]]))
        self.assertEqual(self.api("POST", "/api/v1/commands", op,
                                  {"name": "format-c", "scope": "group", "target": "a"})[0], 400)
        self.assertEqual(self.api("POST", "/api/v1/commands", op,
                                  {"name": "scan-now", "scope": "group", "target": "a",
                                   "expires": 10})[0], 400)
        self.assertEqual(self.ok("POST", "/api/v1/commands", op,
                                 {"name": "scan-now", "scope": "group", "target": "a"})["queued"],
                         2)
        self.assertEqual(self.beat(a, "pc-a")["commands"], ["update-now", "scan-now"])
        states = {(c["hostname"], c["name"]): c["state"]
                  for c in self.ok("GET", "/api/v1/commands", op)["items"]}
        self.assertEqual(states, {("pc-a", "update-now"): "sent", ("pc-a", "scan-now"): "sent",
                                  ("pc-b", "update-now"): "pending",
                                  ("pc-b", "scan-now"): "pending"})
        pending = self.ok("GET", "/api/v1/commands?state=pending", op)
        self.assertEqual(pending["total"], 2)
        self.assertEqual(self.ok("GET", "/api/v1/commands?agent=" + a[0], op)["total"], 2)
        cid = pending["items"][0]["id"]
        self.ok("DELETE", "/api/v1/commands/%d" % cid, op)
        self.assertEqual(self.api("DELETE", "/api/v1/commands/%d" % cid, op)[0], 409)
        self.assertEqual(self.api("DELETE", "/api/v1/commands/99999", op)[0], 404)
        self.assertEqual(self.ok("GET", "/api/v1/commands?state=cancelled", op)["items"][0]["id"],
                         cid)
        self.assertEqual(len(self.audit("command.queue")), 2)
        self.assertEqual(self.audit("command.cancel")[0][1], "command:%d" % cid)

    def test_move_and_remove_agents(self):
        a = self.agent("pc-a", "a")
        b = self.agent("pc-b", "a")
        self.detect(a)
        admin = self.token("admin")
        doc = self.ok("POST", "/api/v1/agents/bulk", admin,
                      {"ids": [a[0], b[0]], "action": "move", "group": "lab"})
        self.assertEqual(doc["moved"], 2)
        # Its detections went with it: a caller of the new group sees them.
        lab = self.token("viewer", ["lab"])
        self.assertEqual(self.ok("GET", "/api/v1/detections", lab)["total"], 1)
        self.assertEqual(self.ok("GET", "/api/v1/agents?group=lab", admin)["total"], 2)
        for group in ["", "x" * 64, "tab\there"]:
            with self.subTest(group=group):
                self.assertEqual(self.api("POST", "/api/v1/agents/bulk", admin,
                                          {"ids": [a[0]], "action": "move",
                                           "group": group})[0], 400)
        self.ok("DELETE", "/api/v1/agents/" + a[0], admin)
        self.assertEqual(self.api("GET", "/api/v1/agents/" + a[0], admin)[0], 404)
        self.assertEqual(self.api("DELETE", "/api/v1/agents/" + a[0], admin)[0], 404)
        self.assertEqual([r[1] for r in self.audit("agent.remove")], ["agent:" + a[0]])
        self.assertEqual(json.loads(self.audit("agents.move")[0][3])["group"], "lab")


class AgentPageTest(FleetCase):
    def test_agent_page_policy_origins_history_and_hostile_text(self):
        a = self.agent(HOSTILE[0], "a")
        self.admin("policy", "set", "policy_scan_hours", "12")
        self.admin("policy", "set", "policy_realtime", "true")
        self.admin("policy", "set", "policy_realtime", "false", "--group", "a")
        self.admin("policy", "set", "policy_usb", "true", "--group", "a")
        self.admin("policy", "set", "policy_usb", "false", "--agent", a[0])
        self.admin("policy", "set", "policy_firewall", "true", "--group", "b")
        for i, text in enumerate(HOSTILE):
            self.detect(a, threat=text, path="C:\\" + text)
        self.beat(a, HOSTILE[1], sigs=6)
        viewer = self.token("viewer")
        doc = self.ok("GET", "/api/v1/agents/" + a[0], viewer)
        self.assertEqual(doc["hostname"], HOSTILE[1])
        policy = {p["key"]: (p["value"], p["origin"]) for p in doc["policy"]}
        self.assertEqual(policy["policy_scan_hours"], (12, "all"))
        self.assertEqual(policy["policy_realtime"], (False, "group"))
        self.assertEqual(policy["policy_usb"], (False, "agent"))
        self.assertEqual(policy["policy_firewall"], (None, "default"))
        self.assertEqual(sorted(d["threat"] for d in doc["detections"]["items"]), sorted(HOSTILE))
        self.assertEqual(sorted(d["path"] for d in doc["detections"]["items"]),
                         sorted("C:\\" + t for t in HOSTILE))
        # The history keeps the first heartbeat and the one that changed the signatures.
        self.assertEqual([h["sigs_version"] for h in doc["heartbeats"]], [5, 6])
        # And one whose protection changed, with what it said.
        self.beat(a, HOSTILE[1], sigs=6, extra={"realtime": True, "paused": False})
        self.beat(a, HOSTILE[1], sigs=6, extra={"realtime": True, "paused": False})
        self.beat(a, HOSTILE[1], sigs=6, extra={"realtime": False, "paused": False})
        doc = self.ok("GET", "/api/v1/agents/" + a[0], viewer)
        self.assertEqual([(h["sigs_version"], h["realtime"], h["paused"]) for h in doc["heartbeats"]],
                         [(5, None, None), (6, None, None), (6, True, False), (6, False, False)])
        listed = self.ok("GET", "/api/v1/agents", viewer)["items"][0]
        self.assertEqual(listed["hostname"], HOSTILE[1])

    def test_invalid_utf8_from_an_agent_comes_back_as_json(self):
        a = self.agent("pc", "a")
        body = ('{"install_id":"%s","token":"%s","threat":"T","path":"C:\\\\' % a).encode()
        body += b'\xff\xfe.exe"}'
        status, doc, raw = self.server.post("/api/detection", body)
        viewer = self.token("viewer")
        status, raw_doc, raw = self.server.request(
            "GET", "/api/v1/detections", headers={"Authorization": "Bearer " + viewer})
        self.assertEqual(status, 200)
        json.loads(raw.decode("utf-8"))  # strict UTF-8, whatever the agent sent


class OverviewTest(FleetCase):
    def test_protected_now_and_the_rest_by_reason(self):
        now = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
        good = self.agent("good", "a", sigs=9, quick=now)
        self.agent("old-sigs", "a", sigs=7, quick=now)
        self.agent("old-prog", "a", version="1.4.3", sigs=9, quick=now)
        self.agent("no-scan", "a", sigs=9, quick="2020-01-01 10:00")
        self.agent("stopped", "b", sigs=9, quick=now, stopping="service stop")
        self.agent("gone", "b", sigs=9, quick=now, stopping="uninstall")
        self.agent("off", "b", sigs=9, quick=now, stopping="shutdown")
        self.detect(good)
        self.detect(good)
        doc = self.ok("GET", "/api/v1/overview", self.token("viewer"))
        self.assertEqual((doc["protected"], doc["total"]), (1, 7))
        self.assertEqual({s["status"]: s["count"] for s in doc["by_status"]},
                         {"old_signatures": 1, "old_program": 1, "no_recent_scan": 1,
                          "stopped": 2, "uninstalled": 1})
        self.assertEqual(doc["stopped"], [{"reason": "service stop", "count": 1},
                                          {"reason": "shutdown", "count": 1}])
        self.assertEqual(len(doc["detections_per_day"]), 30)
        self.assertEqual(doc["detections_per_day"][-1]["count"], 2)
        self.assertEqual(sum(d["count"] for d in doc["detections_per_day"]), 2)
        self.assertEqual(doc["versions"][0], {"version": "1.4.4", "count": 6})
        first = doc["attention"][0]
        self.assertEqual((first["hostname"], first["new_detections"]), ("good", 2))
        self.assertNotIn("good", [x["hostname"] for x in doc["attention"][1:]])
        # Then the agents that turned protection off; a shutdown is not one.
        self.assertEqual(sorted(x["hostname"] for x in doc["attention"][1:]), ["gone", "stopped"])
        # Handling a detection takes it off the agent's count.
        viewer_op = self.token("operator")
        first_id = self.ok("GET", "/api/v1/detections", viewer_op)["items"][0]["id"]
        self.ok("POST", "/api/v1/detections/bulk", viewer_op, {"ids": [first_id],
                                                               "state": "resolved"})
        doc = self.ok("GET", "/api/v1/overview", self.token("viewer"))
        self.assertEqual(doc["attention"][0]["new_detections"], 1)
        self.assertEqual(self.ok("GET", "/api/v1/overview", self.token("viewer", ["b"]))["total"],
                         3)

    def test_realtime_off_and_paused_when_reported(self):
        now = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
        on = {"realtime": True, "paused": False}
        self.agent("older", sigs=9, quick=now)  # reports neither: judged without them
        self.agent("on", sigs=9, quick=now, extra=on)
        self.agent("paused", sigs=9, quick=now, extra={"realtime": True, "paused": True})
        self.agent("rt-off", sigs=9, quick=now, extra={"realtime": False, "paused": False})
        self.agent("both", sigs=9, quick=now, extra={"realtime": False, "paused": True})
        # Protection off is told before older signatures.
        self.agent("old-sigs-rt-off", sigs=7, quick=now, extra={"realtime": False})
        viewer = self.token("viewer")
        doc = self.ok("GET", "/api/v1/overview", viewer)
        self.assertEqual((doc["protected"], doc["total"]), (2, 6))
        self.assertEqual({s["status"]: s["count"] for s in doc["by_status"]},
                         {"paused": 2, "realtime_off": 2})
        items = self.ok("GET", "/api/v1/agents", viewer)["items"]
        self.assertEqual({a["hostname"]: (a["status"], a["realtime"], a["paused"]) for a in items},
                         {"older": ("protected", None, None), "on": ("protected", True, False),
                          "paused": ("paused", True, True),
                          "rt-off": ("realtime_off", False, False),
                          "both": ("paused", False, True),
                          "old-sigs-rt-off": ("realtime_off", False, None)})
        for state, hosts in (("paused", ["both", "paused"]),
                             ("realtime_off", ["old-sigs-rt-off", "rt-off"]),
                             ("unprotected", ["both", "old-sigs-rt-off", "paused", "rt-off"])):
            listed = self.ok("GET", "/api/v1/agents?state=" + state, viewer)["items"]
            self.assertEqual([a["hostname"] for a in listed], hosts, state)
        # Each of them needs attention; the protected ones do not.
        self.assertEqual(sorted(a["hostname"] for a in doc["attention"]),
                         ["both", "old-sigs-rt-off", "paused", "rt-off"])
        self.assertEqual([a["hostname"] for a in
                          self.ok("GET", "/api/v1/overview", self.token("viewer", ["none"]))[
                              "attention"]], [])

    def test_heartbeat_realtime_and_paused_are_booleans_or_absent(self):
        now = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
        a = self.agent("pc", sigs=9, quick=now, extra={"realtime": False, "paused": True})
        viewer = self.token("viewer")
        state = lambda: (lambda d: (d["status"], d["realtime"], d["paused"]))(  # noqa: E731
            self.ok("GET", "/api/v1/agents/" + a[0], viewer))
        self.assertEqual(state(), ("paused", False, True))
        for bad in ("yes", 1, 0, None, [], {}, "true"):
            for key in ("realtime", "paused"):
                with self.subTest(key=key, value=bad):
                    doc = self.beat(a, "pc", sigs=9, quick=now, extra={key: bad}, status=400)
                    self.assertIn(key, doc["error"])
        self.assertEqual(state(), ("paused", False, True))
        self.beat(a, "pc", sigs=9, quick=now, extra={"paused": False})
        self.assertEqual(state(), ("protected", None, False))
        # A heartbeat without them (the agent went back to an older program).
        self.beat(a, "pc", sigs=9, quick=now)
        self.assertEqual(state(), ("protected", None, None))


class Receiver:
    """An HTTP receiver of webhook calls; fails the first `fail` calls with
    500, and every call while `failing` is set. Each call is kept as (time,
    path, signature, body, status)."""

    def __init__(self, fail=0, tls=None):
        self.calls = []
        self.fail = fail
        self.failing = False
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                code = 500 if len(outer.calls) < outer.fail or outer.failing else 200
                outer.calls.append((time.monotonic(), self.path,
                                    self.headers["X-Tallowguard-Signature"], body, code))
                self.send_response(code)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def wait(self, n, timeout=30):
        end = time.monotonic() + timeout
        while len(self.calls) < n and time.monotonic() < end:
            time.sleep(0.1)
        return len(self.calls) >= n


class WebhookTest(FleetCase):
    def hook(self, receiver):
        admin = self.token("admin")
        doc = self.ok("POST", "/api/v1/webhooks", admin,
                      {"url": "http://127.0.0.1:%d/in?x=1" % receiver.port})
        self.assertEqual(len(doc["secret"]), 64)
        return doc

    def events(self, call, secret):
        mac = hmac.new(secret.encode(), call[3], hashlib.sha256).hexdigest()
        self.assertTrue(hmac.compare_digest(call[2], "sha256=" + mac), "signature")
        return json.loads(call[3])["events"]

    def test_urls_refused(self):
        admin = self.token("admin")
        for url in ["ftp://example.com/", "http://user:pw@example.com/", "http://", "example.com",
                    "http://exa mple.com/", "http://example.com/#frag", "http://a.com:0/",
                    "http://a.com:99999/", "http://a.com/" + "x" * 2100, "javascript:alert(1)",
                    "http://a.com\r\nX: y/"]:
            with self.subTest(url=url[:40]):
                self.assertEqual(self.api("POST", "/api/v1/webhooks", admin, {"url": url})[0],
                                 400)
        self.assertEqual(self.ok("GET", "/api/v1/webhooks", admin)["items"], [])

    def test_signed_batched_calls_for_detections_and_protection_off(self):
        r = Receiver()
        self.addCleanup(r.close)
        hook = self.hook(r)
        listed = self.ok("GET", "/api/v1/webhooks", self.token("admin"))["items"]
        self.assertEqual([h["id"] for h in listed], [hook["id"]])
        self.assertNotIn("secret", listed[0])
        a = self.agent("pc-a", "a")
        b = self.agent("pc-b", "a", extra={"realtime": True, "paused": False})
        time.sleep(1.5)  # the hook is read by the delivery thread within a second
        for i in range(5):
            self.detect(a, threat="T%d" % i)
        self.assertTrue(r.wait(1))
        first = self.events(r.calls[0], hook["secret"])
        # A second burst: its own call, not sooner than the interval after the first.
        self.detect(a, threat="T5")
        self.beat(a, "pc-a", stopping="service stop")
        self.beat(b, "pc-b", extra={"realtime": True, "paused": True})
        self.assertTrue(r.wait(2))
        second = self.events(r.calls[1], hook["secret"])
        self.assertGreaterEqual(r.calls[1][0] - r.calls[0][0], 1.8)
        got = first + second
        self.assertEqual(sorted(e["threat"] for e in got if e["type"] == "detection"),
                         ["T%d" % i for i in range(6)])
        self.assertEqual(r.calls[0][1], "/in?x=1")
        if len([e for e in got if e["type"] == "protection_off"]) < 2:
            self.assertTrue(r.wait(3))
            got += self.events(r.calls[2], hook["secret"])
        off = [e for e in got if e["type"] == "protection_off"]
        self.assertEqual(sorted((e["agent"], e["stopped"], e["paused"]) for e in off),
                         sorted([(a[0], "service stop", None), (b[0], "", True)]))
        self.assertLessEqual(len(r.calls), 3, "bursts are batched")

    def test_an_agent_going_stale_is_reported_once(self):
        r = Receiver()
        self.addCleanup(r.close)
        hook = self.hook(r)
        a = self.agent("pc-a", "a")
        b = self.agent("pc-b", "a")
        # Its last heartbeat a day ago, less two seconds: it goes stale in two.
        db_rows(self.db, "UPDATE agents SET last_seen = ? WHERE id = ?",
                (int(time.time()) - 86400 + 2, a[0]))
        self.assertTrue(r.wait(1))
        time.sleep(2.5)  # one interval more: the event is not sent again
        events = [e for c in r.calls for e in self.events(c, hook["secret"])]
        self.assertEqual([(e["type"], e["agent"]) for e in events], [("agent_stale", a[0])])
        self.assertNotIn(b[0], [e["agent"] for e in events])

    def test_events_held_at_a_stop_are_sent_after_a_restart(self):
        r = Receiver()
        r.failing = True
        self.addCleanup(r.close)
        hook = self.hook(r)
        a = self.agent("pc-a", "a")
        time.sleep(1.5)
        self.detect(a, threat="held")
        self.assertTrue(r.wait(1))
        self.server = self.restart(self.server)
        r.failing = False
        self.detect(a, threat="after")
        end = time.monotonic() + 30
        sent = []
        while time.monotonic() < end and sorted(e["threat"] for e in sent) != ["after", "held"]:
            time.sleep(0.1)
            sent = [e for c in r.calls if c[4] == 200 for e in self.events(c, hook["secret"])]
        self.assertEqual(sorted(e["threat"] for e in sent), ["after", "held"])
        self.assertEqual(len({e["id"] for e in sent}), 2)

    def test_a_failing_hook_is_retried_with_back_off(self):
        r = Receiver(fail=2)
        self.addCleanup(r.close)
        hook = self.hook(r)
        a = self.agent("pc-a", "a")
        time.sleep(1.5)
        self.detect(a, threat="kept")
        self.assertTrue(r.wait(3, timeout=40))
        gaps = [r.calls[i + 1][0] - r.calls[i][0] for i in range(2)]
        self.assertGreaterEqual(gaps[0], 1.8)
        self.assertGreater(gaps[1], gaps[0] + 1)  # waits longer after each failure
        for call in r.calls:
            self.assertEqual([e["threat"] for e in self.events(call, hook["secret"])], ["kept"])
        admin = self.token("admin")
        self.ok("DELETE", "/api/v1/webhooks/%d" % hook["id"], admin)
        self.assertEqual(self.api("DELETE", "/api/v1/webhooks/%d" % hook["id"], admin)[0], 404)
        self.assertEqual([r[0] for r in self.audit("webhook.remove")], ["token:admin-all"])


class HttpsWebhookTest(FleetCase):
    def setUp(self):
        # The server trusts the test certificate (OpenSSL reads SSL_CERT_FILE).
        folder = tempfile.mkdtemp(prefix="tg-hook-cert-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.cert = make_cert(folder)
        old = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = self.cert[0]
        try:
            super().setUp()
        finally:
            if old is None:
                del os.environ["SSL_CERT_FILE"]
            else:
                os.environ["SSL_CERT_FILE"] = old

    def test_https_hook_is_called_only_with_a_verified_certificate(self):
        good, wrong = Receiver(tls=self.cert), Receiver(tls=self.cert)
        self.addCleanup(good.close)
        self.addCleanup(wrong.close)
        admin = self.token("admin")
        self.ok("POST", "/api/v1/webhooks", admin,
                {"url": "https://127.0.0.1:%d/" % good.port})
        # The certificate names 127.0.0.1, not localhost: that hook is refused by the check.
        self.ok("POST", "/api/v1/webhooks", admin,
                {"url": "https://localhost:%d/" % wrong.port})
        a = self.agent("pc-a", "a")
        time.sleep(1.5)
        self.detect(a)
        self.assertTrue(good.wait(1))
        end = time.monotonic() + 30
        while "localhost" not in self.server.errors() and time.monotonic() < end:
            time.sleep(0.1)
        self.assertIn("a call failed, tried again later: https://localhost", self.server.errors())
        self.assertEqual(wrong.calls, [])


if __name__ == "__main__":
    unittest.main()
