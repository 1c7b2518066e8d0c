"""Installation as a user runs it: --install from a Downloads copy, a
repair over the running service, --set-mode tray and back, --uninstall; and
uninstall from broken states (service gone, a protection loop still
running, half installed)."""
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import (BUILD, EXE, INSTALL_DIR, INSTALLED_EXE, PROGRAM_FILES, SYSTEM_DIR, PrefixTest,
                     wait_for)

HKLM_UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tallowguard"
HKLM_RUN = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
HKCU_RUN = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\Tallowguard"
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tallowguard"
MENU_KEYS = (r"HKLM\SOFTWARE\Classes\*\shell\Tallowguard",
             r"HKLM\SOFTWARE\Classes\Directory\shell\Tallowguard")
SESSION_MANAGER = r"HKLM\System\CurrentControlSet\Control\Session Manager"
EXE_WIN = INSTALLED_EXE
# A port where nothing listens: the enrolment fails at once.
SERVER = "http://127.0.0.1:9"

PROMPTS = ("\nUpdate & monitoring server URL\n"
           "(Enter for standalone mode - no internet features)\n"
           ">Enrolment key (Enter for none): \nProtection mode:\n"
           "[1] Windows service (recommended) - silent, protects all users,\n"
           "    runs even when nobody is logged in\n"
           "[2] User interface (system tray) - clickable Tallowguard icon with\n"
           "    status, scans and quarantine; protects only while you are logged in\n"
           ">")
INSTALLED = ("\nTallowguard 1.4.4 installed (Windows service mode).\n"
             "Run \"Tallowguard --help\" from an elevated prompt for scan commands.\n")


def console_only(out):
    """The console text without the echoed log lines."""
    return re.sub(r"\[(INFO|WARN|ERROR|DETECT)\] [^\n]*\n", "", out)


class InstallTest(PrefixTest):

    def setUp(self):
        pass  # the tests of a class build on each other's installation

    def reg(self, key, value):
        return self.prefix.reg_query(key, value)

    def reg_default(self, key):
        _, out = self.prefix.reg("query", key, "/ve")
        for line in out.splitlines():
            parts = line.split(None, 2)
            if parts and parts[0] == "(Default)" and len(parts) == 3:
                return parts[2]
        return None

    def key_exists(self, key):
        return self.prefix.reg("query", key)[0] == 0

    def run_installed(self, *args):
        return self.prefix.run(*args, exe=EXE_WIN)

    def service_state(self):
        _, out = self.run_installed("--status")
        m = re.search(r"  Service   : (\S+)", out)
        return m.group(1) if m else out

    def menu_dir(self):
        return self.prefix.c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                             "Tallowguard")

    def user_data(self, *parts):
        return self.prefix.user_dir("AppData", "Local", "Tallowguard", *parts)

    def config(self):
        return self.prefix.read("config.ini")

    def program_processes(self):
        """Wine processes of this test's prefix running the installed program
        (other suites, run beside this one, have prefixes of their own)."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().replace(b"\0", b" ").decode("latin-1")
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if EXE_WIN.lower()[3:] not in args.lower():
                continue
            if ("WINEPREFIX=" + self.prefix.path).encode() in env:
                found.append(args)
        return found

    def setup_copy(self):
        """A copy of the program as the user's setup file in Downloads (a
        real folder, not Wine's link into $HOME): (Linux path, C: path)."""
        downloads = self.prefix.user_dir("Downloads")
        if os.path.islink(downloads):
            os.remove(downloads)
        os.makedirs(downloads, exist_ok=True)
        setup = os.path.join(downloads, "TallowguardSetup.exe")
        shutil.copyfile(EXE, setup)
        return setup, self.prefix.c_path(setup)

    def pending_deletions(self):
        """The paths Windows is to delete or rename at the next restart."""
        value = self.reg(SESSION_MANAGER, "PendingFileRenameOperations") or ""
        return [p[4:] if p.startswith("\\??\\") else p for p in value.split("\\0") if p]

    def tray_running(self):
        return any("--tray" in a for a in self.program_processes())

    def user_log(self):
        logs = self.user_data("logs")
        out = ""
        if os.path.isdir(logs):
            for name in sorted(os.listdir(logs)):
                with open(os.path.join(logs, name), "rb") as f:
                    out += f.read().decode("latin-1")
        return out

    def tray_started(self, since):
        """Whether a tray's engine has started (its window made before) since
        the user's log had `since` characters."""
        return re.search(r"\[INFO\] Tallowguard \S+ tray started \(pid \d+\)\n",
                         self.user_log()[since:])

    def assert_nothing_left(self):
        self.assertFalse(self.key_exists(SERVICE_KEY))
        self.assertIsNone(self.reg(HKLM_RUN, "Tallowguard"))
        self.assertIsNone(self.reg(HKCU_RUN, "Tallowguard"))
        self.assertFalse(self.key_exists(HKLM_UNINSTALL))
        self.assertFalse(self.key_exists(EVENT_SOURCE))
        for key in MENU_KEYS:
            self.assertFalse(self.key_exists(key), key)
        self.assertFalse(os.path.exists(self.menu_dir()))
        self.assertTrue(wait_for(lambda: not self.program_processes(), timeout=10.0),
                        self.program_processes())


