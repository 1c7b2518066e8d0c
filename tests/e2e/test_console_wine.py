"""The web console drives the real agent: Tallowguard.exe is installed as
the Windows service, enrolled with the real fleet server at install, and in
chromium an operator queues scan-now on the Commands page and sees it done
once the service ran it, and the agent's page shows realtime protection on
and nothing paused (tests/console/real_agent.mjs does the browser's part).

The service heartbeats at start and then every five minutes at the most, so
the test restarts it once the command is queued: its first heartbeat takes
the command, and the heartbeat it sends as it stops reports the outcome."""
import os
import re
import shutil
import sqlite3
import subprocess
import unittest

import fleet_server
from fleet_server import FleetServer
from harness import PrefixTest, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "console", "real_agent.mjs")
NODE = shutil.which("node") or ""
CHROMIUM = os.environ.get("TG_CHROMIUM", "/usr/bin/chromium")
PASSWORD = "correct horse battery"


def missing():
    """Why the browser test cannot run here, or ''."""
    if not fleet_server.available():
        return "the fleet server is not built (TG_SERVER=%r): build native first" % (
            fleet_server.SERVER)
    if not NODE:
        return "node is not installed"
    if not os.access(CHROMIUM, os.X_OK):
        return "chromium is not installed (%s; TG_CHROMIUM names another)" % CHROMIUM
    return ""


@unittest.skipIf(missing(), missing())
class ConsoleDrivesAgent(PrefixTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = FleetServer()
        cls.addClassCleanup(cls.server.stop)
        p = subprocess.run([fleet_server.SERVER, "admin", "--db", cls.server.db, "user", "add",
                            "oper", "--role", "operator"], input=PASSWORD + "\n",
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            raise RuntimeError("user add failed: " + p.stderr)

    def config_value(self, key):
        for line in self.prefix.read("config.ini").split("\n"):
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return None

    def setUp(self):
        self.prefix.uninstall_agent()  # left over from a test that failed
        super().setUp()

    def tearDown(self):
        self.prefix.uninstall_agent()
        super().tearDown()

    def sc(self, *args):
        return self.prefix.run(*args, exe="sc", timeout=60)

    def service_state(self):
        _, out = self.sc("query", "Tallowguard")
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return m.group(1) if m else out

    def stop_service(self):
        rc, out = self.sc("stop", "Tallowguard")
        self.assertEqual(rc, 0, out)
        self.assertTrue(wait_for(lambda: self.service_state() == "STOPPED", 60),
                        self.service_state())

    def test_scan_now_queued_in_the_browser_is_run_by_the_service_and_shown_done(self):
        self.prefix.write("config.ini", "paused=0\n")
        rc, out = self.prefix.install_agent(server_url=self.server.url())
        self.assertEqual(rc, 0, out + self.prefix.log_text())
        agent_id = self.config_value("install_id")
        self.assertRegex(agent_id or "", r"^[0-9a-f]{32}$", self.prefix.read("config.ini"))
        self.assertTrue(wait_for(lambda: "service running under SCM" in self.prefix.log_text(),
                                 60), self.prefix.log_text())

        env = dict(os.environ, TG_SERVER=fleet_server.SERVER, TG_CHROMIUM=CHROMIUM,
                   TG_CONSOLE_PASSWORD=PASSWORD, TG_CONSOLE_WAIT_MS="150000")
        browser = subprocess.Popen([NODE, SCRIPT, self.server.url(), "oper", agent_id],
                                   cwd=os.path.dirname(SCRIPT), env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        start = len(self.prefix.log_text())
        log = lambda: self.prefix.log_text()[start:]
        try:
            queued = lambda: [c["state"] for c in self.server.admin_json("commands")]
            self.assertTrue(wait_for(lambda: queued() or browser.poll() is not None, 90))
            if browser.poll() is not None:
                self.fail("the browser's part ended early:\n" + browser.communicate()[0])
            # Restarted, the service heartbeats as its loop begins (unless
            # its first heartbeat already took the command).
            self.stop_service()
            rc, out = self.sc("start", "Tallowguard")
            self.assertEqual(rc, 0, out)
            for line in ("engine: remote scan-now", "manual quick scan done"):
                self.assertTrue(wait_for(lambda: line in log(), 90), line + "\n" + log())
            self.stop_service()  # its stopping heartbeat reports the outcome
            out, _ = browser.communicate(timeout=120)
            self.assertEqual(browser.returncode, 0, out + "\nagent log:\n" + log())
        finally:
            if browser.poll() is None:
                browser.kill()
                browser.communicate()
        commands = self.server.admin_json("commands")
        self.assertEqual([(c["name"], c["state"]) for c in commands], [("scan-now", "done")],
                         commands)
        # The service's heartbeats said realtime is on and nothing is paused.
        self.assertEqual(self.protection(agent_id), (1, 0))
        # A one-shot heartbeat knows the pause but not the realtime policy,
        # which only the running loop holds.
        self.prefix.write("config.ini", self.prefix.read("config.ini").replace(
            "paused=0", "paused=1"))
        rc, out = self.prefix.run("--heartbeat", exe=self.prefix.c_path(self.prefix.installed_exe))
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.protection(agent_id), (None, 1))

    def protection(self, agent_id):
        with sqlite3.connect(self.server.db) as con:
            return con.execute("SELECT realtime, paused FROM agents WHERE id = ?",
                               (agent_id,)).fetchone()
