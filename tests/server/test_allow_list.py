"""The fleet's allow list: the agents' endpoint (its authentication, which
entries reach which agent, expiry), the version in heartbeat answers, a
detection's digest and rule as agents report them (hostile ones among
them), the console's list/add/remove and "false positive" with their roles,
group scopes, the EICAR refusal and the audit rows."""
import json
import unittest
import urllib.parse

from server_harness import db_rows
from test_console_fleet import FleetCase

EICAR = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"
DAY = 86400


def digest(n):
    return ("%02x" % n) * 32


class AllowCase(FleetCase):
    def allow_list(self, agent):
        q = urllib.parse.urlencode({"install_id": agent[0], "token": agent[1]})
        status, doc, raw = self.server.request("GET", "/api/allow-list?" + q)
        self.assertEqual(status, 200, raw)
        return doc

    def entries(self, agent):
        return {e["sha256"]: e["expires"] for e in self.allow_list(agent)["entries"]}

    def detect_file(self, agent, sha256, rule="signatures.db line 7", threat="Trojan.X"):
        body = {"install_id": agent[0], "token": agent[1], "threat": threat,
                "path": "C:\\a.exe", "sha256": sha256, "rule": rule}
        status, doc, raw = self.server.post("/api/detection", body)
        self.assertEqual(status, 200, raw)
        return self.detections()[0]

    def detections(self):
        return self.ok("GET", "/api/v1/detections", self.token("viewer"))["items"]

    def add(self, who, sha256, scope, target=None, status=200, **extra):
        body = {"sha256": sha256, "scope": scope}
        if target is not None:
            body["target"] = target
        body.update(extra)
        got, doc = self.api("POST", "/api/v1/allow-list", who, body)
        self.assertEqual(got, status, doc)
        return doc


class AgentEndpointTest(AllowCase):
    def test_authenticated_like_the_threat_feed(self):
        agent = self.agent("pc1")
        other = self.agent("pc2")
        cases = [
            ("", 400),
            ("install_id=" + agent[0], 400),
            ("token=" + agent[1], 400),
            ("install_id=%s&token=%s" % (agent[0], other[1]), 403),
            ("install_id=nope&token=" + agent[1], 403),
            ("install_id=%s&token=%s" % (agent[0], agent[1]), 200),
        ]
        for query, want in cases:
            with self.subTest(query=query):
                status, doc, raw = self.server.request("GET", "/api/allow-list?" + query)
                self.assertEqual(status, want, raw)
                self.assertEqual(doc["ok"], want == 200)
        status, doc, raw = self.server.post("/api/allow-list", {})
        self.assertEqual(status, 405, raw)

    def test_each_agent_gets_the_fleets_its_groups_and_its_own_entries_not_expired(self):
        lab = self.agent("lab1", "lab")
        office = self.agent("office1", "office")
        other = self.agent("plain")
        op = self.token("operator")
        self.add(op, digest(1), "all")
        self.add(op, digest(2), "group", "lab")
        self.add(op, digest(3), "agent", office[0], expires_in_days=2)
        # The same digest for the fleet and for one agent: one entry, the
        # longest expiry (never) winning.
        self.add(op, digest(4).upper(), "agent", lab[0], expires_in_days=1)
        self.add(op, digest(4), "all")
        self.assertEqual(set(self.entries(lab)), {digest(1), digest(2), digest(4)})
        self.assertEqual(self.entries(lab)[digest(4)], 0)
        office_entries = self.entries(office)
        self.assertEqual(set(office_entries), {digest(1), digest(3), digest(4)})
        self.assertGreater(office_entries[digest(3)], 0)
        self.assertEqual(set(self.entries(other)), {digest(1), digest(4)})
        # Moving the agent moves what it gets.
        self.admin("group", other[0], "lab")
        self.assertIn(digest(2), self.entries(other))

        # An entry that expired (added by a console whose clock is three days
        # behind, for one day) reaches no agent, and the console lists it as
        # expired.
        self.server = self.restart(self.server, clock_offset=-3 * DAY)
        self.add(op, digest(5), "all", expires_in_days=1)
        self.add(op, digest(6), "all", expires_in_days=7)
        self.server = self.restart(self.server)
        got = self.entries(lab)
        self.assertNotIn(digest(5), got)
        self.assertIn(digest(6), got)
        viewer = self.token("viewer")
        expired = self.ok("GET", "/api/v1/allow-list?expired=true", viewer)["items"]
        self.assertEqual([e["sha256"] for e in expired], [digest(5)])
        self.assertTrue(expired[0]["expired"])
        live = self.ok("GET", "/api/v1/allow-list?expired=false", viewer)
        self.assertEqual(live["total"], 6)
        self.assertNotIn(digest(5), [e["sha256"] for e in live["items"]])

    def test_heartbeats_carry_the_version_every_change_moves(self):
        agent = self.agent("pc1", "lab")
        op = self.token("operator")
        versions = [self.beat(agent, "pc1")["allow_list_version"]]
        self.assertEqual(versions[0], self.allow_list(agent)["version"])
        added = self.add(op, digest(1), "group", "lab")["item"]
        versions.append(self.beat(agent, "pc1")["allow_list_version"])
        # Nothing changed: the same version.
        versions.append(self.beat(agent, "pc1")["allow_list_version"])
        self.add(op, digest(1), "group", "lab", note="again")   # the same entry refreshed
        versions.append(self.beat(agent, "pc1")["allow_list_version"])
        self.ok("DELETE", "/api/v1/allow-list/%d" % added["id"], op)
        versions.append(self.beat(agent, "pc1")["allow_list_version"])
        # Every change moves it (by how much is the database's business).
        v = versions
        self.assertTrue(v[0] < v[1] == v[2] < v[3] < v[4], v)
        self.assertEqual(self.allow_list(agent)["version"], versions[-1])
        self.assertEqual(self.entries(agent), {})


