"""The fleet client against the real fleet server (tallowguard-server) on
127.0.0.1: enrolment, heartbeats with every policy, remote commands run by
the protection loop, detection and bug reports, the threat feed, over HTTP
and over HTTPS with a test CA."""
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

import fleet_server
import samples
from fleet_server import FleetServer, strings_in
from fleet_standin import CuttingProxy
from harness import BUILD, PrefixTest, wait_for

SHELL_TESTS = os.path.join(BUILD, "shell_tests.exe")
DASH = "\u2014".encode("utf-8").decode("latin-1")  # the em dash as the log's bytes read
TG_LEDGER = "commands.txt"  # the data folder's record of the commands run
NEEDS_SERVER = unittest.skipUnless(
    fleet_server.available(),
    "the fleet server is not built (TG_SERVER=%r): build native first" % fleet_server.SERVER)


def agents(server):
    data = server.admin_json("agents")
    return data if isinstance(data, list) else data.get("agents", [])


class FleetTest(PrefixTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = cls.start_server()
        cls.addClassCleanup(cls.server.stop)
        # The remote reboot is recorded, never carried out.
        cls.prefix.env["TALLOWGUARD_TEST_NO_REBOOT"] = "1"

    @classmethod
    def start_server(cls):
        return FleetServer()

    def server_url(self):
        return self.server.url()

    def setUp(self):
        super().setUp()
        self.prefix.write("config.ini", "paused=0\n")
        rc, out = self.prefix.run("--set-server", self.server_url())
        self.assertEqual(rc, 0, out)

    def config(self):
        return self.prefix.read("config.ini")

    def config_value(self, key):
        for line in self.config().split("\n"):
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return None

    def register(self):
        rc, out = self.prefix.run("--register")
        self.assertEqual(rc, 0, out + self.prefix.log_text())
        agent_id = self.config_value("install_id")
        self.assertTrue(agent_id, self.config())
        return agent_id, out

    def child(self, *args, timeout=120):
        return self.prefix.run("--child", *args, exe=SHELL_TESTS, timeout=timeout)


@NEEDS_SERVER
class OverHttp(FleetTest):

    def test_register_new_then_already_registered(self):
        agent_id, out = self.register()
        # The log lines are echoed on the console before the confirmation.
        self.assertTrue(out.endswith("\nRegistered with %s (install id %s).\n"
                                     % (self.server_url(), agent_id)), out)
        self.assertTrue(self.config_value("install_token"))
        self.assertIn("[INFO] cloud: registered id=%s\n" % agent_id, self.prefix.log_text())
        listed = agents(self.server)
        self.assertIn(agent_id, list(strings_in(listed)))
        self.assertIn("1.4.4", list(strings_in(listed)))
        rc, out = self.prefix.run("--register")
        self.assertEqual((rc, out), (0, "Already registered with %s (install id %s).\n"
                                     % (self.server_url(), agent_id)))
        self.assertEqual(len(agents(self.server)), len(listed))

    def test_heartbeat_applies_every_policy_and_hands_them_back(self):
        agent_id, _ = self.register()
        self.prefix.write("config.ini", self.config() + "scan_days=2\nscan_time=04:00\n"
                          "scan_freq=weekly\nexclusions=E:\\mine\n")
        policies = {
            "policy_realtime": "false", "policy_scan_hours": "168", "policy_firewall": "false",
            "policy_webprotect": "false", "policy_rtp": "false", "policy_usb": "false",
            "policy_lock_toggles": "true", "policy_feed_hours": "24",
            "policy_rw_sens": '"aggressive"', "policy_quar_action": '"delete"',
            "policy_scan_days": '"1,3"', "policy_scan_time": '"2:30"',
            "policy_scan_frequency": '"monthly"',
            "policy_exclusions": '"C:\\\\first ; ; D:\\\\second  "',
            "policy_tamper_pin": "true",
        }
        for key, value in policies.items():
            self.server.admin("policy", "set", key, value, "--agent", agent_id)
        # The server refuses what the agent would ignore.
        for key, value in (("policy_scan_hours", "169"), ("policy_scan_days", '"7,1,1, 3"')):
            rc, _, err = self.server.admin("policy", "set", key, value, check=False)
            self.assertEqual(rc, 1, key)
            self.assertTrue(err.strip(), key)

        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.endswith("\nHeartbeat sent to %s.\n" % self.server_url()), out)
        want = {"scan_interval_hours": "168", "firewall": "0", "webprotect": "0",
                "advanced_rtp": "0", "usb_guard": "0", "policy_lock": "1",
                "feed_refresh_hours": "24", "rw_sensitivity": "aggressive",
                "quar_action": "delete", "scan_days": "1,3", "scan_time": "02:30",
                "scan_freq": "monthly", "scan_sched_managed": "1", "scan_days_local": "2",
                "scan_time_local": "04:00", "scan_freq_local": "weekly",
                "exclusions": "C:\\first;D:\\second", "exclusions_managed": "1",
                "exclusions_local": "E:\\mine", "tamper_required": "1"}
        for key, value in want.items():
            self.assertEqual(self.config_value(key), value, key)
        log = self.prefix.log_text()
        for line in ("cloud: policy realtime=0", "cloud: policy scan_interval_hours=168",
                     "cloud: policy firewall=0", "firewall disabled",
                     "cloud: policy webprotect=0", "web protection disabled",
                     "cloud: policy advanced_rtp=0", "advanced real-time protection disabled",
                     "cloud: policy usb_guard=0", "usb guard disabled",
                     "cloud: policy lock_toggles=1", "cloud: policy feed_refresh_hours=24",
                     "cloud: policy ransomware_sensitivity=aggressive",
                     "cloud: policy quarantine_action=delete",
                     "cloud: policy scan schedule 1,3 @ 02:30",
                     "cloud: policy scan_frequency=monthly",
                     "cloud: policy exclusions=2 entries", "cloud: policy tamper_pin=1"):
            self.assertIn("[INFO] %s\n" % line, log)
        # A second heartbeat with the same policies: the guards are not
        # switched again.
        rc, _ = self.prefix.run("--heartbeat")
        self.assertEqual(log.count("firewall disabled"),
                         self.prefix.log_text().count("firewall disabled"))

        # Released: the user's own schedule and exclusions come back.
        self.server.admin("policy", "set", "policy_scan_days", '""', "--agent", agent_id)
        self.server.admin("policy", "set", "policy_exclusions", '""', "--agent", agent_id)
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        for key, value in (("scan_days", "2"), ("scan_time", "04:00"), ("scan_freq", "weekly"),
                           ("scan_sched_managed", "0"), ("exclusions", "E:\\mine"),
                           ("exclusions_managed", "0")):
            self.assertEqual(self.config_value(key), value, key)
        log = self.prefix.log_text()
        self.assertIn("[INFO] cloud: policy released scan schedule to local control "
                      "(restored '2')\n", log)
        self.assertIn("[INFO] cloud: policy released exclusions to local control\n", log)
        listed = json.dumps(agents(self.server))
        self.assertIn(agent_id, listed)

    def test_the_loop_runs_queued_commands_acts_on_policies_and_reports(self):
        agent_id, _ = self.register()
        downloads = self.prefix.user_dir("Downloads")
        os.makedirs(downloads, exist_ok=True)
        for name in os.listdir(downloads):
            path = os.path.join(downloads, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        name = "O'Brien & Co \u00e9t\u00e9.com"
        with open(os.path.join(downloads, name), "wb") as f:
            f.write(samples.eicar())
        # The scan lists the folders of C:\\Users.
        windows_path = "C:\\Users\\%s\\Downloads\\%s" % (self.prefix.user, name)

        self.server.admin("policy", "set", "policy_realtime", "false", "--agent", agent_id)
        self.server.admin("command", "scan-now", "--agent", agent_id)
        self.server.admin("command", "reboot-now", "--agent", agent_id)
        start = len(self.prefix.log_text())
        proc = self.prefix.start("--child", "fleet-loop", "40", exe=SHELL_TESTS)
        try:
            log = lambda: self.prefix.log_text()[start:]
            self.assertTrue(wait_for(lambda: "cloud: policy realtime=0" in log(), 90), log())
            for line in ("engine: remote scan-now", "manual quick scan done",
                         "engine: reboot-now %s not rebooting (TALLOWGUARD_TEST_NO_REBOOT is "
                         "set)" % DASH):
                self.assertTrue(wait_for(lambda: line in log(), 60), line + "\n" + log())
            # The watchers now leave new files alone.
            kept = os.path.join(downloads, "kept.com")
            with open(kept, "wb") as f:
                f.write(samples.eicar())
            time.sleep(4)
            self.assertTrue(os.path.exists(kept), "realtime ignored the policy:\n" + log())
            self.assertNotIn("REALTIME DETECTED", log())
        finally:
            # The loop ends at its next round once the service's stop event
            # is signalled (or by itself after 40 s).
            self.child("set-stop-event", timeout=60)
            proc.wait(timeout=120)
            proc.stdout.close()
        self.assertIn("engine: running remote command: scan-now", log())
        detections = self.server.admin_json("detections")
        self.assertIn(windows_path, list(strings_in(detections)), json.dumps(detections))
        self.assertIn("EICAR-Test-File", list(strings_in(detections)))

    def test_a_server_set_while_the_loop_runs_is_kept_and_used(self):
        self.register()
        other = FleetServer()
        self.addCleanup(other.stop)
        proc = self.prefix.start("--child", "fleet-loop", "60", exe=SHELL_TESTS)
        try:
            self.assertTrue(wait_for(lambda: "realtime: " in self.prefix.log_text(), 60))
            rc, out = self.prefix.run("--set-server", other.url())
            self.assertEqual(rc, 0, out)
            # At its next heartbeat the loop enrols with the new server, and
            # what --set-server stored is never written back.
            self.assertTrue(wait_for(lambda: agents(other), 60), self.prefix.log_text())
            self.assertEqual(self.config_value("server_url"), other.url())
            new_id = self.config_value("install_id")
            self.assertTrue(new_id)
            self.assertIn(new_id, list(strings_in(agents(other))))
        finally:
            self.child("set-stop-event", timeout=60)
            proc.wait(timeout=120)
            proc.stdout.close()
        self.assertEqual(self.config_value("server_url"), other.url())
        self.assertEqual(self.config_value("install_id"), new_id)

    def test_one_shot_scans_report_what_they_find(self):
        self.register()
        folder = self.prefix.c("tgscan")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "found.com"), "wb") as f:
            f.write(samples.eicar())
        rc, out = self.prefix.run("--scan", "C:\\tgscan")
        self.assertEqual(rc, 0, out)
        self.assertIn("QUARANTINED", out)
        detections = list(strings_in(self.server.admin_json("detections")))
        self.assertIn("C:\\tgscan\\found.com", detections)

    def test_a_one_shot_scan_not_yet_enrolled_enrols_and_reports(self):
        # The server is set (setUp) but nothing registered yet: the scan's
        # detection still reaches it, once the run has enrolled.
        self.assertFalse(self.config_value("install_id"))
        folder = self.prefix.c("tgscan2")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(folder, exist_ok=True)
        for name in ("one.com", "two.com"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(samples.eicar())
        mark = len(self.prefix.log_text())
        rc, out = self.prefix.run("--scan", "C:\\tgscan2")
        self.assertEqual(rc, 0, out)
        agent_id = self.config_value("install_id")
        self.assertTrue(agent_id, self.prefix.log_text()[mark:])
        self.assertEqual(self.prefix.log_text()[mark:].count("cloud: registered id="), 1)
        detections = list(strings_in(self.server.admin_json("detections")))
        for name in ("one.com", "two.com"):
            self.assertIn("C:\\tgscan2\\" + name, detections)
        self.assertIn(agent_id, list(strings_in(agents(self.server))))

    def test_reports_and_feed_carry_their_fields_exactly(self):
        self.register()
        description = 'line one\nsays "hi" & \\ bye \u00e9'
        rc, out = self.child("fleet", "bug-report", description, "diag\ttext")
        self.assertEqual((rc, out.strip()), (0, "sent=1"), out)
        reports = list(strings_in(self.server.admin_json("bug-reports")))
        self.assertIn(description, reports)
        self.assertIn("diag\ttext", reports)

        path = 'C:\\a "quoted" & b\\\u00e9\\x.exe'
        rc, out = self.child("fleet", "detection", "HEUR:DoubleExtension", path)
        self.assertEqual(rc, 0, out)
        self.assertIn(path, list(strings_in(self.server.admin_json("detections"))))

        self.server.admin("feed", "add-domain", "evil.example")
        self.server.admin("feed", "add-ip", "203.0.113.9")
        rc, out = self.child("fleet", "feed")
        self.assertEqual(rc, 0, out)
        feed = json.loads(out.split("feed=", 1)[1])
        self.assertIn("evil.example", feed["domains"])
        self.assertIn("203.0.113.9", feed["ips"])

    def test_a_wrong_token_is_refused_and_changes_nothing(self):
        self.register()
        text = self.config().replace("install_token=", "install_token=x")
        self.prefix.write("config.ini", text)
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"^\[WARN\] cloud: HTTP 4\d\d for %s/api/heartbeat\n"
                              r"\[WARN\] cloud: heartbeat failed \(offline\?\)\n"
                              r"Heartbeat failed\.\n$" % re.escape(self.server_url()))
        self.assertEqual(self.config(), text)


