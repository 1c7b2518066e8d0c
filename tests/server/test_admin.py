"""The admin command line: the agent list (removal, expiry), tables that
agents cannot write into, and the checks on policies and feed entries."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import SERVER, ServerCase, db_rows, heartbeat_body  # noqa: E402

DAY = 86400
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class Version(unittest.TestCase):
    def test_version_is_the_project_version(self):
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(Tallowguard VERSION ([0-9.]+)", f.read()).group(1)
        p = subprocess.run([SERVER, "--version"], capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (0, "tallowguard-server %s\n" % version))


class Agents(ServerCase):
    def test_removed_agent_is_gone_and_its_token_fails(self):
        srv = self.start()
        a, b = srv.register("pc-a"), srv.register("pc-b")
        self.admin("command", "scan-now", "--agent", a[0])
        code, out, _ = self.admin("agents", "remove", a[0])
        self.assertIn("removed", out)
        self.assertEqual([g["id"] for g in self.admin_json("agents", "--all", "--json")], [b[0]])
        self.assertEqual(srv.heartbeat(a)[0], 403)
        self.assertEqual(srv.heartbeat(b)[0], 200)
        code, _, err = self.admin("agents", "remove", a[0], check=False)
        self.assertEqual(code, 1)
        self.assertIn("no agent", err)

    def test_silent_agents_expire_from_the_list_and_the_fan_out(self):
        srv = self.start()
        fresh, old, older = (srv.register("pc%d" % i) for i in range(3))
        for a in (fresh, old, older):
            self.admin("group", a[0], "lab")
        now = int(time.time())
        for agent, days in ((old, 40), (older, 90)):
            db_rows(srv.db, "UPDATE agents SET last_seen = ? WHERE id = ?",
                    (now - days * DAY, agent[0]))
        ids = lambda *args: sorted(g["id"] for g in self.admin_json(*args))  # noqa: E731
        cases = [  # (expiry option, listed, listed with --all, queued by --all and --group)
            ([], [fresh[0]], sorted([fresh[0], old[0], older[0]]), 1),
            (["--agent-expiry-days", "60"], sorted([fresh[0], old[0]]),
             sorted([fresh[0], old[0], older[0]]), 2),
        ]
        for opt, listed, everyone, queued in cases:
            with self.subTest(opt=opt):
                self.assertEqual(ids(*opt, "agents", "--json"), listed)
                self.assertEqual(ids(*opt, "agents", "--all", "--json"), everyone)
                table = self.admin(*opt, "agents")[1]
                self.assertNotIn(older[0], table)
                self.assertIn(older[0], self.admin(*opt, "agents", "--all")[1])
                for target in (["--all"], ["--group", "lab"]):
                    _, out, _ = self.admin(*opt, "command", "update-now", *target)
                    self.assertIn("for %d agent" % queued, out)
                    db_rows(srv.db, "DELETE FROM commands")
        states = {g["id"]: g["state"] for g in self.admin_json("agents", "--all", "--json")}
        self.assertEqual(states[older[0]], "expired")
        # Named on its own, an expired agent is still reached.
        self.assertIn("for 1 agent", self.admin("command", "scan-now", "--agent", older[0])[1])
        self.admin("group", fresh[0], "office")
        code, _, err = self.admin("command", "scan-now", "--group", "lab", check=False)
        self.assertEqual(code, 1)
        self.assertIn("no agent in group lab", err)


class Tables(ServerCase):
    def test_agent_text_is_escaped_in_tables_and_kept_in_json(self):
        srv = self.start()
        agent = srv.register("pc1")
        evil = {
            "hostname": "pc1\x1b]0;owned\x07",
            "version": "1.4.4\rX",
            "last_quick": "2026-12-01\nfake-agent  evil  1.0\x1b[31m",
            "last_full": "\u009b2J\u202edone",
        }
        body = heartbeat_body(agent)
        body.update(evil)
        self.assertEqual(srv.post("/api/heartbeat", body)[0], 200)
        base = {"install_id": agent[0], "token": agent[1]}
        self.assertEqual(srv.post("/api/detection", dict(
            base, threat="Eicar\x1b[2J", path="C:\\x\nfake row\tx\x7fy"))[0], 200)
        self.assertEqual(srv.post("/api/bug-report", dict(
            base, platform="win\x1b", version="1\n2", mode="gui",
            description="line1\x07", diagnostics="d"))[0], 200)
        for cmd in (["agents"], ["agents", "--all"], ["detections"], ["bug-reports"]):
            with self.subTest(cmd=cmd):
                out = self.admin(*cmd)[1]
                lines = out.split("\n")
                self.assertEqual(lines[-1], "")
                self.assertEqual(len(lines), 3, out)  # header, one row
                for ch in out.replace("\n", ""):
                    self.assertTrue(" " <= ch <= "~" or (ord(ch) >= 0xa0 and ch != "\u202e"),
                                    "%r in %r" % (ch, out))
        agents = self.admin("agents")[1]
        self.assertIn("2026-12-01\\nfake-agent  evil", agents)
        self.assertIn("\\u{009B}2J\\u{202E}done", agents)
        self.assertIn("C:\\x\\nfake row\\tx\\x7fy", self.admin("detections")[1])
        # JSON keeps the text as the agent sent it.
        got = self.admin_json("agents", "--json")[0]
        for k, v in evil.items():
            self.assertEqual(got[k], v)


class Policies(ServerCase):
    def test_schedule_values_follow_the_agent_rules(self):
        self.start()
        cases = [
            ("policy_scan_days", '"1,3,5"', True),
            ("policy_scan_days", '"0,6"', True),
            ("policy_scan_days", '""', True),
            ("policy_scan_days", '"1,9"', False),
            ("policy_scan_days", '"1;3"', False),
            ("policy_scan_days", '"1,,3"', False),
            ("policy_scan_days", '"1, 3"', False),
            ("policy_scan_days", '"1,1"', False),
            ("policy_scan_days", '"3,"', False),
            ("policy_scan_days", '"x"', False),
            ("policy_scan_time", '"02:30"', True),
            ("policy_scan_time", '"2:30"', True),
            ("policy_scan_time", '"02:30x"', False),
            ("policy_scan_time", '" 2:30"', False),
            ("policy_scan_time", '"+2:30"', False),
            ("policy_scan_time", '"2:3"', False),
        ]
        for key, value, ok in cases:
            with self.subTest(key=key, value=value):
                code, _, err = self.admin("policy", "set", key, value, check=False)
                self.assertEqual(code == 0, ok, err)
                if not ok:
                    self.assertIn(key + ": expects", err)
        stored = {(p["key"], p["value"]) for p in self.admin_json("policy", "list", "--json")}
        self.assertEqual(stored, {("policy_scan_days", ""), ("policy_scan_time", "2:30")})


class Feed(ServerCase):
    def test_feed_takes_only_blockable_entries(self):
        self.start()
        cases = [  # (kind, value, stored as, or None when refused, part of the reason)
            ("domain", "bad.example.com", "bad.example.com", ""),
            ("domain", "Evil.Example.ORG", "evil.example.org", ""),
            ("domain", "localhost", None, "host name"),
            ("domain", "intranet", None, "host name"),
            ("domain", "127.0.0.1", None, "host name"),
            ("domain", "com", None, "host name"),
            ("domain", "co.uk", None, "public suffix"),
            ("domain", "github.io", None, "public suffix"),
            ("domain", "bad\x1b.example.com", None, "host name"),
            ("ip", "203.0.113.5", "203.0.113.5", ""),
            ("ip", "2001:DB8:0:0::1", "2001:db8::1", ""),
            ("ip", "127.0.0.1", None, "loopback"),
            ("ip", "::1", None, "loopback"),
            ("ip", "0.0.0.0", None, "unspecified"),
            ("ip", "::", None, "unspecified"),
            ("ip", "224.0.0.1", None, "multicast"),
            ("ip", "ff02::1", None, "multicast"),
            ("ip", "255.255.255.255", None, "broadcast"),
            ("ip", "example.com", None, "address"),
        ]
        want = {"domain": [], "ip": []}
        for kind, value, stored, why in cases:
            with self.subTest(kind=kind, value=value):
                code, _, err = self.admin("feed", "add-" + kind, value, check=False)
                self.assertEqual(code == 0, stored is not None, err)
                if stored is None:
                    self.assertIn(why, err)
                    self.assertNotIn("\x1b", err)
                else:
                    want[kind].append(stored)
        feed = self.admin_json("feed", "show", "--json")
        self.assertEqual(feed, {"domains": sorted(want["domain"]), "ips": sorted(want["ip"])})
        self.admin("feed", "remove-ip", "2001:db8:0::1")
        self.assertEqual(self.admin_json("feed", "show", "--json")["ips"], ["203.0.113.5"])


if __name__ == "__main__":
    unittest.main()
