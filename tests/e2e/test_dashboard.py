"""The dashboard and its quarantine, settings, PIN and bug-report windows,
shown by the shell tests' dash-host role (the windows of the program, in a
process without the protection engine, so that every state is the test's
to set) under Xvfb with a virtual desktop, at 100 %, 150 % and 200 %.

Texts are read back as Unicode (dash-texts); screenshots go to
<build>/ui-shots/ and every window's layout is checked: no control
outside its parent's client area, no two controls overlapping."""
import hashlib
import http.server
import json
import os
import subprocess
import threading
import unittest

from harness import EXE, wait_for
from uiharness import DRIVER, UiTest, layout_faults, settle, unescape

WM_CLOSE = 0x0010
WM_COMMAND = 0x0111
WM_VSCROLL = 0x0115
SB_TOP, SB_BOTTOM = 6, 7
WM_APP = 0x8000
TG_WM_REFRESH = WM_APP + 16
SELECT_ROW = WM_APP + 100
PIN_PROMPT = WM_APP + 101
IDOK, IDCANCEL, IDYES = 1, 2, 6

STATUS, PRODUCT, PROTECTION, FEED = 231, 232, 247, 246
SIGS, SCANNED, DETECTED = 251, 252, 253
RECENT = list(range(261, 269))
SWITCHES = (241, 242, 243, 244)
ROLE_SYSTEM_PUSHBUTTON, ROLE_SYSTEM_CHECKBUTTON = 0x2B, 0x2C
STATE_SYSTEM_PRESSED, STATE_SYSTEM_CHECKED = 0x8, 0x10
BULLET = "\u25cf"

SCANS = "".join("2024-03-%02dT10:%02d:05|%s|%d|%d|%d\n" % (
    d, d, "scheduled" if d % 3 == 0 else "quick", secs, files, threats)
    for d, secs, files, threats in [
        (1, 5, 10, 0), (2, 6, 10, 0), (3, 7, 10, 0), (4, 59, 1200, 0), (5, 61, 1300, 1),
        (6, 3599, 12000, 2), (7, 3600, 5, 0), (8, 0, 0, 0), (9, 120, 77, 3), (10, 45, 9, 0)])


def pin_hash(pin, salt=bytes(range(16))):
    return salt.hex() + ":" + hashlib.sha256(salt + pin.encode()).hexdigest()


