"""Advanced real-time protection in the real agent (`--service` run by hand):
the process guard, the USB guard (a removable drive made by Wine's mount
manager through the shell tests' `usb-drive` child) and the ransomware
heuristic on the Documents folder, with their switches turned while the
agent runs.

The programs the guards meet are copies of shell_tests.exe started with
`--child sleep`: each copy gets a tag of its own appended (so a digest of its
own) and, when it plays a threat, that digest is listed in signatures.db."""
import hashlib
import os
import re
import shutil
import subprocess
import time

import samples
from harness import BUILD, EXE, PrefixTest, wait_for

SHELL_TESTS = os.path.join(BUILD, "shell_tests.exe")
CONFIG = "server_url=\npaused=0\nadvanced_rtp=1\nusb_guard=1\nrw_sensitivity=normal\n"
LISTED = "Test.Rtp.Listed"


class Guards(PrefixTest):
    """Each test starts its own agent on fresh data and stops it at the end."""

    def setUp(self):
        super().setUp()
        self.work = self.prefix.c("tgwork")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.listed = []
        self.programs = []
        self.agent = None
        self.addCleanup(self.cleanup)

    def cleanup(self):
        for p in self.programs + ([self.agent] if self.agent else []):
            if p.poll() is None:
                p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()

    # -- programs -------------------------------------------------------------------

    def program(self, name, listed):
        """A copy of shell_tests.exe at C:\\tgwork\\name; its digest is listed
        as LISTED when `listed`. Returns its Windows path."""
        path = os.path.join(self.work, name)
        shutil.copyfile(SHELL_TESTS, path)
        with open(path, "ab") as f:
            f.write(b"tag:" + name.encode())
        if listed:
            with open(path, "rb") as f:
                self.listed.append(hashlib.sha256(f.read()).hexdigest())
        return "C:\\tgwork\\" + name

    def run_program(self, win_path):
        p = subprocess.Popen(["wine", win_path, "--child", "sleep", "120000"],
                             env=self.prefix.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.programs.append(p)
        return p

    # -- the agent ------------------------------------------------------------------

    def start_agent(self, config=CONFIG):
        self.prefix.write("config.ini", config)
        self.prefix.write("signatures.db", "".join("%s %s\n" % (d, LISTED) for d in self.listed))
        self.agent = self.prefix.start("--service")
        done = r"\tStartup scan complete\t\d+ files scanned - \d+ threats? found\n"
        self.assertTrue(wait_for(lambda: "rtp: ransomware heuristic watching" in self.log(),
                                 timeout=60.0), self.log())
        self.assertTrue(wait_for(lambda: re.search(done, self.data("notify.log")), timeout=90.0),
                        self.log())

    def set_config(self, text):
        path = os.path.join(self.prefix.data_dir, "config.ini")
        with open(path + ".tmp", "wb") as f:
            f.write(text.encode("latin-1"))
        os.replace(path + ".tmp", path)

    def log(self):
        return self.prefix.log_text()

    def data(self, name):
        try:
            return self.prefix.read(name)
        except FileNotFoundError:
            return ""

    def assert_stopped(self, proc, path, timeout=20.0):
        # Ended long before its two minutes. (The exit code the guard gives,
        # 1, does not reach the Linux side: wine itself exits with 0.)
        self.assertTrue(wait_for(lambda: proc.poll() is not None, timeout=timeout), self.log())
        self.assertTrue(wait_for(lambda: not os.path.exists(path), timeout=10.0), self.log())

    # -- the tests ------------------------------------------------------------------

    def test_process_guard_stops_new_threats_only_while_on(self):
        before = self.program("before.exe", listed=True)
        threat = self.program("threat.exe", listed=True)
        later = self.program("later.exe", listed=True)
        old = self.run_program(before)
        time.sleep(2)
        self.start_agent()
        self.assertIn("[INFO] rtp: advanced real-time protection started\n", self.log())

        bad = self.run_program(threat)
        self.assert_stopped(bad, os.path.join(self.work, "threat.exe"))
        self.assertRegex(self.log(), r"\[DETECT\] RTP process guard: threat=%s pid=\d+ %s rule=.*\n"
                         % (LISTED, re.escape(threat)))
        self.assertTrue(wait_for(lambda: threat in self.data("quarantine.db"), timeout=5.0))
        # Running before the guard started: left alone.
        self.assertIsNone(old.poll())
        self.assertEqual(self.log().count("RTP process guard"), 1)

        # Switched off (as a policy would), a new threat runs; switched on
        # again without a restart, it is stopped.
        self.set_config(CONFIG.replace("advanced_rtp=1", "advanced_rtp=0"))
        proc = self.run_program(later)
        time.sleep(6)
        self.assertIsNone(proc.poll())
        self.set_config(CONFIG)
        self.assert_stopped(proc, os.path.join(self.work, "later.exe"))

    def test_a_copy_of_the_agent_itself_is_not_stopped(self):
        # The setup run again from a user folder to repair the installation:
        # the agent's own program is no threat to its heuristics (it keeps the
        # API names they count out of its imports and strings), so the guard
        # lets it run.
        shutil.copyfile(EXE, os.path.join(self.work, "TallowguardSetup.exe"))
        rc, out = self.prefix.run("--scan", "C:\\tgwork\\TallowguardSetup.exe")
        self.assertEqual(rc, 0, out)
        self.assertIn("1 files, 0 threats", out)
        self.start_agent()
        setup = subprocess.Popen(["wine", "C:\\tgwork\\TallowguardSetup.exe", "--install"],
                                 env=self.prefix.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.programs.append(setup)  # waits at its first prompt
        time.sleep(6)  # three rounds of the process guard
        self.assertIsNone(setup.poll())
        self.assertNotIn("RTP process guard", self.log())
        self.assertTrue(os.path.exists(os.path.join(self.work, "TallowguardSetup.exe")))
        setup.stdin.close()

    def test_usb_drive_root_is_scanned_when_it_appears(self):
        stick = self.prefix.c("tgstick")
        shutil.rmtree(stick, ignore_errors=True)
        os.makedirs(os.path.join(stick, "tools"))
        eicar = samples.eicar()
        for name, data in (("autorun.inf", b"[autorun]\r\nopen=" + eicar + b"\r\n"),
                           ("setup.exe", b"MZ" + eicar), ("clean.exe", b"MZ clean"),
                           ("notes.txt", eicar), (os.path.join("tools", "deep.exe"), b"MZ" + eicar)):
            with open(os.path.join(stick, name), "wb") as f:
                f.write(data)
        self.start_agent()
        letter = "R"
        rc, _ = self.prefix.run("--child", "usb-drive", "insert", letter, "C:\\tgstick",
                                exe=SHELL_TESTS)
        self.assertEqual(rc, 0)
        self.addCleanup(self.prefix.run, "--child", "usb-drive", "remove", letter,
                        exe=SHELL_TESTS)
        arrived = "[INFO] rtp: USB drive arrived: R:\\ "
        self.assertTrue(wait_for(lambda: arrived in self.log(), timeout=30.0), self.log())
        for name in ("setup.exe", "autorun.inf"):
            self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(stick, name)),
                                     timeout=15.0), name + "\n" + self.log())
        for name in ("clean.exe", "notes.txt", os.path.join("tools", "deep.exe")):
            self.assertTrue(os.path.exists(os.path.join(stick, name)), name)
        db = self.data("quarantine.db")
        self.assertIn("R:\\setup.exe", db)
        self.assertIn("R:\\autorun.inf", db)
        self.assertEqual(self.log().count(arrived), 1)

    def test_ransomware_burst_stops_the_youngest_untrusted_program(self):
        documents = self.prefix.user_dir("Documents")
        for name in os.listdir(documents):
            full = os.path.join(documents, name)
            shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
        files = [os.path.join(documents, "report%02d.docx" % i) for i in range(50)]
        for path in files:
            with open(path, "wb") as f:
                f.write(b"original")
        suspect = self.program("encrypt.exe", listed=False)
        self.start_agent()
        proc = self.run_program(suspect)
        time.sleep(2)

        def change(paths):
            for path in paths:  # one write each, appended: one change record
                with open(path, "ab") as f:
                    f.write(b"x")

        change(files[:49])
        time.sleep(4)
        self.assertNotIn("RTP ransomware heuristic", self.log())
        self.assertIsNone(proc.poll())
        change(files[49:])
        self.assert_stopped(proc, os.path.join(self.work, "encrypt.exe"))
        self.assertIn("[DETECT] RTP ransomware heuristic: burst=50 suspect=%s\n" % suspect,
                      self.log())
        self.assertIn("|Ransomware.Behavior", self.data("quarantine.db"))
