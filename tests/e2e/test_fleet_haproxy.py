"""The real agent under Wine through HAProxy (docs/haproxy.cfg, its
addresses and certificate changed for 127.0.0.1) to two fleet servers on one
PostgreSQL database: it enrols with a secret and heartbeats through the
proxy, the database has both, and once the server that answered is stopped
the next heartbeat is answered by the other. Runs beside a throwaway cluster
(tools/pg-test.sh sets TG_TEST_DB) with Debian's haproxy; skipped, saying
so, without either."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import uuid

import fleet_server
from fleet_server import FleetServer
from harness import BUILD, PrefixTest, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import haproxy_run  # noqa: E402

SHELL_TESTS = os.path.join(BUILD, "shell_tests.exe")
TEST_DB = os.environ.get("TG_TEST_DB", "")


def new_database():
    """A new database on TG_TEST_DB's cluster, as a URI."""
    name = "tg_e2e_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", TEST_DB, "-c",
                    "CREATE DATABASE %s;" % name], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=60)
    u = urllib.parse.urlsplit(TEST_DB)
    return "%s://%s/%s%s" % (u.scheme, u.netloc, name, "?" + u.query if u.query else "")


@unittest.skipUnless(fleet_server.available(), "the fleet server is not built (TG_SERVER)")
@unittest.skipUnless(TEST_DB, "two servers share a PostgreSQL database: run under "
                     "tools/pg-test.sh (TG_TEST_DB)")
@unittest.skipUnless(haproxy_run.HAPROXY, "haproxy is not installed (tools/install-deps.sh)")
class AgentThroughHaproxy(PrefixTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = tempfile.mkdtemp(prefix="tgha-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.ca_der, cert, key = fleet_server.make_test_ca(cls.folder)
        db = new_database()
        cls.servers = []
        for _ in range(2):
            s = FleetServer(tls_cert=cert, tls_key=key, enrol_open=False, db=db)
            cls.addClassCleanup(s.stop)
            cls.servers.append(s)
        cls.port = haproxy_run.free_port()
        cls.haproxy, cls.haproxy_log, cls.sock = haproxy_run.start(
            cls.folder, os.path.join(cls.folder, "ca.pem"), [s.port for s in cls.servers],
            cls.port, 200)
        cls.addClassCleanup(cls.haproxy_log.close)
        cls.addClassCleanup(cls.haproxy.wait, 30)
        cls.addClassCleanup(cls.haproxy.terminate)
        checked = wait_for(lambda: {r["svname"]: r["check_status"] for r in cls.stats()}
                           == {"fleet1": "L7OK", "fleet2": "L7OK"}, 30)
        if not checked:
            raise AssertionError("haproxy did not check both servers healthy: %s"
                                 % cls.stats())

    @classmethod
    def stats(cls):
        return haproxy_run.stats(cls.haproxy, cls.haproxy_log, cls.sock)

    def sessions(self):
        """Connections each server has been given (checks not counted)."""
        return {r["svname"]: int(r["stot"]) for r in self.stats()}

    def heartbeats(self, server, agent_id):
        rows = [a for a in server.admin_json("agents") if a["id"] == agent_id]
        self.assertEqual(len(rows), 1, rows)
        return rows[0]

    def test_enrols_and_heartbeats_through_the_proxy_and_past_a_stopped_server(self):
        url = "https://localhost:%d" % self.port  # WinHTTP matches names, not addresses
        rc, out = self.prefix.run("--child", "add-root-cert", self.prefix.win_path(self.ca_der),
                                  exe=SHELL_TESTS)
        self.assertEqual((rc, out.strip()), (0, "added"), out)
        key = self.servers[0].admin("enrol-secret", "create", "--group", "proxied")[1].strip()
        rc, out = self.prefix.run("--set-server", url, "--enrol-secret", key)
        self.assertEqual(rc, 0, out + self.prefix.log_text())
        config = self.prefix.read("config.ini")
        agent_id = re.search(r"(?m)^install_id=(\S+)$", config).group(1)
        self.assertTrue(out.endswith("Registered with %s (install id %s).\n" % (url, agent_id)),
                        out)
        # Both servers see what either wrote: the agent in the secret's group.
        for s in self.servers:
            row = self.heartbeats(s, agent_id)
            self.assertEqual((row["group"], row["heartbeats"]), ("proxied", 0), row)

        before = self.sessions()
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.endswith("Heartbeat sent to %s.\n" % url), out)
        self.assertEqual(self.heartbeats(self.servers[1], agent_id)["heartbeats"], 1)
        # A server that took a connection of the heartbeat is stopped.
        after = self.sessions()
        took = [i for i, name in enumerate(("fleet1", "fleet2")) if after[name] > before[name]]
        self.assertTrue(took, (before, after))
        gone, left = self.servers[took[0]], self.servers[1 - took[0]]
        survivor = "fleet%d" % (2 - took[0])
        gone.stop()
        before = self.sessions()

        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out + self.prefix.log_text())
        self.assertTrue(out.endswith("Heartbeat sent to %s.\n" % url), out)
        self.assertEqual(self.heartbeats(left, agent_id)["heartbeats"], 2)
        after = self.sessions()
        self.assertGreater(after[survivor], before[survivor], (before, after))


if __name__ == "__main__":
    unittest.main()
