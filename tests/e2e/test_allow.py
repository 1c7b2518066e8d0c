"""Allow lists: --allow, --allow-list, --allow-remove against real scans,
the EICAR test file that can never be allowed, and the fleet list fetched
after a heartbeat names a new version (the stand-in server), and the
console's "False positive" on one agent's detection restoring another
agent's copy at its next heartbeat (the real fleet server)."""
import hashlib
import json
import os
import re
import shutil
import unittest
import urllib.request

import fleet_server
import samples
from fleet_server import FleetServer
from fleet_standin import AllowListServer
from harness import PrefixTest

QUARANTINED = re.compile(r"^\[DETECT\] QUARANTINED id=(\d+) threat=(\S+) file=(.*)$", re.M)
DROPPER = samples.pe_with_apis(3)  # three API keywords after an MZ head


def sha(data):
    return hashlib.sha256(data).hexdigest()


class AllowTest(PrefixTest):

    def setUp(self):
        super().setUp()
        self.root = self.prefix.c("fixture")
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)

    def put(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)
        return "C:\\fixture\\" + name

    def exists(self, name):
        return os.path.isfile(os.path.join(self.root, name))

    def scan(self, path):
        rc, out = self.prefix.run("--scan", path)
        return out, {f: int(i) for i, _, f in QUARANTINED.findall(out)}


class LocalList(AllowTest):

    def test_allowed_digest_restored_and_not_flagged_again(self):
        path = self.put("dropper.exe", DROPPER)
        out, moved = self.scan(path)
        self.assertIn(path, moved, out)  # the heuristic fires: positive control
        rc, out = self.prefix.run("--allow", sha(DROPPER).upper())
        self.assertEqual(rc, 0, out)
        self.assertIn("Allowed " + sha(DROPPER), out)
        rc, out = self.prefix.run("--quarantine-restore", str(moved[path]))
        self.assertEqual(rc, 0, out)
        out, moved = self.scan(path)
        self.assertEqual(moved, {}, out)
        self.assertNotIn("DETECTED", out)
        self.assertRegex(out, r"ALLOWED threat=HEUR:\S+ file=%s sha256=%s list=local rule=\S"
                         % (re.escape(path), sha(DROPPER)))
        self.assertTrue(self.exists("dropper.exe"))

        rc, out = self.prefix.run("--allow-list")
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"(?m)^%s  never\s+local  $" % sha(DROPPER))

    def test_allow_by_path_then_remove(self):
        other = DROPPER + b"v2"
        path = self.put("tool.exe", other)
        rc, out = self.prefix.run("--allow", path)
        self.assertEqual(rc, 0, out)
        self.assertIn("(%s)" % path, out)
        self.assertIn("%s 0 %s\n" % (sha(other), path), self.prefix.read("allow.db"))
        out, moved = self.scan(path)
        self.assertEqual(moved, {}, out)
        rc, out = self.prefix.run("--allow-remove", sha(other))
        self.assertEqual(rc, 0, out)
        out, moved = self.scan(path)
        self.assertIn(path, moved, out)  # listed no more: flagged again
        rc, out = self.prefix.run("--allow-remove", sha(other))
        self.assertEqual(rc, 1, out)
        self.assertIn("is not on the local allow list", out)

    def test_eicar_never_allowed(self):
        eicar = samples.eicar()
        inside = b"prefix " + eicar + b" suffix"  # the string in a file of another digest
        path = self.put("eicar.com", eicar)
        other = self.put("readme.txt", inside)
        for what in (path, sha(eicar), other):
            rc, out = self.prefix.run("--allow", what)
            self.assertEqual(rc, 1, what + out)
            self.assertIn("The EICAR test file cannot be allowed", out)
        self.assertFalse(os.path.exists(os.path.join(self.prefix.data_dir, "allow.db")))
        # Even a hand-written entry does not allow it.
        self.prefix.write("allow.db", "%s 0 x\n%s 0 y\n" % (sha(eicar), sha(inside)))
        for p in (path, other):
            out, moved = self.scan(p)
            self.assertIn(p, moved, out)

    def test_changes_ask_for_the_tamper_pin(self):
        salt = bytes(range(16))
        stored = salt.hex() + ":" + hashlib.sha256(salt + b"2468").hexdigest()
        self.prefix.write("config.ini", "tamper_pin_hash=%s\n" % stored)
        digest = sha(b"pin-guarded")
        rc, out = self.prefix.run("--allow", digest, stdin_text="1357\n")
        self.assertEqual(rc, 1, out)
        self.assertIn("Wrong PIN", out)
        self.assertFalse(os.path.exists(os.path.join(self.prefix.data_dir, "allow.db")))
        rc, out = self.prefix.run("--allow", digest, stdin_text="2468\n")
        self.assertEqual(rc, 0, out)
        self.assertIn(digest + " 0 \n", self.prefix.read("allow.db"))
        rc, out = self.prefix.run("--allow-remove", digest)  # no PIN typed: end of input
        self.assertEqual(rc, 1, out)
        self.assertIn(digest, self.prefix.read("allow.db"))
        rc, out = self.prefix.run("--allow-remove", digest, stdin_text="2468\n")
        self.assertEqual(rc, 0, out)
        self.assertNotIn(digest, self.prefix.read("allow.db"))

    def test_listing_escapes_and_skips_malformed_lines(self):
        good = sha(b"good")
        self.prefix.write("allow.db", "# comment\n%s 0 note\x1b[2J\n%s 0 upper\nnot a line\n"
                          % (good, sha(b"x").upper()))
        rc, out = self.prefix.run("--allow-list")
        self.assertEqual(rc, 0, out)
        self.assertIn("note\\x1b[2J", out)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("upper", out)
        rc, out = self.prefix.run("--allow", "not-a-digest-nor-a-file")
        self.assertEqual(rc, 1, out)


