"""The web console drives the real agent: Tallowguard.exe enrols with the
real fleet server, the protection loop runs with a short heartbeat (the
shell tests' "fleet-loop" child: a minute of 100 ms), and in chromium an
operator queues scan-now on the Commands page and sees it done once the
agent ran it, and the agent's page shows realtime protection on and
nothing paused (tests/console/real_agent.mjs does the browser's part)."""
import os
import shutil
import sqlite3
import subprocess
import unittest

import fleet_server
from fleet_server import FleetServer
from harness import BUILD, PrefixTest, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "console", "real_agent.mjs")
SHELL_TESTS = os.path.join(BUILD, "shell_tests.exe")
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

    def test_scan_now_queued_in_the_browser_is_run_and_shown_done(self):
        self.prefix.write("config.ini", "paused=0\n")
        for args in (("--set-server", self.server.url()), ("--register",)):
            rc, out = self.prefix.run(*args)
            self.assertEqual(rc, 0, out + self.prefix.log_text())
        agent_id = self.config_value("install_id")
        self.assertTrue(agent_id, self.prefix.read("config.ini"))

        start = len(self.prefix.log_text())
        log = lambda: self.prefix.log_text()[start:]
        loop = self.prefix.start("--child", "fleet-loop", "90", exe=SHELL_TESTS)
        try:
            # The loop's first heartbeat follows its start-up scan.
            self.assertTrue(wait_for(lambda: "initial quick scan done" in log(), 60), log())
            env = dict(os.environ, TG_SERVER=fleet_server.SERVER, TG_CHROMIUM=CHROMIUM,
                       TG_CONSOLE_PASSWORD=PASSWORD)
            p = subprocess.run([NODE, SCRIPT, self.server.url(), "oper", agent_id],
                               cwd=os.path.dirname(SCRIPT), env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=180)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr + "\nagent log:\n" + log())
        finally:
            rc, out = self.prefix.run("--child", "set-stop-event", exe=SHELL_TESTS, timeout=60)
            loop.wait(timeout=120)
            loop.stdout.close()
        self.assertIn("engine: remote scan-now", log())
        commands = self.server.admin_json("commands")
        self.assertEqual([(c["name"], c["state"]) for c in commands], [("scan-now", "done")],
                         commands)
        # The loop's heartbeats said realtime is on and nothing is paused.
        self.assertEqual(self.protection(agent_id), (1, 0))
        # A one-shot heartbeat knows the pause but not the realtime policy,
        # which only the running loop holds.
        self.prefix.write("config.ini", self.prefix.read("config.ini").replace(
            "paused=0", "paused=1"))
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.protection(agent_id), (None, 1))

    def protection(self, agent_id):
        with sqlite3.connect(self.server.db) as con:
            return con.execute("SELECT realtime, paused FROM agents WHERE id = ?",
                               (agent_id,)).fetchone()
