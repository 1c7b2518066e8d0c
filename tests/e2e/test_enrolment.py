"""Enrolment with a fleet server that needs a secret: --install with
--enrol-secret or the key typed at the prompt, --set-server with
--enrol-secret; the agent lands in the secret's group, the secret leaves
config.ini once it is registered and never reaches the log, and a refusal
says so with exit code 1."""
import time
import unittest

import fleet_server
from fleet_server import FleetServer
from harness import PrefixTest

REFUSED = "Registration refused by the server: enrolment secret required or not valid.\n"
NEEDS_SERVER = unittest.skipUnless(
    fleet_server.available(),
    "the fleet server is not built (TG_SERVER=%r): build native first" % fleet_server.SERVER)


@NEEDS_SERVER
class ClosedEnrolment(PrefixTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = FleetServer(enrol_open=False)
        cls.addClassCleanup(cls.server.stop)

    def tearDown(self):
        self.prefix.uninstall_agent()

    def secret(self, *args):
        return self.server.admin("enrol-secret", "create", *args)[1].strip()

    def hosts_in(self, group):
        return [a["id"] for a in self.server.admin_json("agents") if a["group"] == group]

    def config(self):
        return self.prefix.read("config.ini")

    def test_install_with_secret_lands_in_its_group_and_forgets_it(self):
        key = self.secret("--group", "branch-7")
        rc, out = self.prefix.install_agent(server_url=self.server.url(),
                                            args=("--enrol-secret", key))
        self.assertEqual(rc, 0, out)
        self.assertNotIn("Enrolment key", out)  # given on the command line: not asked
        self.assertEqual(len(self.hosts_in("branch-7")), 1, out)
        config = self.config()
        self.assertRegex(config, r"install_id=[0-9a-f]{32}\n")
        self.assertNotIn(key, config)
        self.assertNotIn(key, self.prefix.log_text())

    def test_install_with_a_wrong_key_at_the_prompt_is_refused(self):
        before = len(self.server.admin_json("agents"))
        rc, out = self.prefix.install_agent(server_url=self.server.url(), enrol_key="0" * 48)
        self.assertEqual(rc, 1, out)
        self.assertIn("Enrolment key (Enter for none): ", out)
        self.assertTrue(out.endswith("\n" + REFUSED), out)
        self.assertNotIn("installed (", out)
        self.assertNotIn("0" * 48, self.prefix.log_text())
        self.assertEqual(len(self.server.admin_json("agents")), before)

    def test_set_server_with_secret_registers_or_says_it_was_refused(self):
        url = self.server.url()
        used = self.secret("--group", "g", "--uses", "1")
        rc, out = self.prefix.run("--set-server", url, "--enrol-secret", used)
        self.assertEqual(rc, 0, out)  # the positive control of the used-up case
        expiring = self.secret("--group", "g", "--expires", "1s")
        revoked = self.secret("--group", "g")
        newest = max(r["id"] for r in self.server.admin_json("enrol-secret", "list"))
        self.server.admin("enrol-secret", "revoke", str(newest))
        time.sleep(2.5)
        cases = [("none", None), ("wrong", "f" * 48), ("used up", used), ("expired", expiring),
                 ("revoked", revoked)]
        for what, key in cases:
            with self.subTest(what):
                args = ("--enrol-secret", key) if key else ()
                rc, out = self.prefix.run("--set-server", url, *args)
                if key is None:  # stored; the refusal shows when it registers
                    self.assertEqual(rc, 0, out)
                    rc, out = self.prefix.run("--register")
                self.assertEqual(rc, 1, out)
                self.assertTrue(out.endswith(REFUSED), out)
                self.assertEqual(self.config_value("install_id"), "")
        good = self.secret("--group", "lab")
        rc, out = self.prefix.run("--set-server", url, "--enrol-secret", good)
        self.assertEqual(rc, 0, out)
        agent = self.config_value("install_id")
        self.assertTrue(out.endswith("Registered with %s (install id %s).\n" % (url, agent)), out)
        self.assertEqual(self.hosts_in("lab"), [agent])
        self.assertNotIn(good, self.config())
        self.assertNotIn(good, self.prefix.log_text())

    def test_a_secret_of_the_wrong_form_is_not_stored(self):
        self.prefix.write("config.ini", "realtime=1\n")
        for key in ("with space", "x" * 129, "tab\there"):
            with self.subTest(key=key):
                rc, out = self.prefix.run("--set-server", self.server.url(), "--enrol-secret", key)
                self.assertEqual(rc, 1, out)
                self.assertTrue(out.startswith("Not an enrolment key"), out)
                self.assertEqual(self.config(), "realtime=1\n")

    def config_value(self, key):
        for line in self.config().split("\n"):
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return None


if __name__ == "__main__":
    unittest.main()