class DashboardBase(UiTest):
    """One dash-host per test, on a data folder inside the prefix."""

    def setUp(self):
        super().setUp()
        self.data = self.prefix.c("tgdash")
        if os.path.isdir(self.data):
            subprocess.run(["rm", "-rf", self.data], check=True)
        os.makedirs(self.data)
        self.host = None
        self.out = []

    def tearDown(self):
        if self.host is not None:
            self.ui.post("TgDashHost", WM_CLOSE)
            try:
                self.host.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.host.kill()
                self.host.wait()
        super().tearDown()

    def write(self, name, text):
        with open(os.path.join(self.data, name), "wb") as f:
            f.write(text.encode("latin-1"))

    def read(self, name):
        with open(os.path.join(self.data, name), "rb") as f:
            return f.read().decode("latin-1")

    def start_host(self, *options):
        self.host = subprocess.Popen(
            ["wine", DRIVER, "--child", "dash-host", self.prefix.c_path(self.data),
             "--exe", self.prefix.win_path(EXE)] + list(options),
            env=self.prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read_out, daemon=True).start()
        self.assertTrue(wait_for(lambda: "ready" in self.out, timeout=60), "no dashboard")
        self.assertTrue(self.ui.wait_window("TallowguardMain"))

    def _read_out(self):
        for line in self.host.stdout:
            self.out.append(line.decode("latin-1").rstrip("\r\n"))

    def texts(self, cls="TallowguardMain"):
        rc, out = self.ui._child("dash-texts", cls)
        self.assertEqual(rc, 0, "no window " + cls)
        texts = {}
        for line in out.encode("latin-1").decode("utf-8").splitlines():
            ident, _, text = line.partition("\t")
            texts[int(ident)] = unescape(text)
        return texts

    def refresh(self):
        self.assertTrue(self.ui.post("TgDashHost", TG_WM_REFRESH))
        settle(0.5)

    def click(self, cls, ident):
        rc, _ = self.ui._child("dash-click", cls, ident)
        self.assertEqual(rc, 0, "no control %d in %s (exit code %d)" % (ident, cls, rc))
        settle(0.5)

    def switch(self, ident):
        """(on, name) of a switch as assistive technology learns it from
        another process: its check state (BM_GETCHECK, which the system's
        accessibility proxies read) and its Active Accessibility name. When
        the accessibility layer gives a button role (Windows does; Wine's
        gives every control the plain client role) its state must agree."""
        rc, out = self.ui._child("dash-switch", "TallowguardMain", ident)
        self.assertEqual(rc, 0, "no switch %d" % ident)
        check, role, state, name = out.rstrip("\r\n").split("\t", 3)
        on = int(check) == 1
        self.assertIn(int(check), (0, 1), out)
        if int(role) in (ROLE_SYSTEM_PUSHBUTTON, ROLE_SYSTEM_CHECKBUTTON):
            self.assertEqual(bool(int(state, 16) & (STATE_SYSTEM_PRESSED | STATE_SYSTEM_CHECKED)),
                             on, out)
        return on, unescape(name)

    def switches(self):
        return [self.switch(ident)[0] for ident in SWITCHES]

    def balloons(self):
        return [l.split("\t", 2)[1:] for l in self.out if l.startswith("balloon\t")]

    def check_layout(self, cls, shot):
        """Screenshot, then the layout check. The dashboard's content pane
        is the one control allowed past the client area's bottom: it is
        the scrolled area, whose own width must still fit."""
        win, controls = self.ui.controls(cls)
        self.assertIsNotNone(win, cls)
        self.assertIsNotNone(self.ui.screenshot(cls, shot), "no screenshot of " + cls)
        faults = layout_faults(win, controls)
        pane = [c for c in controls if c["cls"] == "TallowguardMainPane"]
        if pane:
            p = pane[0]
            self.assertLessEqual(p["x"] + p["w"], win["cw"], "the content is wider than the window")
            faults = [f for f in faults if not f.startswith("TallowguardMainPane")]
        self.assertEqual(faults, [], cls)
        # The window stays on the desktop.
        dw, dh = self.prefix.desktop
        self.assertGreaterEqual(win["x"], 0)
        self.assertGreaterEqual(win["y"], 0)
        self.assertLessEqual(win["x"] + win["w"], dw)
        self.assertLessEqual(win["y"] + win["h"], dh)
        return win, controls