class Life(InstallTest):
    """One installation's life, each test on the state the one before left."""

    def test_1_install_in_service_mode_from_downloads(self):
        self.prefix.reset_data()
        rc, out = self.prefix.install_agent(server_url=SERVER)
        self.assertEqual(rc, 0, out)
        self.assertEqual(console_only(out), PROMPTS + INSTALLED)
        log = self.prefix.log_text()
        for line in ("installing Tallowguard 1.4.4", "copied to " + EXE_WIN,
                     "registered Control Panel uninstall entry", "start menu shortcuts created",
                     "registered Explorer context menu",
                     "access rights set on C:\\ProgramData\\Tallowguard", "service registered "
                     "(Tallowguard Protection Service)", "service start requested",
                     "install complete"):
            self.assertIn("[INFO] %s\n" % line, log)
        self.assertNotIn("[ERROR]", log)
        self.assertNotIn("could not set service recovery actions", log)

        self.assertTrue(os.path.isfile(self.prefix.installed_exe))
        self.assertEqual(self.config(), "# Tallowguard configuration\nrealtime=1\n"
                         "scan_interval_hours=6\nquarantine=1\nserver_url=%s\n"
                         "install_mode=service\n" % SERVER)
        self.assertTrue(os.path.isfile(os.path.join(self.prefix.data_dir, "signatures.db")))
        for folder in ("quarantine", "logs"):
            self.assertTrue(os.path.isdir(os.path.join(self.prefix.data_dir, folder)))

        size = os.path.getsize(self.prefix.installed_exe) // 1024
        expected = {"DisplayName": "Tallowguard", "DisplayVersion": "1.4.4",
                    "Publisher": "Larchmere Software",
                    "InstallLocation": INSTALL_DIR,
                    "UninstallString": '"%s" --uninstall' % EXE_WIN, "DisplayIcon": EXE_WIN,
                    "NoModify": "0x1", "NoRepair": "0x1", "EstimatedSize": hex(size)}
        for value, data in expected.items():
            self.assertEqual(self.reg(HKLM_UNINSTALL, value), data, value)
        self.assertEqual(self.reg(HKLM_RUN, "Tallowguard"), '"%s" --notify' % EXE_WIN)
        self.assertIsNotNone(self.reg(EVENT_SOURCE, "EventMessageFile"))
        for key in MENU_KEYS:
            self.assertEqual(self.reg_default(key), "Scan with Tallowguard")
            self.assertEqual(self.reg(key, "Icon"), EXE_WIN)
            self.assertEqual(self.reg_default(key + r"\command"), '"%s" --scan "%%1"' % EXE_WIN)

        # The shortcuts are shell links to the program with their arguments.
        for name, args in (("Tallowguard.lnk", "--tray"),
                           ("Uninstall Tallowguard.lnk", "--uninstall")):
            with open(os.path.join(self.menu_dir(), name), "rb") as f:
                link = f.read()
            self.assertEqual(link[:4], b"\x4c\x00\x00\x00", name)  # a shell link header
            self.assertTrue(args.encode() in link or args.encode("utf-16-le") in link, name)

        self.assertEqual(self.reg(SERVICE_KEY, "ImagePath"), '"%s" --service' % EXE_WIN)
        self.assertEqual(self.reg(SERVICE_KEY, "DisplayName"), "Tallowguard Protection Service")
        self.assertEqual(self.reg(SERVICE_KEY, "Description"),
                         "Real-time antivirus protection: multi-user file monitoring, scheduled "
                         "scans, automatic quarantine, and managed updates.")
        self.assertEqual(self.reg(SERVICE_KEY, "Start"), "0x2")
        self.assertEqual(self.reg(SERVICE_KEY, "Type"), "0x10")
        self.assertEqual(self.reg(SERVICE_KEY, "ObjectName"), "LocalSystem")
        self.assertTrue(wait_for(lambda: "service running under SCM" in self.prefix.log_text()))
        rc, out = self.run_installed("--status")
        self.assertEqual(rc, 0)
        self.assertIn("  Installed : yes  (%s)\n" % EXE_WIN, out)
        self.assertIn("  Mode      : Windows service\n", out)
        self.assertIn("  Service   : RUNNING (automatic start, LocalSystem)\n", out)

    def test_2_repair_over_the_running_service(self):
        self.prefix.write("config.ini", self.config().replace("scan_interval_hours=6",
                                                              "scan_interval_hours=3\n# mine"))
        before = self.config()
        # An old binary path, as a move of the program would leave it.
        subprocess.run(["wine", "sc", "config", "Tallowguard", "binPath=",
                        r'"C:\Old\Tallowguard.exe" --service'], env=self.prefix.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        marks = len(self.prefix.log_text())
        rc, out = self.prefix.install_agent(server_url="http://127.0.0.1:8")
        self.assertEqual(rc, 0, out)
        self.assertTrue(console_only(out).endswith(INSTALLED))
        log = self.prefix.log_text()[marks:]
        self.assertIn("Tallowguard service stopping (clean)", log)
        self.assertIn("[INFO] service already registered: binary path refreshed\n", log)
        self.assertEqual(self.reg(SERVICE_KEY, "ImagePath"), '"%s" --service' % EXE_WIN)
        self.assertEqual(self.config(), before.replace(SERVER, "http://127.0.0.1:8"))
        self.assertTrue(wait_for(lambda: self.service_state() == "RUNNING"))

    def test_3_set_mode_tray_then_service(self):
        os.makedirs(self.user_data(), exist_ok=True)
        with open(self.user_data("config.ini"), "w") as f:
            f.write("# the user's own\n")
        rc, out = self.run_installed("--set-mode", "tray")
        self.assertEqual(rc, 0, out)
        text = console_only(out)
        self.assertTrue(text.startswith("Switching to user-interface (tray) mode...\n"), text)
        self.assertIn("Tray interface started. Look for the Tallowguard icon.\n", text)
        self.assertIn("[INFO] service registration removed\n", out)
        self.assertEqual(self.service_state(), "not")
        self.assertEqual(self.reg(HKCU_RUN, "Tallowguard"), '"%s" --tray' % EXE_WIN)
        self.assertIsNone(self.reg(HKLM_RUN, "Tallowguard"))
        with open(self.user_data("config.ini")) as f:
            self.assertEqual(f.read(), "# the user's own\ninstall_mode=tray\n")
        for name in ("stats.ini", "signatures.db"):
            self.assertTrue(os.path.isfile(self.user_data(name)), name)
        self.assertIn("install_mode=service", self.config())  # the machine's is left alone

        rc, out = self.run_installed("--set-mode", "service")
        self.assertEqual(rc, 0, out)
        self.assertEqual(console_only(out), "Switching to Windows service mode...\n"
                         "Service installed and started.\nStatus notifier will start at logon.\n")
        self.assertIsNone(self.reg(HKCU_RUN, "Tallowguard"))
        self.assertEqual(self.reg(HKLM_RUN, "Tallowguard"), '"%s" --notify' % EXE_WIN)
        self.assertEqual(self.reg(SERVICE_KEY, "ImagePath"), '"%s" --service' % EXE_WIN)
        self.assertTrue(wait_for(lambda: self.service_state() == "RUNNING"))
        self.assertIn("[INFO] access rights set on C:\\ProgramData\\Tallowguard\n", out)

    def test_3b_reinstall_in_the_other_mode_switches(self):
        # Over the service: the tray's setup, and nothing of the service left.
        mark = len(self.user_log())
        rc, out = self.prefix.install_agent(mode="tray")
        self.assertEqual(rc, 0, out)
        self.assertIn("[INFO] install: switching from service mode\n", out)
        self.assertEqual(self.service_state(), "not")
        self.assertIsNone(self.reg(HKLM_RUN, "Tallowguard"))
        self.assertEqual(self.reg(HKCU_RUN, "Tallowguard"), '"%s" --tray' % EXE_WIN)
        with open(self.user_data("config.ini")) as f:
            self.assertIn("install_mode=tray\n", f.read())
        _, status = self.run_installed("--status")
        self.assertIn("  Mode      : User interface (system tray)\n", status)
        # The tray's engine protects at once, not from the next logon.
        self.assertIn("Tray interface started. Look for the Tallowguard icon.\n", out)
        self.assertTrue(wait_for(lambda: self.tray_started(mark)), self.user_log()[mark:])
        # And back over the tray: the service runs, the tray's entry is gone.
        rc, out = self.prefix.install_agent(mode="service")
        self.assertEqual(rc, 0, out)
        self.assertIn("[INFO] install: switching from tray mode\n", out)
        self.assertIsNone(self.reg(HKCU_RUN, "Tallowguard"))
        self.assertEqual(self.reg(HKLM_RUN, "Tallowguard"), '"%s" --notify' % EXE_WIN)
        self.assertTrue(wait_for(lambda: self.service_state() == "RUNNING"))
        self.assertIn("install_mode=service", self.config())
        self.assertTrue(wait_for(lambda: not self.tray_running(), timeout=10),
                        self.program_processes())

    def test_4_uninstall(self):
        self.prefix.write("quarantine/1_kept.quar", "x")
        # What an update leaves beside the program goes with it.
        with open(os.path.join(os.path.dirname(self.prefix.installed_exe),
                               "Tallowguard.old.exe"), "wb") as f:
            f.write(b"MZ old")
        rc, out = self.prefix.uninstall_agent()
        self.assertEqual(rc, 0, out)
        self.assertEqual(console_only(out), (
            "Stopping any running tray interface...\n"
            "Stopping the status notifier...\n"
            "Stopping and removing the Tallowguard Protection Service service...\n"
            "Removing Control Panel entry and Start Menu shortcuts...\n"
            "Removing firewall rules and web-protection hosts entries...\n"
            "Note: the uninstaller itself will be removed at next restart.\n"
            "Service removed. Program files deleted.\n"
            "Program data is kept at:\n  C:\\ProgramData\\Tallowguard\n"
            "Per-user (tray mode) data, if any, is kept at:\n"
            "  %s\\AppData\\Local\\Tallowguard\n"
            "Quarantined files are kept under those folders.\n"
            "Delete those folders manually to remove them completely.\n") % self.prefix.profile)
        self.assert_nothing_left()
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.prefix.installed_exe),
                                                     "Tallowguard.old.exe")))
        self.assertTrue(os.path.isfile(os.path.join(self.prefix.data_dir, "config.ini")))
        self.assertTrue(os.path.isfile(os.path.join(self.prefix.data_dir, "quarantine",
                                                    "1_kept.quar")))
        self.assertIn("[INFO] uninstall complete (data left in C:\\ProgramData\\Tallowguard)\n",
                      self.prefix.log_text())
        # The uninstaller (the installed program) is deleted at the next restart.
        pending = self.reg(r"HKLM\System\CurrentControlSet\Control\Session Manager",
                           "PendingFileRenameOperations")
        self.assertIsNotNone(pending)
        self.assertIn("Tallowguard.exe", pending)


