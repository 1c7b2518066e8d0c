"""Firewall blocking and web protection against the real fleet server's
threat feed, under Wine: the hosts section written (bytes compared), the
netsh command lines the agent ran (recorded by a stand-in put at the
prefix's system32\\netsh.exe, as Wine's own netsh does nothing), what a
failing netsh leaves, the policy switches on and off without a restart,
and uninstall removing rules and section. A netsh.exe in the agent's own
or current folder is never run."""
import os
import shutil
import sqlite3
import subprocess
import time

from harness import BUILD, EXE, SYSTEM_DIR, wait_for
from test_fleet import NEEDS_SERVER, SHELL_TESTS, FleetTest

RECORDER = os.path.join(BUILD, "netsh_recorder.exe")
SYSTEM_NETSH = "C:\\windows\\system32\\netsh.exe"
# Where that name leads the program (syswow64 for a 32-bit one on 64-bit
# Windows): the recorder is put there, and names itself so.
NETSH_IMAGE = "C:\\windows\\%s\\netsh.exe" % SYSTEM_DIR
BEGIN = "# >>> Tallowguard Web Protection BEGIN\r\n"
END = "# <<< Tallowguard Web Protection END\r\n"
USER_BEFORE = "# the user's own\r\n127.0.0.1 localhost\r\n"
USER_AFTER = "10.0.0.5 nas.home\r\n"
# Feed addresses that would cut the PC off from itself, its network or the
# fleet server (here on 127.0.0.1): each is skipped with a WARN.
UNBLOCKABLE = (("10.0.0.0/8", "a range wider than /16"), ("127.0.0.1", "loopback"),
               ("224.0.0.1", "multicast"), ("::/1", "a range wider than /32"))
# Feed domains that are no host names: each is skipped with a WARN.
HOSTILE_DOMAINS = ("bad host.example", "x#y.example", "localhost", "127.0.0.1", "::1",
                   "*.example", "-flag", "com")


def delete(address):
    return ('%s|"%s" advfirewall firewall delete rule name="Tallowguard Block %s"'
            % (NETSH_IMAGE, SYSTEM_NETSH, address))


def add(address):
    return ('%s|"%s" advfirewall firewall add rule name="Tallowguard Block %s" dir=out '
            'action=block remoteip=%s enable=yes profile=any'
            % (NETSH_IMAGE, SYSTEM_NETSH, address, address))