class DashboardTexts(DashboardBase):
    dpi = 96

    def test_status_heading_statistics_and_recent_scans(self):
        self.write("stats.ini", "scanned=1234567\ndetected=-1234\n")
        self.write("scans.log", SCANS)
        self.write("config.ini", "paused=0\n")
        self.start_host()
        t = self.texts()
        self.assertEqual(t[STATUS], BULLET + " You\u2019re protected")
        self.assertEqual(t[PRODUCT], "Tallowguard \u00b7 1.4.4")
        self.assertEqual(t[PROTECTION], "PROTECTION")
        self.assertEqual(t[SCANNED], "1,234,567")
        self.assertEqual(t[DETECTED], "-1,234")
        self.assertEqual(t[SIGS], "0")
        self.assertEqual(t[FEED], "Threat feed: will sync shortly after start")
        # The last eight of ten, oldest first; 59 s in seconds, 61 s in minutes.
        self.assertEqual([t[i] for i in RECENT], [
            "2024-03-03 10:03  scheduled    7 sec  10 files  0 threats",
            "2024-03-04 10:04  quick       59 sec  1200 files  0 threats",
            "2024-03-05 10:05  quick        1 min  1300 files  1 threats",
            "2024-03-06 10:06  scheduled   59 min  12000 files  2 threats",
            "2024-03-07 10:07  quick       60 min  5 files  0 threats",
            "2024-03-08 10:08  quick        0 sec  0 files  0 threats",
            "2024-03-09 10:09  scheduled    2 min  77 files  3 threats",
            "2024-03-10 10:10  quick       45 sec  9 files  0 threats",
        ])
        self.check_layout("TallowguardMain", "dashboard-protected")

        # Refreshes driven by the test: paused, managed, a schedule, a feed.
        self.write("config.ini", "paused=1\npolicy_lock=1\nscan_days=0,1,2,3,4,5,6\n"
                   "scan_time=23:59\nthreat_feed_sync=2024-03-10 09:00:00\n")
        self.write("stats.ini", "scanned=0\ndetected=999\n")
        self.write("scans.log", "2024-03-11T08:00:00|full|30|1|0\n")
        self.refresh()
        t = self.texts()
        self.assertEqual(t[STATUS], BULLET + " Protection paused by you")
        self.assertEqual(t[PROTECTION],
                         "PROTECTION  \u2014  managed by your fleet administrator")
        self.assertEqual((t[SCANNED], t[DETECTED]), ("0", "999"))
        self.assertRegex(t[FEED], r"^Threat feed synced 2024-03-10 09:00:00   \u00b7   "
                                  r"Next scan: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) 23:59$")
        self.assertEqual(t[RECENT[0]], "2024-03-11 08:00  full        30 sec  1 files  0 threats")
        self.assertEqual([t[i] for i in RECENT[1:]], [""] * 7)
        self.check_layout("TallowguardMain", "dashboard-paused-managed")

        os.remove(os.path.join(self.data, "scans.log"))
        self.write("config.ini", "scan_days=\n")
        self.refresh()
        t = self.texts()
        self.assertEqual(t[RECENT[0]], "No scans recorded yet.")
        self.assertEqual(t[FEED], "Threat feed: will sync shortly after start")

    def test_realtime_off_by_policy(self):
        self.start_host("--realtime-off")
        t = self.texts()
        self.assertEqual(t[STATUS], BULLET + " Protected (realtime off by policy)")
        self.check_layout("TallowguardMain", "dashboard-policy-off")
        # Paused wins over the policy.
        self.write("config.ini", "paused=1\n")
        self.refresh()
        self.assertEqual(self.texts()[STATUS], BULLET + " Protection paused by you")

    def test_close_hides_and_show_brings_it_back_on_screen(self):
        self.start_host()
        self.assertTrue(self.ui.post("TallowguardMain", WM_CLOSE))
        self.assertTrue(wait_for(lambda: not self.ui.controls("TallowguardMain")[0]["visible"],
                                 timeout=10))
        # Left where no monitor is (a screen unplugged while hidden).
        self.assertEqual(self.ui._child("dash-move", "TallowguardMain", 5000, 5000)[0], 0)
        self.assertTrue(self.ui.post("TgDashHost", WM_APP + 102))
        self.assertTrue(wait_for(lambda: self.ui.controls("TallowguardMain")[0]["visible"],
                                 timeout=10))
        win, _ = self.ui.controls("TallowguardMain")
        dw, dh = self.prefix.desktop
        self.assertTrue(0 <= win["x"] and win["x"] + win["w"] <= dw, win)
        self.assertTrue(0 <= win["y"] and win["y"] + win["h"] <= dh, win)

    def test_switches_toggle_guards_and_obey_policy_lock(self):
        self.write("config.ini", "firewall=1\nwebprotect=0\nadvanced_rtp=1\n")
        self.start_host()
        # Screen readers learn each switch's name and whether it is on.
        self.assertEqual([self.switch(i) for i in SWITCHES],
                         [(True, "Real-time protection"), (True, "Firewall"),
                          (False, "Web Protection"), (True, "Advanced Real-Time Protection")])
        self.click("TallowguardMain", 242)
        self.click("TallowguardMain", 244)
        cfg = self.read("config.ini")
        self.assertIn("firewall=0", cfg)
        self.assertIn("advanced_rtp=0", cfg)
        self.assertEqual(self.switches(), [True, False, False, False])
        self.click("TallowguardMain", 241)  # no PIN: pauses at once
        self.assertIn("paused=1", self.read("config.ini"))
        self.assertEqual(self.switches(), [False, False, False, False])
        self.assertTrue(wait_for(lambda: ["Tallowguard", "Real-time protection paused."]
                                 in self.balloons(), timeout=10), self.out)
        self.assertEqual(self.texts()[STATUS], BULLET + " Protection paused by you")
        self.click("TallowguardMain", 241)  # resuming never asks
        self.assertIn("paused=0", self.read("config.ini"))
        self.assertEqual(self.switches(), [True, False, False, False])

        with open(os.path.join(self.data, "config.ini"), "ab") as f:
            f.write(b"policy_lock=1\n")
        before = self.read("config.ini")
        for ident in SWITCHES:
            self.click("TallowguardMain", ident)
        self.assertEqual(self.read("config.ini"), before)
        self.assertEqual(self.switches(), [True, False, False, False])
        managed = ["Tallowguard", "This setting is managed by your fleet administrator."]
        self.assertTrue(wait_for(lambda: self.balloons().count(managed) == 4, timeout=10),
                        self.out)

    def test_pause_switch_asks_for_the_pin(self):
        self.write("config.ini", "paused=0\ntamper_pin_hash=%s\n" % pin_hash("2468"))
        self.start_host()
        # Refused: three wrong PINs, nothing changes.
        self.click("TallowguardMain", 241)
        self.assertTrue(self.ui.wait_window("TallowguardPin"))
        self.check_layout("TallowguardPin", "pin")
        for _ in range(3):
            self.assertTrue(self.ui.set_text("TallowguardPin", 302, "1111"))
            self.assertTrue(self.ui.click("TallowguardPin", IDOK))
            settle(0.5)
        self.assertTrue(wait_for(lambda: not self.ui.exists("TallowguardPin"), timeout=10))
        self.assertIn("paused=0", self.read("config.ini"))
        self.assertTrue(self.switch(241)[0], "a refused PIN leaves the switch on")
        # Cancel (Esc's command) refuses as well.
        self.click("TallowguardMain", 241)
        self.assertTrue(self.ui.wait_window("TallowguardPin"))
        self.assertTrue(self.ui.post("TallowguardPin", WM_COMMAND, IDCANCEL, 0))
        self.assertTrue(wait_for(lambda: not self.ui.exists("TallowguardPin"), timeout=10))
        self.assertIn("paused=0", self.read("config.ini"))
        # Accepted after one wrong try.
        self.click("TallowguardMain", 241)
        self.assertTrue(self.ui.wait_window("TallowguardPin"))
        self.assertTrue(self.ui.set_text("TallowguardPin", 302, "1357"))
        self.assertTrue(self.ui.click("TallowguardPin", IDOK))
        settle(0.5)
        self.assertIn("not correct", self.texts("TallowguardPin")[303])
        self.assertTrue(self.ui.set_text("TallowguardPin", 302, "2468"))
        self.assertTrue(self.ui.click("TallowguardPin", IDOK))
        self.assertTrue(wait_for(lambda: "paused=1" in self.read("config.ini"), timeout=10))
        self.assertTrue(wait_for(lambda: not self.switch(241)[0], timeout=10))
        self.refresh()
        self.assertEqual(self.texts()[STATUS], BULLET + " Protection paused by you")