class SetupAnswers(InstallTest):
    """The console setup asks again for a URL that --set-server would refuse
    and for a mode other than 1 or 2, and says when a tray install starts."""

    def tearDown(self):
        self.prefix.uninstall_agent()

    def test_wrong_answers_are_asked_again(self):
        self.prefix.reset_data()
        mark = len(self.user_log())
        rc, out = self.prefix.install_agent(
            server_url="ftp://nope\nhttp://\nhttps://fleet.example.org/%s\n\n3\n\nservice"
            % ("p" * 486), mode="tray")
        self.assertEqual(rc, 0, out)
        text = console_only(out)
        refused = ("Not a server URL: it must begin with http:// or https:// and name a host (and a "
                   "port from 1 to 65535, if any), in at most 511 characters with no control "
                   "characters. Type it again, or press Enter for standalone mode.\n>")
        self.assertEqual(text.count(refused), 3, text)
        self.assertEqual(text.count("Please answer 1 or 2.\n>"), 3, text)
        # The tray is started for the installing user at once.
        self.assertIn("(user interface mode).\nTray interface started. Look for the Tallowguard "
                      "icon.\n", text)
        self.assertTrue(wait_for(lambda: self.tray_started(mark)), self.user_log()[mark:])
        with open(self.user_data("config.ini")) as f:
            config = f.read()
        self.assertIn("\nserver_url=\n", config)
        self.assertIn("install_mode=tray\n", config)
        self.assertEqual(self.reg(HKCU_RUN, "Tallowguard"), '"%s" --tray' % EXE_WIN)

    def test_enter_on_a_repair_is_standalone(self):
        # "Enter for standalone mode" on an installation that has a server:
        # standalone from then on (every reader takes config.ini's value),
        # its enrolment forgotten.
        self.prefix.reset_data()
        rc, out = self.prefix.install_agent(server_url="http://127.0.0.1:9")
        self.assertEqual(rc, 0, out)
        self.prefix.write("config.ini", self.prefix.read("config.ini") +
                          "install_id=abc\ninstall_token=tok\n")
        rc, out = self.prefix.install_agent()
        self.assertEqual(rc, 0, out)
        config = self.prefix.read("config.ini")
        for line in ("server_url=\n", "install_id=\n", "install_token=\n"):
            self.assertIn("\n" + line, config)
        rc, out = self.run_installed("--status")
        self.assertIn("  Server    : (standalone)\n", out)