@NEEDS_SERVER
class LostAnswers(FleetTest):
    """Commands with ids through a proxy that drops an answer: sent again
    by the server, run once by the agent, also across a restart."""

    def loop(self, until, timeout=120):
        start = len(self.prefix.log_text())
        proc = self.prefix.start("--child", "fleet-loop", "90", exe=SHELL_TESTS)
        try:
            self.assertTrue(wait_for(until, timeout), self.prefix.log_text()[start:])
        finally:
            self.child("set-stop-event", timeout=60)
            proc.wait(timeout=120)
            proc.stdout.close()
        return self.prefix.log_text()[start:]

    def command(self, cid):
        return [c for c in self.server.admin_json("commands") if c["id"] == cid][0]

    def test_a_cut_answer_is_sent_again_and_the_command_runs_once(self):
        proxy = CuttingProxy(self.server.port, cuts=1)
        self.addCleanup(proxy.close)
        rc, out = self.prefix.run("--set-server", proxy.url)
        self.assertEqual(rc, 0, out)
        # What an earlier enrolment ran is forgotten with it: its ids are
        # another server's (this one's first command is 1 too).
        self.prefix.write(TG_LEDGER, "1 done 1 another server's command\n")
        agent_id, _ = self.register()
        self.assertFalse(os.path.exists(os.path.join(self.prefix.data_dir, TG_LEDGER)))
        self.server.admin("command", "scan-now", "--agent", agent_id)
        cid = self.server.admin_json("commands")[0]["id"]
        log = self.loop(lambda: self.command(cid)["state"] == "done")
        self.assertEqual(proxy.cut, [[cid]])
        # Sent again after the cut, then no more once acknowledged.
        carried = [i for i, ids in enumerate(proxy.answers) if cid in ids]
        self.assertGreaterEqual(len(carried), 2, proxy.answers)
        self.assertEqual(log.count("engine: remote scan-now"), 1, log)
        self.assertRegex(self.command(cid)["text"], r"^\d+ files, \d+ threats$")
        acked = [b for b in proxy.sent if any(a["id"] == cid for a in b.get("acked", []))]
        self.assertEqual(acked[0]["acked"][0]["outcome"], "done")
        self.assertIn("%d done " % cid, self.prefix.read(TG_LEDGER))

        # The server forgets the acknowledgement and sends the id again: the
        # restarted agent remembers running it and only acknowledges it.
        db = sqlite3.connect(self.server.db)
        db.execute("UPDATE commands SET acked = NULL, outcome = '', text = '' WHERE id = ?",
                   (cid,))
        db.commit()
        db.close()
        self.assertEqual(self.command(cid)["state"], "sent")
        log = self.loop(lambda: self.command(cid)["state"] == "done")
        self.assertNotIn("engine: remote scan-now", log)
        self.assertIn("cloud: remote command %d ran already" % cid, log)