class QuarantineWindow(DashboardBase):
    dpi = 96

    def make_records(self):
        qdir = os.path.join(self.data, "quarantine")
        os.makedirs(qdir)
        orig = self.prefix.c("tgorig")
        os.makedirs(orig, exist_ok=True)
        lines = ""
        for i, name in ((3, "a.exe"), (7, "b.doc.exe"), (9, "c.js")):
            with open(os.path.join(qdir, "%d_%s.quar" % (i, name)), "wb") as f:
                f.write(b"bytes of %d" % i)
            lines += "%d|2024-03-0%d 10:00:00|C:\\tgorig\\%s|EICAR-Test-File\n" % (i, i % 9, name)
        self.write("quarantine.db", lines)
        return qdir, orig

    def test_restore_and_delete(self):
        qdir, orig = self.make_records()
        self.start_host()
        self.click("TallowguardMain", 213)
        self.assertTrue(self.ui.wait_window("TallowguardQuar"))
        t = self.texts("TallowguardQuar")
        self.assertEqual(t[602], "3 items in quarantine. Select one or more to restore or delete.")
        self.check_layout("TallowguardQuar", "quarantine")

        self.assertTrue(self.ui.post("TgDashHost", SELECT_ROW, 0, 0))  # id 3
        settle(0.3)
        self.assertTrue(self.ui.click("TallowguardQuar", 603))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(orig, "a.exe")), timeout=10))
        with open(os.path.join(orig, "a.exe"), "rb") as f:
            self.assertEqual(f.read(), b"bytes of 3")
        # The index is rewritten after the file is back: waited for, not raced.
        self.assertTrue(wait_for(lambda: not [l for l in self.read("quarantine.db").splitlines()
                                              if l.startswith("3|")], timeout=10),
                        self.read("quarantine.db"))
        self.assertEqual(self.texts("TallowguardQuar")[602], "Restored id 3 -> C:\\tgorig\\a.exe")

        # Both that remain, deleted after the confirmation.
        self.assertTrue(self.ui.post("TgDashHost", SELECT_ROW, 0, 0))
        self.assertTrue(self.ui.post("TgDashHost", SELECT_ROW, 1, 1))
        settle(0.3)
        self.assertTrue(self.ui.click("TallowguardQuar", 604))
        self.assertTrue(self.ui.wait_window("#32770"))
        self.assertTrue(self.ui.post("#32770", WM_COMMAND, IDYES, 0))
        self.assertTrue(wait_for(lambda: self.read("quarantine.db") == "", timeout=10))
        self.assertEqual(sorted(os.listdir(qdir)), [])
        self.assertEqual(self.texts("TallowguardQuar")[602], "Deleted 2 items.")

    def test_restore_and_allow(self):
        qdir, orig = self.make_records()
        self.start_host()
        self.click("TallowguardMain", 213)
        self.assertTrue(self.ui.wait_window("TallowguardQuar"))
        self.assertTrue(self.ui.post("TgDashHost", SELECT_ROW, 1, 0))  # id 7
        settle(0.3)
        self.assertTrue(self.ui.click("TallowguardQuar", 606))  # Restore and allow
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(orig, "b.doc.exe")),
                                 timeout=10))
        self.assertTrue(wait_for(lambda: self.texts("TallowguardQuar")[602] ==
                                 "Restored id 7 -> C:\\tgorig\\b.doc.exe", timeout=10))
        self.assertEqual(self.read("allow.db").splitlines()[1:],
                         ["%s 0 restored from quarantine id 7"
                          % hashlib.sha256(b"bytes of 7").hexdigest()])

    def test_ten_thousand_records(self):
        qdir = os.path.join(self.data, "quarantine")
        os.makedirs(qdir)
        self.write("quarantine.db", "".join(
            "%d|2024-03-01 10:00:00|C:\\Users\\anna\\Downloads\\setup-%05d.exe|HEUR:Suspicious.API(4)\n"
            % (i, i) for i in range(1, 10001)))
        self.start_host()
        self.click("TallowguardMain", 213)
        self.assertTrue(self.ui.wait_window("TallowguardQuar"))
        self.assertEqual(self.texts("TallowguardQuar")[602],
                         "10,000 items in quarantine. Select one or more to restore or delete.")
        # Still answering: a record that is gone is reported, not hung on.
        self.assertTrue(self.ui.post("TgDashHost", SELECT_ROW, 9999, 0))
        settle(0.3)
        self.assertTrue(self.ui.click("TallowguardQuar", 603))
        self.assertTrue(wait_for(lambda: self.texts("TallowguardQuar")[602] ==
                                 "No quarantined item with id 10000.", timeout=10))