class DetectionFieldsTest(AllowCase):
    def test_digest_and_rule_stored_only_when_they_are_what_an_agent_sends(self):
        agent = self.agent("pc1")
        good = digest(0xab)
        cases = [
            # (sha256, rule, stored sha256, stored rule)
            (good.upper(), "signatures.db line 12", good, "signatures.db line 12"),
            (good, "keywords: VirtualAlloc, <script>", good, "keywords: VirtualAlloc, <script>"),
            (good, "x" * 255, good, "x" * 255),
            (good, "x" * 256, good, ""),
            (good, "two\nlines", good, ""),
            (good, "a|b", good, ""),
            (good, "esc\x1b[31m", good, ""),
            (good, "naïve ☃", good, "naïve ☃"),
            (good[:63], "r", "", "r"),
            (good + "0", "r", "", "r"),
            ("g" * 64, "r", "", "r"),
            (12345, 678, "", ""),
            (None, None, "", ""),
        ]
        for sha, rule, want_sha, want_rule in cases:
            with self.subTest(sha=sha, rule=rule):
                body = {"install_id": agent[0], "token": agent[1], "threat": "T",
                        "path": "C:\\a"}
                if sha is not None:
                    body["sha256"] = sha
                if rule is not None:
                    body["rule"] = rule
                status, doc, raw = self.server.post("/api/detection", body)
                self.assertEqual(status, 200, raw)
                d = self.detections()[0]
                self.assertEqual((d["sha256"], d["rule"]), (want_sha, want_rule))
        self.assertEqual(db_rows(self.db, "SELECT count(*) FROM detections")[0][0], len(cases))