@NEEDS_SERVER
class StopReasons(FleetTest):
    """The installed service tells the server why it goes quiet."""

    def setUp(self):
        pass  # the install below sets the server

    def tearDown(self):
        self.prefix.uninstall_agent()

    def state(self):
        return [a["state"] for a in agents(self.server)]

    def test_service_stop_then_uninstall(self):
        self.prefix.reset_data()
        rc, out = self.prefix.install_agent(server_url=self.server.url())
        self.assertEqual(rc, 0, out)
        self.assertTrue(wait_for(lambda: self.state() == ["online"], 120),
                        self.prefix.log_text())
        subprocess.run(["wine", "sc", "stop", "Tallowguard"], env=self.prefix.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        self.assertTrue(wait_for(lambda: self.state() == ["stopped (service stop)"], 60),
                        (self.state(), self.prefix.log_text()))
        self.assertIn("cloud: told the server: stopping (service stop)", self.prefix.log_text())
        rc, out = self.prefix.uninstall_agent()
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.state(), ["uninstalled"])


@NEEDS_SERVER
class OverHttps(FleetTest):

    @classmethod
    def start_server(cls):
        cls.ca_dir = tempfile.mkdtemp(prefix="tgca-")
        cls.addClassCleanup(shutil.rmtree, cls.ca_dir, True)
        cls.ca_der, cert, key = fleet_server.make_test_ca(cls.ca_dir)
        return FleetServer(tls_cert=cert, tls_key=key)

    def server_url(self):
        return self.server.url("localhost")

    def test_untrusted_then_trusted_ca(self):
        rc, out = self.prefix.run("--register")
        self.assertEqual(rc, 1, out)
        self.assertIn("[WARN] cloud: register failed (offline?)\n", self.prefix.log_text())
        rc, out = self.child("add-root-cert", self.prefix.win_path(self.ca_der))
        self.assertEqual((rc, out.strip()), (0, "added"), out)
        agent_id, out = self.register()
        self.assertIn(agent_id, list(strings_in(agents(self.server))))
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.endswith("Heartbeat sent to %s.\n" % self.server_url()), out)

        # TLS 1.0 and 1.1 are never offered: a server that speaks nothing
        # newer is refused in the handshake, fast; the same server on TLS
        # 1.2 gets past it (its -www answer ends only by closing the
        # connection, which Wine does not see over TLS: the request then
        # runs into its 5 s waits, or succeeds).
        for version, refused in (("-tls1_1", True), ("-tls1_2", False)):
            with self.subTest(version=version):
                port = free_port()
                tls = subprocess.Popen(
                    ["openssl", "s_server", "-www", "-accept", "127.0.0.1:%d" % port,
                     "-cert", os.path.join(self.ca_dir, "server.pem"),
                     "-key", os.path.join(self.ca_dir, "server.key"), version,
                     "-cipher", "DEFAULT@SECLEVEL=0"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(wait_for(lambda: port_open(port), 10))
                    rc, out = self.child("http", "GET", "https://localhost:%d/" % port, "-",
                                         "5000")
                    self.assertEqual(rc, 0, out)
                    m = re.match(r"rc=(-?\d+) ms=(\d+) ", out)
                    self.assertTrue(m, out)
                    quick_failure = m.group(1) == "-1" and int(m.group(2)) < 4000
                    self.assertEqual(quick_failure, refused, out)
                finally:
                    tls.kill()
                    tls.wait()

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    unittest.main()