class SettingsAndBugReport(DashboardBase):
    dpi = 96

    def test_settings_validate_refuse_managed_and_pin(self):
        self.write("config.ini", "scan_days=1,3\nscan_time=02:00\nscan_freq=weekly\n")
        self.start_host()
        self.click("TallowguardMain", 214)
        self.assertTrue(self.ui.wait_window("TallowguardSettings"))
        self.check_layout("TallowguardSettings", "settings")
        S = "TallowguardSettings"
        self.assertTrue(self.ui.set_text(S, 417, "25:00"))
        self.assertTrue(self.ui.click(S, IDOK))
        settle(0.5)
        self.assertIn("hh:mm", self.texts(S)[434])
        self.assertNotIn("scan_time=25", self.read("config.ini"))

        self.assertTrue(self.ui.set_text(S, 417, "3:30"))
        self.assertTrue(self.ui.set_text(S, 419, "12"))
        self.assertTrue(self.ui.set_text(S, 424, "D:\\Builds; *.iso"))
        self.assertTrue(self.ui.set_text(S, 430, "4321"))
        self.assertTrue(self.ui.set_text(S, 432, "4321"))
        self.assertTrue(self.ui.click(S, IDOK))
        settle(0.5)
        self.assertEqual(self.texts(S)[434], "Settings saved.")
        cfg = self.read("config.ini")
        for line in ("scan_time=03:30", "scan_interval_hours=12", "exclusions=D:\\Builds; *.iso"):
            self.assertIn(line, cfg)
        self.assertRegex(cfg, r"tamper_pin_hash=[0-9a-f]{32}:[0-9a-f]{64}")

        # A PIN is set now: a change needs it.
        self.assertTrue(self.ui.set_text(S, 419, "8"))
        self.assertTrue(self.ui.click(S, IDOK))
        settle(0.5)
        self.assertIn("current PIN", self.texts(S)[434])
        self.assertTrue(self.ui.set_text(S, 428, "0000"))
        self.assertTrue(self.ui.click(S, IDOK))
        settle(0.5)
        self.assertIn("not correct", self.texts(S)[434])
        self.assertIn("scan_interval_hours=12", self.read("config.ini"))
        self.assertTrue(self.ui.set_text(S, 428, "4321"))
        self.assertTrue(self.ui.click(S, IDOK))
        settle(0.5)
        self.assertIn("scan_interval_hours=8", self.read("config.ini"))

        # The heuristic action: "quarantine" by default, "report" the next
        # choice; saved with the PIN like the rest.
        self.assertEqual(self.texts(S)[436], "quarantine")
        self.assertTrue(self.ui.key(S, 436, 0x28))  # VK_DOWN
        settle(0.3)
        self.assertEqual(self.texts(S)[436], "report")
        self.assertTrue(self.ui.set_text(S, 428, "4321"))
        self.assertTrue(self.ui.click(S, IDOK))
        settle(0.5)
        self.assertIn("heur_action=report", self.read("config.ini"))

        # Managed by the fleet: refused with a clear message.
        with open(os.path.join(self.data, "config.ini"), "ab") as f:
            f.write(b"exclusions_managed=1\n")
        self.assertTrue(self.ui.set_text(S, 424, "E:\\Other"))
        self.assertTrue(self.ui.set_text(S, 428, "4321"))
        self.assertTrue(self.ui.click(S, IDOK))
        settle(0.5)
        self.assertIn("exclusions are managed by your fleet administrator", self.texts(S)[434])
        self.assertIn("exclusions=D:\\Builds; *.iso", self.read("config.ini"))

    def test_bug_report_shows_diagnostics_and_refuses_standalone(self):
        os.makedirs(os.path.join(self.data, "logs"))
        self.write("config.ini", "install_mode=tray\n")
        self.start_host()
        self.click("TallowguardMain", 217)
        self.assertTrue(self.ui.wait_window("TallowguardBug"))
        B = "TallowguardBug"
        diag = self.texts(B)[504]
        self.assertTrue(diag.startswith("Tallowguard 1.4.4\r\nMode: tray\r\nWindows: "), diag)
        self.assertIn("Signatures loaded: 0\r\nLast log lines:\r\n", diag)
        self.check_layout(B, "bugreport")
        self.assertTrue(self.ui.click(B, IDOK))
        settle(0.5)
        self.assertEqual(self.texts(B)[505], "Please describe what happened first.")
        self.assertTrue(self.ui.set_text(B, 502, "The window froze."))
        self.assertTrue(self.ui.click(B, IDOK))
        settle(0.5)
        self.assertEqual(self.texts(B)[505],
                         "This PC is not connected to a fleet server, so the report cannot be sent.")