class ModeSwitchFirewallRules(InstallTest):
    """Each mode keeps a list of the firewall rules it made: a mode switch
    carries the list over, and uninstall removes the rules of both lists
    (seen in the command lines a recording netsh was run with)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.prefix
        shutil.copyfile(os.path.join(BUILD, "netsh_recorder.exe"),
                        p.c("windows", SYSTEM_DIR, "netsh.exe"))
        if p.reg("add", r"HKCU\Software\Wine\DllOverrides", "/v", "netsh.exe", "/t", "REG_SZ",
                 "/d", "native", "/f")[0] != 0:
            raise RuntimeError("could not prefer the recording netsh")

    def tearDown(self):
        self.prefix.uninstall_agent()

    def deleted_rules(self):
        path = self.prefix.c("tgtest-netsh", "calls.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return re.findall(r'delete rule name="Tallowguard Block ([^"]*)"', f.read())

    def write_list(self, folder, text):
        with open(os.path.join(folder, "fw_blocked.txt"), "w", newline="") as f:
            f.write(text)

    def read_list(self, folder):
        path = os.path.join(folder, "fw_blocked.txt")
        if not os.path.exists(path):
            return ""
        with open(path, newline="") as f:
            return f.read()

    def test_switch_carries_the_list_and_uninstall_removes_both_lists_rules(self):
        shutil.rmtree(self.prefix.c("tgtest-netsh"), ignore_errors=True)
        shutil.rmtree(self.user_data(), ignore_errors=True)
        # (the mode switched to, the rule its list already had, the one the
        # other mode's list carries over, a rule the other mode listed after)
        for mode, own, carried, late in (("tray", "203.0.113.9", "198.51.100.7", "192.0.2.1"),
                                         ("service", "203.0.113.10", "198.51.100.8",
                                          "192.0.2.2")):
            with self.subTest(mode=mode):
                tray = mode == "tray"
                self.prefix.reset_data()
                rc, out = self.prefix.install_agent(mode="service" if tray else "tray")
                self.assertEqual(rc, 0, out)
                here, there = ((self.user_data(), self.prefix.data_dir) if tray
                               else (self.prefix.data_dir, self.user_data()))
                os.makedirs(here, exist_ok=True)
                self.write_list(here, own + "\r\n")
                self.write_list(there, carried + "\r\n")
                rc, out = self.run_installed("--set-mode", mode)
                self.assertEqual(rc, 0, out)
                self.assertEqual(self.read_list(here), "%s\r\n%s\r\n" % (own, carried))
                self.assertEqual(self.read_list(there), "")
                self.write_list(there, late + "\r\n")
                rc, out = self.prefix.uninstall_agent()
                self.assertEqual(rc, 0, out)
                self.assertEqual(sorted(self.deleted_rules()), sorted([own, carried, late]))
                self.assertEqual((self.read_list(here), self.read_list(there)), ("", ""))
                shutil.rmtree(self.prefix.c("tgtest-netsh"), ignore_errors=True)


class UninstallFromDownloads(InstallTest):
    """Uninstall run from the user's setup file: the program folder goes
    whole, what an update left beside the program with it (even while a
    process still runs it), the setup file stays, and nothing outside the
    program folder is scheduled for deletion at the next restart."""

    def tearDown(self):
        self.prefix.uninstall_agent()

    def test_the_setup_file_stays_and_the_program_folder_goes(self):
        self.prefix.reset_data()
        rc, out = self.prefix.install_agent()
        self.assertEqual(rc, 0, out)
        folder = os.path.dirname(self.prefix.installed_exe)
        # What an update keeps for a roll-back, and a copy an install cut short.
        shutil.copyfile(EXE, os.path.join(folder, "Tallowguard.old.exe"))
        with open(os.path.join(folder, "Tallowguard.exe.install.tmp"), "wb") as f:
            f.write(b"MZ cut")
        # A process still running the program an update renamed, which no
        # message of this session stops (on Windows a notifier of another
        # session; here a setup waiting for its first answer).
        holder = subprocess.Popen(["wine", INSTALL_DIR + "\\Tallowguard.old.exe", "--install"],
                                  env=self.prefix.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: any("tallowguard.old.exe" in a.lower()
                                                 for a in self.all_processes())),
                            self.all_processes())
            setup, setup_win = self.setup_copy()
            rc, out = self.prefix.run("--uninstall", exe=setup_win)
            self.assertEqual(rc, 0, out)
            self.assertIsNotNone(holder.wait(timeout=30))
        finally:
            if holder.poll() is None:
                holder.kill()
            holder.wait()
            holder.stdin.close()
        text = console_only(out)
        self.assertIn("Service removed. Program files deleted.\n", text)
        self.assertNotIn("uninstaller itself", text)
        self.assert_nothing_left()
        self.assertFalse(os.path.exists(folder), os.listdir(folder) if os.path.isdir(folder)
                         else None)
        self.assertTrue(os.path.isfile(setup))
        self.assertEqual(self.pending_deletions(), [])

        # Run again with nothing installed: it says so, and still schedules nothing.
        rc, out = self.prefix.run("--uninstall", exe=setup_win)
        self.assertEqual(rc, 0, out)
        text = console_only(out)
        self.assertIn("\nNothing was installed: no service and no program files were found.\n",
                      text)
        self.assertNotIn("Program files deleted", text)
        self.assertNotIn("Service removed", text)
        self.assertTrue(os.path.isfile(setup))
        self.assertEqual(self.pending_deletions(), [])

    def all_processes(self):
        """Command lines of every Wine process of this test's prefix."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().replace(b"\0", b" ").decode("latin-1")
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if ("WINEPREFIX=" + self.prefix.path).encode() in env:
                found.append(args)
        return found