class FleetList(AllowTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = AllowListServer()
        cls.addClassCleanup(cls.server.close)

    def setUp(self):
        super().setUp()
        self.server.version, self.server.entries, self.server.status = 0, [], 200
        del self.server.fetches[:]
        rc, out = self.prefix.run("--set-server", self.server.url)
        self.assertEqual(rc, 0, out)

    def config_value(self, key):
        for line in self.prefix.read("config.ini").split("\n"):
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return None

    def test_new_version_restores_quarantined_copy(self):
        path = self.put("dropper.exe", DROPPER)
        out, moved = self.scan(path)
        self.assertIn(path, moved, out)

        # A failed fetch keeps the old version and is tried again.
        self.server.version, self.server.status = 5, 500
        self.server.entries = [{"sha256": sha(DROPPER), "expires": 0},
                               {"sha256": "zz", "expires": 0}]
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(len(self.server.fetches), 1, out)
        self.assertIn("install_id=allow-id&token=allow-tok", self.server.fetches[0])
        self.assertIn(self.config_value("allow_list_version"), (None, "0"))
        self.assertFalse(self.exists("dropper.exe"))

        self.server.status = 200
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(self.server.fetches), 2, out)
        self.assertIn("restored quarantine id=%d to %s (allowed by the fleet)"
                      % (moved[path], path), out)
        self.assertTrue(self.exists("dropper.exe"))
        self.assertEqual(self.config_value("allow_list_version"), "5")
        self.assertIn("%s 0 fleet\n" % sha(DROPPER), self.prefix.read("allow_fleet.db"))
        out, moved = self.scan(path)
        self.assertEqual(moved, {}, out)
        self.assertIn("sha256=%s list=fleet" % sha(DROPPER), out)

        # The same version again: nothing fetched.
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(len(self.server.fetches), 2, out)
        rc, out = self.prefix.run("--allow-list")
        self.assertRegex(out, r"(?m)^%s  never\s+fleet  fleet$" % sha(DROPPER))
        rc, out = self.prefix.run("--allow-remove", sha(DROPPER))
        self.assertEqual(rc, 1, out)
        self.assertIn("fleet allow list", out)


@unittest.skipIf(not fleet_server.available(),
                 "the fleet server is not built (TG_SERVER=%r)" % fleet_server.SERVER)
class ConsoleFalsePositive(AllowTest):
    """Two agents (two enrolments of this prefix, one after the other) each
    quarantine a copy of the same file; an operator marks the first one's
    detection a false positive for the fleet; the second agent's next
    heartbeat restores its copy."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = FleetServer()
        cls.addClassCleanup(cls.server.stop)
        cls.token = cls.server.admin("token", "add", "e2e", "--role", "operator")[1].strip()

    def api(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.server.url() + path, data=data, method=method,
                                     headers={"Authorization": "Bearer " + self.token,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def config_value(self, key):
        for line in self.prefix.read("config.ini").split("\n"):
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return ""

    def new_agent(self, name):
        """Scans `name` (a copy of the dropper) as a newly enrolled agent;
        returns (agent id, quarantine id)."""
        config = [l for l in self.prefix.read("config.ini").split("\n")
                  if not l.startswith(("install_id=", "install_token="))]
        self.prefix.write("config.ini", "\n".join(config))
        path = self.put(name, DROPPER)
        out, moved = self.scan(path)
        self.assertIn(path, moved, out)
        agent = self.config_value("install_id")
        self.assertRegex(agent, r"^[0-9a-f]{32}$", out)
        return agent, moved[path]

    def test_false_positive_restores_the_other_agents_copy(self):
        rc, out = self.prefix.run("--set-server", self.server.url())
        self.assertEqual(rc, 0, out)
        first, _ = self.new_agent("first.exe")
        second, quar_id = self.new_agent("second.exe")
        self.assertNotEqual(first, second)

        # Nothing allowed yet: a heartbeat restores nothing.
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertNotIn("allowed by the fleet", out)
        self.assertFalse(self.exists("second.exe"))

        items = self.api("GET", "/api/v1/detections?agent=" + first)["items"]
        self.assertEqual(len(items), 1, items)
        self.assertEqual(items[0]["sha256"], sha(DROPPER))
        self.assertTrue(items[0]["rule"].startswith("keywords: "), items[0])
        answer = self.api("POST", "/api/v1/detections/%d/false-positive" % items[0]["id"],
                          {"scope": "all", "note": "our own tool"})
        self.assertTrue(answer["ok"], answer)

        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertIn("restored quarantine id=%d to C:\\fixture\\second.exe (allowed by the "
                      "fleet)" % quar_id, out)
        self.assertTrue(self.exists("second.exe"))
        out, moved = self.scan("C:\\fixture\\second.exe")
        self.assertEqual(moved, {}, out)
        detection = self.api("GET", "/api/v1/detections?agent=" + first)["items"][0]
        self.assertEqual(detection["state"], "resolved", detection)