class Keyboard(DashboardBase):
    """Every window works without a mouse: keys typed through the X server
    into the Wine desktop."""
    dpi = 96

    def key(self, *keys):
        env = dict(os.environ, DISPLAY=self.prefix.env["DISPLAY"])
        subprocess.run(["xdotool", "mousemove", "512", "384"], env=env, check=True)
        subprocess.run(["xdotool", "key", "--delay", "150"] + list(keys), env=env, check=True)
        settle(0.7)

    def focus(self, cls):
        rc, out = self.ui._child("dash-focus", cls)
        self.assertEqual(rc, 0, cls)
        return int(out.strip() or "0")

    def visible(self, cls):
        win, _ = self.ui.controls(cls)
        return win is not None and win["visible"]

    def test_tab_enter_escape_and_mnemonics(self):
        self.write("config.ini", "firewall=1\n")
        self.start_host()
        self.assertEqual(self.focus("TallowguardMain"), 211)  # "Scan now"
        self.key("Tab")
        self.assertEqual(self.focus("TallowguardMain"), 212)
        self.key("shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab")
        self.assertEqual(self.focus("TallowguardMain"), 242)  # the firewall switch
        self.key("Return")  # Enter presses the focused switch
        self.assertIn("firewall=0", self.read("config.ini"))
        self.assertFalse(self.switch(242)[0])
        self.key("space")
        self.assertIn("firewall=1", self.read("config.ini"))
        self.assertTrue(self.switch(242)[0])

        self.key("alt+e")  # S&ettings
        self.assertTrue(self.ui.wait_window("TallowguardSettings"))
        self.assertEqual(self.focus("TallowguardSettings"), 410)
        self.key("alt+t")  # &Time: the field after the label
        self.assertEqual(self.focus("TallowguardSettings"), 417)
        self.key("ctrl+a", "2", "5", "colon", "0", "0", "Return")  # Enter saves
        self.assertIn("hh:mm", self.texts("TallowguardSettings")[434])
        self.key("Escape")
        self.assertTrue(wait_for(lambda: not self.ui.exists("TallowguardSettings"), timeout=10))

        self.key("alt+q")  # &Quarantine
        self.assertTrue(self.ui.wait_window("TallowguardQuar"))
        self.key("Escape")
        self.assertTrue(wait_for(lambda: not self.ui.exists("TallowguardQuar"), timeout=10))

        self.key("Escape")  # closing only hides the dashboard
        self.assertTrue(wait_for(lambda: not self.visible("TallowguardMain"), timeout=10))
        self.assertTrue(self.ui.exists("TallowguardMain"))

    def test_switches_and_buttons_carry_their_labels(self):
        self.start_host()
        _, controls = self.ui.controls("TallowguardMain")
        by_id = {c["id"]: c for c in controls}
        names = {241: "Real-time protection", 242: "Firewall", 243: "Web Protection",
                 244: "Advanced Real-Time Protection", 211: "&Scan now",
                 212: "Check for &updates", 213: "&Quarantine", 214: "S&ettings",
                 217: "&Report a bug", 216: "&Close"}
        WS_TABSTOP = 0x00010000
        for ident, text in names.items():
            self.assertEqual(by_id[ident]["text"], text)
            self.assertTrue(by_id[ident]["style"] & WS_TABSTOP, text)
        # The switches are push-like check boxes: the kind of button whose
        # on/off state the system's accessibility proxies report.
        BS_TYPEMASK, BS_CHECKBOX, BS_AUTOCHECKBOX, BS_PUSHLIKE = 0xF, 0x2, 0x3, 0x1000
        for ident in SWITCHES:
            style = by_id[ident]["style"]
            self.assertIn(style & BS_TYPEMASK, (BS_CHECKBOX, BS_AUTOCHECKBOX), ident)
            self.assertTrue(style & BS_PUSHLIKE, ident)