class ConsoleTest(AllowCase):
    def test_the_eicar_digest_and_malformed_entries_are_refused(self):
        op = self.token("operator")
        for sha in (EICAR, EICAR.upper()):
            doc = self.add(op, sha, "all", status=400)
            self.assertIn("EICAR", doc["error"])
        cases = [
            ({"sha256": "abc", "scope": "all"}, "64 hex"),
            ({"sha256": "z" * 64, "scope": "all"}, "64 hex"),
            ({"sha256": digest(1), "scope": "world"}, "scope"),
            ({"sha256": digest(1), "scope": "all", "target": "lab"}, "target"),
            ({"sha256": digest(1), "scope": "group"}, "target"),
            ({"sha256": digest(1), "scope": "group", "target": "x" * 64}, "group name"),
            ({"sha256": digest(1), "scope": "group", "target": "a\x01b"}, "target"),
            ({"sha256": digest(1), "scope": "all", "expires_in_days": 0}, "expires_in_days"),
            ({"sha256": digest(1), "scope": "all", "expires_in_days": "7"}, "expires_in_days"),
            ({"sha256": digest(1), "scope": "all", "note": "x" * 1001}, "note"),
            ({"sha256": digest(1), "scope": "all", "extra": 1}, "member"),
        ]
        for body, why in cases:
            with self.subTest(body=body):
                status, doc = self.api("POST", "/api/v1/allow-list", op, body)
                self.assertEqual(status, 400, doc)
                self.assertIn(why, doc["error"])
        status, doc = self.api("POST", "/api/v1/allow-list", op,
                               {"sha256": digest(1), "scope": "agent", "target": "nope"})
        self.assertEqual(status, 404, doc)
        self.assertEqual(self.ok("GET", "/api/v1/allow-list", op)["total"], 0)
        # The positive control: a good entry is taken.
        self.add(op, digest(1), "all", note="vendor tool")
        self.assertEqual(self.ok("GET", "/api/v1/allow-list", op)["total"], 1)

    def test_roles_and_group_scopes(self):
        lab = self.agent("lab1", "lab")
        office = self.agent("office1", "office")
        admin_op = self.token("operator")
        lab_op = self.token("operator", ["lab"])
        viewer = self.token("viewer")
        self.add(viewer, digest(1), "all", status=403)
        self.add(lab_op, digest(1), "all", status=403)
        self.add(lab_op, digest(1), "group", "office", status=403)
        self.add(lab_op, digest(1), "agent", office[0], status=404)
        mine = [self.add(lab_op, digest(2), "group", "lab")["item"]["id"],
                self.add(lab_op, digest(3), "agent", lab[0])["item"]["id"]]
        fleet = self.add(admin_op, digest(4), "all")["item"]["id"]
        theirs = [self.add(admin_op, digest(5), "group", "office")["item"]["id"],
                  self.add(admin_op, digest(6), "agent", office[0])["item"]["id"]]
        listed = self.ok("GET", "/api/v1/allow-list", self.token("viewer", ["lab"]))
        self.assertEqual(sorted(e["id"] for e in listed["items"]), sorted(mine + [fleet]))
        self.assertEqual(self.ok("GET", "/api/v1/allow-list", viewer)["total"], 5)
        filtered = self.ok("GET", "/api/v1/allow-list?scope=agent&agent=" + office[0], viewer)
        self.assertEqual([e["id"] for e in filtered["items"]], [theirs[1]])
        for i in theirs:
            status, doc = self.api("DELETE", "/api/v1/allow-list/%d" % i, lab_op)
            self.assertEqual(status, 404, doc)
        status, doc = self.api("DELETE", "/api/v1/allow-list/%d" % fleet, lab_op)
        self.assertEqual(status, 403, doc)
        status, doc = self.api("DELETE", "/api/v1/allow-list/%d" % mine[0], viewer)
        self.assertEqual(status, 403, doc)
        for i in mine:
            self.ok("DELETE", "/api/v1/allow-list/%d" % i, lab_op)
        status, doc = self.api("DELETE", "/api/v1/allow-list/%d" % mine[0], admin_op)
        self.assertEqual(status, 404, doc)
        # An entry of an agent that is gone is still removed by an unlimited caller.
        self.admin("agents", "remove", office[0])
        self.ok("DELETE", "/api/v1/allow-list/%d" % theirs[1], admin_op)
        self.assertEqual(self.ok("GET", "/api/v1/allow-list", viewer)["total"], 2)

    def test_changes_are_audited_with_who_the_digest_and_the_scope(self):
        op = self.token("operator", name="ops")
        item = self.add(op, digest(7), "group", "lab", note="build tool",
                        expires_in_days=30)["item"]
        self.ok("DELETE", "/api/v1/allow-list/%d" % item["id"], op)
        added = self.audit("allow.add")
        removed = self.audit("allow.remove")
        self.assertEqual([(r[0], r[1]) for r in added], [("token:ops", "group:lab " + digest(7))])
        after = json.loads(added[0][3])
        self.assertEqual((after["sha256"], after["scope"], after["target"], after["note"]),
                         (digest(7), "group", "lab", "build tool"))
        self.assertEqual(after["expires"], item["expires"])
        self.assertEqual([(r[0], r[1]) for r in removed], [("token:ops", "group:lab " + digest(7))])
        self.assertEqual(json.loads(removed[0][2])["sha256"], digest(7))