class NoModeChosen(InstallTest):
    """The end of the input at the mode question ends the setup: nothing is
    installed, and the answers before it were asked again."""

    def test_the_end_of_the_input_installs_nothing(self):
        _, setup_win = self.setup_copy()
        for with_args, answers in (("--install", "\n3\n\nservice\n"), (None, "\n")):
            with self.subTest(answers=answers):
                args = [with_args] if with_args else []
                rc, out = self.prefix.run(*args, stdin_text=answers, exe=setup_win)
                self.assertEqual(rc, 1, out)
                text = console_only(out)
                self.assertEqual(text.count("Please answer 1 or 2.\n>"), answers.count("\n") - 1,
                                 text)
                self.assertIn(">\nNo protection mode chosen: nothing was installed.\n", text)
                self.assertNotIn("installed (", text)
                self.assertFalse(os.path.exists(self.prefix.installed_exe))
                self.assertFalse(self.key_exists(SERVICE_KEY))
                self.assertFalse(self.key_exists(HKLM_UNINSTALL))
                self.assertIsNone(self.reg(HKCU_RUN, "Tallowguard"))
                self.assertIsNone(self.reg(HKLM_RUN, "Tallowguard"))
                self.assertNotIn("installing Tallowguard", self.prefix.log_text())


class UninstallFromAnyState(InstallTest):
    """Uninstall leaves nothing of the program behind, whatever it finds."""

    def setUp(self):
        # Enter at the server prompt of a first installation: standalone, and
        # nothing tries to reach a server.
        self.prefix.reset_data()
        rc, out = self.prefix.install_agent()
        self.assertEqual(rc, 0, out)
        self.assertIn("\nserver_url=\n", self.config())
        self.assertTrue(wait_for(lambda: self.service_state() == "RUNNING"))
        self.assertNotIn("cloud:", self.prefix.log_text())

    def tearDown(self):
        self.prefix.uninstall_agent()

    def test_service_already_gone(self):
        for verb in ("stop", "delete"):
            subprocess.run(["wine", "sc", verb, "Tallowguard"], env=self.prefix.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        rc, out = self.prefix.uninstall_agent()
        self.assertEqual(rc, 0, out)
        self.assert_nothing_left()

    def test_a_protection_loop_still_running(self):
        # The installed program running its loop by hand, outside the SCM.
        subprocess.run(["wine", "sc", "stop", "Tallowguard"], env=self.prefix.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        wait_for(lambda: self.service_state() == "STOPPED")
        proc = self.prefix.start("--service", exe=EXE_WIN)
        try:
            self.assertTrue(wait_for(lambda: "launched manually" in self.prefix.log_text()))
            rc, out = self.prefix.uninstall_agent()
            self.assertEqual(rc, 0, out)
            self.assertIsNotNone(proc.wait(timeout=30))
            self.assert_nothing_left()
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()

    def test_half_installed(self):
        # The program file and the uninstall entry gone, the rest still there:
        # the uninstaller runs from another copy.
        subprocess.run(["wine", "sc", "stop", "Tallowguard"], env=self.prefix.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        wait_for(lambda: self.service_state() == "STOPPED")
        copy = self.prefix.c("uninstaller.exe")
        os.replace(self.prefix.installed_exe, copy)
        self.prefix.reg("delete", HKLM_UNINSTALL, "/f")
        rc, out = self.prefix.run("--uninstall", exe=self.prefix.c_path(copy))
        self.assertEqual(rc, 0, out)
        self.assert_nothing_left()
        self.assertFalse(os.path.exists(self.prefix.c(PROGRAM_FILES, "Tallowguard")))
        # Nothing was there to delete, and a program outside the install
        # folder is never removed at the next restart.
        self.assertIn("Service removed. No program files were installed.\n", out)
        self.assertNotIn("uninstaller itself", out)
        pending = self.reg(r"HKLM\System\CurrentControlSet\Control\Session Manager",
                           "PendingFileRenameOperations") or ""
        self.assertNotIn("uninstaller.exe", pending.lower())


if __name__ == "__main__":
    unittest.main()