class BugServer(http.server.BaseHTTPRequestHandler):
    """Takes POST /api/bug-report and keeps the JSON body; 200 with a body."""
    bodies = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/api/bug-report":
            BugServer.bodies.append(json.loads(body.decode("utf-8")))
            reply, code = b'{"ok":true}', 200
        else:
            reply, code = b'{"ok":false}', 404
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


class BugReportSend(DashboardBase):
    dpi = 96

    def test_send_reaches_the_server_with_the_shown_diagnostics(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BugServer)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        BugServer.bodies = []
        os.makedirs(os.path.join(self.data, "logs"))
        self.write("config.ini", "server_url=http://127.0.0.1:%d\ninstall_id=inst-1\n"
                   "install_token=tok-1\ninstall_mode=service\n" % server.server_address[1])
        self.start_host()
        self.click("TallowguardMain", 217)
        self.assertTrue(self.ui.wait_window("TallowguardBug"))
        B = "TallowguardBug"
        shown = self.texts(B)[504]
        self.assertTrue(self.ui.set_text(B, 502, 'It said "hello" twice.'))
        self.assertTrue(self.ui.click(B, IDOK))
        self.assertTrue(wait_for(lambda: self.texts(B)[505] == "Thank you. Your report was sent.",
                                 timeout=30), self.texts(B)[505])
        self.assertEqual(len(BugServer.bodies), 1)
        body = BugServer.bodies[0]
        self.assertEqual((body["install_id"], body["token"], body["version"]),
                         ("inst-1", "tok-1", "1.4.4"))
        self.assertEqual(body["description"], 'It said "hello" twice.')
        self.assertEqual(body["diagnostics"], shown.replace("\r\n", "\n"))
        self.assertEqual(self.texts(B)[502], "")  # ready for the next report

        # The server gone: the failure is shown and Send can be pressed again.
        server.shutdown()
        server.server_close()
        self.assertTrue(self.ui.set_text(B, 502, "Again."))
        self.assertTrue(self.ui.click(B, IDOK))
        self.assertTrue(wait_for(lambda: "could not be sent" in self.texts(B)[505], timeout=60),
                        self.texts(B)[505])