class FalsePositiveTest(AllowCase):
    def test_allows_the_digest_for_the_chosen_scope_and_resolves_the_detection(self):
        lab = self.agent("lab1", "lab")
        lab2 = self.agent("lab2", "lab")
        office = self.agent("office1", "office")
        op = self.token("operator", name="ops")
        cases = [("agent", {lab[0]}), ("group", {lab[0], lab2[0]}),
                 ("all", {lab[0], lab2[0], office[0]})]
        for n, (scope, reached) in enumerate(cases):
            with self.subTest(scope=scope):
                d = self.detect_file(lab, digest(0x10 + n))
                self.assertEqual(d["state"], "new")
                doc = self.ok("POST", "/api/v1/detections/%d/false-positive" % d["id"], op,
                              {"scope": scope, "note": "in-house tool", "expires_in_days": 90})
                self.assertEqual(doc["item"]["scope"], scope)
                after = [x for x in self.detections() if x["id"] == d["id"]][0]
                self.assertEqual((after["state"], after["state_by"]), ("resolved", "token:ops"))
                self.assertIn("in-house tool", after["note"])
                for agent in (lab, lab2, office):
                    self.assertEqual(digest(0x10 + n) in self.entries(agent),
                                     agent[0] in reached, agent[0])
        rows = self.audit("detection.false_positive")
        self.assertEqual(len(rows), 3)
        self.assertEqual(rows[1][0], "token:ops")
        self.assertIn("group:lab " + digest(0x11), rows[1][1])
        self.assertEqual(json.loads(rows[1][3])["sha256"], digest(0x11))

    def test_refusals(self):
        lab = self.agent("lab1", "lab")
        op = self.token("operator")
        office_op = self.token("operator", ["office"])
        lab_op = self.token("operator", ["lab"])
        unhashed = self.detect_file(lab, "")
        eicar = self.detect_file(lab, EICAR, rule="EICAR test string")
        hashed = self.detect_file(lab, digest(0x20))
        path = "/api/v1/detections/%d/false-positive"
        cases = [
            (op, unhashed["id"], {"scope": "all"}, 400),
            (op, eicar["id"], {"scope": "all"}, 400),
            (op, hashed["id"], {"scope": "planet"}, 400),
            (op, hashed["id"], {"scope": "all", "expires_in_days": -1}, 400),
            (op, 999999, {"scope": "all"}, 404),
            (self.token("viewer"), hashed["id"], {"scope": "agent"}, 403),
            (office_op, hashed["id"], {"scope": "agent"}, 404),
            (lab_op, hashed["id"], {"scope": "all"}, 403),
        ]
        for who, did, body, want in cases:
            with self.subTest(detection=did, body=body, want=want):
                status, doc = self.api("POST", path % did, who, body)
                self.assertEqual(status, want, doc)
        self.assertEqual(self.ok("GET", "/api/v1/allow-list", op)["total"], 0)
        self.assertEqual({d["state"] for d in self.detections()}, {"new"})
        # The positive control: the same caller may within its group.
        self.ok("POST", path % hashed["id"], lab_op, {"scope": "group"})
        self.assertEqual(self.ok("GET", "/api/v1/allow-list", op)["total"], 1)


if __name__ == "__main__":
    unittest.main()