@NEEDS_SERVER
class FeedGuards(FleetTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.prefix
        shutil.copyfile(RECORDER, p.c("windows", SYSTEM_DIR, "netsh.exe"))
        rc = subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\DllOverrides", "/v",
                             "netsh.exe", "/t", "REG_SZ", "/d", "native", "/f"], env=p.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=60).returncode
        if rc != 0:
            raise RuntimeError("could not prefer the recording netsh (%d)" % rc)

    def setUp(self):
        super().setUp()
        self.netsh_dir = self.prefix.c("tgtest-netsh")
        shutil.rmtree(self.netsh_dir, ignore_errors=True)
        self.hosts = self.prefix.c("windows", "system32", "drivers", "etc", "hosts")
        # The user's lines around a section an earlier version left.
        self.write_hosts(USER_BEFORE + BEGIN + "0.0.0.0 old.example\r\n" + END + USER_AFTER)
        with sqlite3.connect(self.server.db) as db:
            db.execute("DELETE FROM feed")
        # Both guards off: the policies below switch them on.
        self.prefix.write("config.ini", self.config() + "firewall=0\nwebprotect=0\n")

    def write_hosts(self, text):
        with open(self.hosts, "wb") as f:
            f.write(text.encode("latin-1"))

    def read_hosts(self):
        # Wine's ReplaceFileW moves the old file aside before it moves the
        # new one in: a read that falls between the two finds no file, so a
        # missing file is read again for a moment before it counts.
        for attempt in range(41):
            try:
                with open(self.hosts, "rb") as f:
                    return f.read().decode("latin-1")
            except FileNotFoundError:
                if attempt == 40:
                    raise
                time.sleep(0.05)

    def calls(self):
        path = os.path.join(self.netsh_dir, "calls.log")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return f.read().decode("utf-8").splitlines()

    def netsh_exit(self, code):
        os.makedirs(self.netsh_dir, exist_ok=True)
        with open(os.path.join(self.netsh_dir, "exit.txt"), "w") as f:
            f.write("%d\n" % code)

    def feed(self, domains, ips, raw=()):
        for d in domains:
            self.server.admin("feed", "add-domain", d)
        for ip in ips:
            self.server.admin("feed", "add-ip", ip)
        # What the server's admin refuses, straight into its store: a feed
        # that carries hostile text.
        with sqlite3.connect(self.server.db) as db:
            for kind, value in raw:
                db.execute("INSERT INTO feed(kind, value) VALUES(?, ?)", (kind, value))

    def policies(self, agent_id, on):
        for key in ("policy_firewall", "policy_webprotect"):
            self.server.admin("policy", "set", key, "true" if on else "false", "--agent",
                              agent_id)

    def heartbeat(self):
        start = len(self.prefix.log_text())
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        return self.prefix.log_text()[start:]

    def blocked_list(self):
        path = os.path.join(self.prefix.data_dir, "fw_blocked.txt")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def test_1_policies_switch_both_guards_on_and_off_without_a_restart(self):
        agent_id, _ = self.register()
        self.feed(["evil.example", "phish.example"], ["203.0.113.9", "2001:DB8:0:0::1"],
                  raw=[("ip", "1.2.3.4 action=allow"), ("ip", '5.6.7.8" dir=in')] +
                  [("ip", a) for a, _ in UNBLOCKABLE] +
                  [("domain", d) for d in HOSTILE_DOMAINS])
        self.policies(agent_id, True)
        log = self.heartbeat()
        # The firewall is switched on first: its feed sync removes the old
        # section (web protection still off) and blocks the addresses; the
        # second sync, once web protection is on, writes the section.
        self.assertEqual(self.read_hosts(),
                         USER_BEFORE + USER_AFTER + BEGIN + "0.0.0.0 evil.example\r\n"
                         "0.0.0.0 phish.example\r\n" + END)
        # The server lists addresses sorted: 2001:DB8:0:0::1 before 203.0.113.9.
        self.assertEqual(self.calls(), [delete("2001:db8::1"), add("2001:db8::1"),
                                        delete("203.0.113.9"), add("203.0.113.9")])
        self.assertEqual(self.blocked_list(), "2001:db8::1\r\n203.0.113.9\r\n")
        for line in ("[INFO] firewall enabled\n", "[INFO] web protection enabled\n",
                     "[INFO] webprotect: hosts section removed\n",
                     "[WARN] firewall: not an IP address, skipped: 1.2.3.4 action=allow\n",
                     '[WARN] firewall: not an IP address, skipped: 5.6.7.8" dir=in\n',
                     "[INFO] firewall: blocked 2001:db8::1\n",
                     "[INFO] firewall: blocked 203.0.113.9\n",
                     "[INFO] webprotect: hosts blocklist updated (2 domains)\n",
                     "[INFO] webprotect: feed sync done (%d domains, %d ips)\n"
                     % (2 + len(HOSTILE_DOMAINS), 4 + len(UNBLOCKABLE))):
            self.assertIn(line, log)
        for address, why in UNBLOCKABLE:
            self.assertIn("[WARN] firewall: not blocked (%s): %s\n" % (why, address), log)
        for d in HOSTILE_DOMAINS:
            self.assertIn("[WARN] webprotect: feed domain skipped (not a host name): %s\n" % d, log)
        self.assertRegex(self.config_value("threat_feed_sync"), r"^\d{4}-\d\d-\d\d \d\d:\d\d$")

        # A feed without one of the addresses: its rule goes, the other stays.
        self.server.admin("feed", "remove-ip", "203.0.113.9")
        self.server.admin("feed", "remove-domain", "phish.example")
        os.remove(os.path.join(self.netsh_dir, "calls.log"))
        rc, out = self.child("fleet", "feed-sync")
        self.assertEqual((rc, out), (0, "applied=1\n"))  # evil.example; nothing newly blocked
        self.assertEqual(self.calls(), [delete("203.0.113.9")])
        self.assertEqual(self.blocked_list(), "2001:db8::1\r\n")
        self.assertEqual(self.read_hosts(),
                         USER_BEFORE + USER_AFTER + BEGIN + "0.0.0.0 evil.example\r\n" + END)

        # Both switched off by policy: every rule and the section go.
        os.remove(os.path.join(self.netsh_dir, "calls.log"))
        self.policies(agent_id, False)
        log = self.heartbeat()
        self.assertEqual(self.calls(), [delete("2001:db8::1")])
        self.assertEqual(self.blocked_list(), "")
        self.assertEqual(self.read_hosts(), USER_BEFORE + USER_AFTER)
        for line in ("[INFO] firewall disabled\n", "[INFO] firewall: cleared 1 Tallowguard rules\n",
                     "[INFO] web protection disabled\n",
                     "[INFO] webprotect: hosts section removed\n"):
            self.assertIn(line, log)

    def test_2_a_failing_netsh_leaves_no_rule_listed(self):
        agent_id, _ = self.register()
        self.feed(["evil.example"], ["198.51.100.7"])
        self.netsh_exit(1)
        self.policies(agent_id, True)
        log = self.heartbeat()
        # Each of the two syncs tries once; neither lists the address.
        self.assertEqual(self.calls(), [delete("198.51.100.7"), add("198.51.100.7")] * 2)
        self.assertEqual(log.count("[WARN] firewall: netsh failed for 198.51.100.7 (rc=1)\n"), 2)
        self.assertEqual(self.blocked_list(), "")
        self.assertNotIn("firewall: blocked", log)
        # The hosts section does not depend on netsh.
        self.assertEqual(self.read_hosts(), USER_BEFORE + USER_AFTER + BEGIN +
                         "0.0.0.0 evil.example\r\n" + END)
        # Once netsh works again, the next sync blocks it.
        os.remove(os.path.join(self.netsh_dir, "exit.txt"))
        rc, out = self.child("fleet", "feed-sync")
        self.assertEqual((rc, out), (0, "applied=2\n"))
        self.assertEqual(self.calls()[4:], [delete("198.51.100.7"), add("198.51.100.7")])
        self.assertEqual(self.blocked_list(), "198.51.100.7\r\n")

    def run_beside(self, *args):
        """Runs a copy of the program in C:\\tgtest-agent with C:\\tgtest-cwd as
        its current folder; both hold a netsh.exe that must never run."""
        agent_dir, cwd = self.prefix.c("tgtest-agent"), self.prefix.c("tgtest-cwd")
        for d in (agent_dir, cwd):
            os.makedirs(d, exist_ok=True)
            shutil.copyfile(RECORDER, os.path.join(d, "netsh.exe"))
        shutil.copyfile(EXE, os.path.join(agent_dir, "Tallowguard.exe"))
        p = subprocess.run(["wine", "C:\\tgtest-agent\\Tallowguard.exe"] + list(args),
                           env=self.prefix.env, cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=180)
        return p.returncode, p.stdout.decode("latin-1").replace("\r\n", "\n")

    def test_3_uninstall_removes_rules_and_section_and_no_netsh_beside_it_runs(self):
        agent_id, _ = self.register()
        self.feed(["evil.example"], ["198.51.100.7"], raw=[("ip", "2001:db8::/32")])
        self.policies(agent_id, True)
        rc, out = self.run_beside("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.blocked_list(), "198.51.100.7\r\n2001:db8::/32\r\n")
        self.assertIn(BEGIN + "0.0.0.0 evil.example\r\n" + END, self.read_hosts())
        rc, out = self.run_beside("--uninstall")
        self.assertEqual(rc, 0, out)
        self.assertIn("Removing firewall rules and web-protection hosts entries...\n", out)
        calls = self.calls()
        self.assertEqual(calls[-2:], [delete("198.51.100.7"), delete("2001:db8::/32")])
        # Every netsh that ran is the system folder's.
        self.assertEqual({c.split("|", 1)[0] for c in calls}, {NETSH_IMAGE})
        self.assertEqual(self.blocked_list(), "")
        self.assertEqual(self.read_hosts(), USER_BEFORE + USER_AFTER)

    def attrib(self, *args):
        p = subprocess.run(["wine", "cmd", "/c", "attrib"] + list(args) +
                           ["C:\\windows\\system32\\drivers\\etc\\hosts"], env=self.prefix.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=60)
        return p.stdout.decode("latin-1")

    def test_4_the_hosts_file_is_replaced_whole_or_left_alone(self):
        self.register()
        self.feed(["evil.example"], [])
        self.prefix.write("config.ini", self.config().replace("webprotect=0", "webprotect=1"))
        # Its attributes stay with the file, and no temporary file is left.
        self.attrib("+h")
        self.assertIn("H", self.attrib().split("C:")[0])
        rc, out = self.child("fleet", "feed-sync")
        self.assertEqual((rc, out), (0, "applied=1\n"))
        self.assertEqual(self.read_hosts(), USER_BEFORE + USER_AFTER + BEGIN +
                         "0.0.0.0 evil.example\r\n" + END)
        self.assertIn("H", self.attrib().split("C:")[0])
        self.attrib("-h")
        etc = os.path.dirname(self.hosts)
        self.assertEqual(sorted(n for n in os.listdir(etc) if n.lower().startswith("hosts")),
                         ["hosts"])
        # A hosts file over 4 MiB is not read, so it is not written either.
        big = USER_BEFORE + "#" * (4 * 1024 * 1024) + "\r\n"
        self.write_hosts(big)
        start = len(self.prefix.log_text())
        rc, out = self.child("fleet", "feed-sync")
        self.assertEqual((rc, out), (0, "applied=0\n"))
        self.assertEqual(self.read_hosts(), big)
        self.assertIn("[WARN] webprotect: hosts file is larger than 4 MiB (%d bytes), left "
                      "unchanged\n" % len(big), self.prefix.log_text()[start:])

    def test_4b_a_linked_hosts_file_keeps_its_target_and_utf16_is_left(self):
        self.register()
        self.feed(["evil.example"], [])
        self.prefix.write("config.ini", self.config().replace("webprotect=0", "webprotect=1"))
        # The hosts file a link to a file elsewhere: the section goes into
        # the file it names, and the link stays a link.
        target = self.prefix.c("tg-hosts-target")
        with open(target, "wb") as f:
            f.write(USER_BEFORE.encode("latin-1"))
        saved = self.read_hosts()
        os.remove(self.hosts)
        os.symlink(target, self.hosts)

        def restore():
            if os.path.lexists(self.hosts):
                os.remove(self.hosts)
            self.write_hosts(saved)
            if os.path.exists(target):
                os.remove(target)
        self.addCleanup(restore)
        rc, out = self.child("fleet", "feed-sync")
        self.assertEqual((rc, out), (0, "applied=1\n"))
        self.assertTrue(os.path.islink(self.hosts))
        with open(target, "rb") as f:
            self.assertEqual(f.read().decode("latin-1"),
                             USER_BEFORE + BEGIN + "0.0.0.0 evil.example\r\n" + END)
        # A UTF-16 hosts file is not rewritten.
        os.remove(self.hosts)
        utf16 = ("\ufeff" + USER_BEFORE).encode("utf-16-le")
        with open(self.hosts, "wb") as f:
            f.write(utf16)
        start = len(self.prefix.log_text())
        rc, out = self.child("fleet", "feed-sync")
        self.assertEqual((rc, out), (0, "applied=0\n"))
        with open(self.hosts, "rb") as f:
            self.assertEqual(f.read(), utf16)
        self.assertIn("[WARN] webprotect: the hosts file is not ANSI text (UTF-16?), left "
                      "unchanged\n", self.prefix.log_text()[start:])

    def test_4c_a_hosts_link_to_nothing_is_left_as_it_is(self):
        self.register()
        self.feed(["evil.example"], [])
        self.prefix.write("config.ini", self.config().replace("webprotect=0", "webprotect=1"))
        # A link whose target is gone has no final path: writing "the hosts
        # file" there would put a new file in the link's place.
        target = self.prefix.c("tg-hosts-gone")
        if os.path.exists(target):
            os.remove(target)
        saved = self.read_hosts()
        os.remove(self.hosts)
        os.symlink(target, self.hosts)

        def restore():
            if os.path.lexists(self.hosts):
                os.remove(self.hosts)
            self.write_hosts(saved)
            if os.path.lexists(target):
                os.remove(target)
        self.addCleanup(restore)
        start = len(self.prefix.log_text())
        rc, out = self.child("fleet", "feed-sync")
        self.assertEqual((rc, out), (0, "applied=0\n"))
        self.assertTrue(os.path.islink(self.hosts))
        self.assertEqual(os.readlink(self.hosts), target)
        self.assertFalse(os.path.lexists(target))
        etc = os.path.dirname(self.hosts)
        self.assertEqual(sorted(n for n in os.listdir(etc) if n.lower().startswith("hosts")),
                         ["hosts"])
        self.assertRegex(self.prefix.log_text()[start:],
                         r"\[WARN\] webprotect: the hosts file is a link to nothing \(\d+\), "
                         r"left unchanged\n")
        # No hosts file at all: one is made with the section.
        os.remove(self.hosts)
        rc, out = self.child("fleet", "feed-sync")
        self.assertEqual((rc, out), (0, "applied=1\n"))
        self.assertFalse(os.path.islink(self.hosts))
        self.assertEqual(self.read_hosts(), BEGIN + "0.0.0.0 evil.example\r\n" + END)
        self.assertEqual(sorted(n for n in os.listdir(etc) if n.lower().startswith("hosts")),
                         ["hosts"])

    def test_5_the_running_loop_follows_the_policies(self):
        agent_id, _ = self.register()
        self.feed(["evil.example"], ["198.51.100.7"])
        section = BEGIN + "0.0.0.0 evil.example\r\n" + END
        self.policies(agent_id, True)
        proc = self.prefix.start("--child", "fleet-loop", "90", exe=SHELL_TESTS)
        try:
            self.assertTrue(wait_for(lambda: section in self.read_hosts(), 60),
                            self.prefix.log_text())
            self.assertTrue(wait_for(lambda: self.blocked_list() == "198.51.100.7\r\n", 30))
            self.policies(agent_id, False)
            self.assertTrue(wait_for(lambda: self.read_hosts() == USER_BEFORE + USER_AFTER, 60),
                            self.prefix.log_text())
            self.assertTrue(wait_for(lambda: self.blocked_list() == "", 30))
            self.policies(agent_id, True)
            self.assertTrue(wait_for(lambda: section in self.read_hosts(), 60))
            self.assertTrue(wait_for(lambda: self.blocked_list() == "198.51.100.7\r\n", 30))
        finally:
            self.child("set-stop-event", timeout=60)
            proc.wait(timeout=120)
            proc.stdout.close()
        # Blocked, cleared, blocked again (the start-up sync, 30 s in, may add
        # calls that change nothing).
        calls = self.calls()
        self.assertTrue(set(calls) <= {delete("198.51.100.7"), add("198.51.100.7")}, calls)
        self.assertEqual(calls[-1], add("198.51.100.7"))
        self.assertGreaterEqual(calls.count(add("198.51.100.7")), 2)