class Screens150(DashboardBase):
    """The same windows at 150 %: the dashboard scrolls inside the work
    area, nothing overlaps or is cut."""
    dpi = 144

    def test_windows_scaled(self):
        self.write("scans.log", SCANS)
        self.write("stats.ini", "scanned=1234567\ndetected=-1234\n")
        # Rows in the quarantine list, so that its shot shows their text.
        self.write("quarantine.db", "".join(
            "%d|2024-03-0%d 10:00:00|C:\\Users\\anna\\Downloads\\%s|%s\n" % (i, i, name, threat)
            for i, name, threat in ((1, "invoice.pdf.exe", "HEUR:DoubleExtension"),
                                    (2, "eicar.com", "EICAR-Test-File"),
                                    (3, "setup-tool.exe", "HEUR:Suspicious.API(4)"))))
        self.start_host()
        win, controls = self.check_layout("TallowguardMain", "dashboard-protected")
        pane = [c for c in controls if c["cls"] == "TallowguardMainPane"][0]
        # 830 lines scaled are more than the desktop's height (768 at 150 %,
        # 1536 at 200 %) less the taskbar: the content scrolls.
        self.assertGreater(pane["h"], win["ch"], "the scaled layout cannot fit the work area")
        self.assertEqual(pane["w"], 540 * self.dpi // 96)
        self.assertTrue(self.ui.post("TallowguardMain", WM_VSCROLL, SB_BOTTOM, 0))
        settle(0.5)
        win, controls = self.check_layout("TallowguardMain", "dashboard-scrolled")
        pane = [c for c in controls if c["cls"] == "TallowguardMainPane"][0]
        self.assertEqual(pane["y"] + pane["h"], win["ch"], "scrolled to the end")
        self.write("config.ini", "paused=1\npolicy_lock=1\n")
        self.refresh()
        # Back at the top, so that the shot shows the paused status line.
        self.assertTrue(self.ui.post("TallowguardMain", WM_VSCROLL, SB_TOP, 0))
        settle(0.5)
        self.check_layout("TallowguardMain", "dashboard-paused-managed")
        for ident, cls, shot in ((213, "TallowguardQuar", "quarantine"),
                                 (214, "TallowguardSettings", "settings"),
                                 (217, "TallowguardBug", "bugreport")):
            self.click("TallowguardMain", ident)
            self.assertTrue(self.ui.wait_window(cls))
            self.check_layout(cls, shot)
            self.assertTrue(self.ui.post(cls, WM_CLOSE))
        self.write("config.ini", "tamper_pin_hash=%s\n" % pin_hash("1"))
        self.assertTrue(self.ui.post("TgDashHost", PIN_PROMPT))
        self.assertTrue(self.ui.wait_window("TallowguardPin"))
        self.check_layout("TallowguardPin", "pin")
        self.assertTrue(self.ui.post("TallowguardPin", WM_COMMAND, IDCANCEL, 0))
        self.assertTrue(wait_for(lambda: "pin\t0" in self.out, timeout=10))

    def test_policy_off_scaled(self):
        self.start_host("--realtime-off")
        self.assertEqual(self.texts()[STATUS], BULLET + " Protected (realtime off by policy)")
        self.check_layout("TallowguardMain", "dashboard-policy-off")


class Screens200(Screens150):
    """The same at 200 %, on the large desktop such a scale is used on
    (a 1366x768 laptop at 200 %: 2732x1536 pixels)."""
    dpi = 192


class TrayDashboard(UiTest):
    """The program itself: --tray opens its dashboard on request, per-monitor
    DPI aware by its manifest, scaled for 150 % by itself."""
    dpi = 144

    def test_tray_shows_a_dpi_aware_dashboard(self):
        # The shell folders are links into the Linux home; the engine's
        # first scan walks them.
        for name in ("Desktop", "Documents", "Downloads"):
            path = self.prefix.user_dir(name)
            if os.path.islink(path):
                os.remove(path)
            os.makedirs(path, exist_ok=True)
        tray = self.prefix.start("--tray")
        try:
            self.assertTrue(wait_for(lambda: self.ui.exists("TallowguardTray"), timeout=60))
            self.assertTrue(self.ui.post("TallowguardTray", WM_APP + 13))
            self.assertTrue(self.ui.wait_window("TallowguardMain"))
            rc, out = self.ui._child("dash-awareness", "TallowguardMain")
            self.assertEqual(rc, 0)
            self.assertEqual(out.split(), ["2", "144"])
            win, controls = self.ui.controls("TallowguardMain")
            pane = [c for c in controls if c["cls"] == "TallowguardMainPane"][0]
            self.assertEqual((pane["w"], pane["h"]), (810, 1245))
            self.assertLessEqual(win["y"] + win["h"], 768)
            self.assertIsNotNone(self.ui.screenshot("TallowguardMain", "tray-dashboard"))
        finally:
            self.ui.post("TallowguardTray", WM_APP + 14)
            try:
                tray.wait(timeout=60)
            except subprocess.TimeoutExpired:
                tray.kill()
                tray.wait()


if __name__ == "__main__":
    unittest.main()
