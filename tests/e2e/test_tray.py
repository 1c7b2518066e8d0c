"""The tray application (--tray) and the status notifier (--notify) under a
virtual desktop: their icons, balloons (start-up, a threat found by a scan,
a titled alert, the notification log), a second start handing over to the
first, the exit messages, and balloons held back while a full-screen window
of another process is in front.

What a balloon showed is read from the program's test trace
(TALLOWGUARD_TEST_UI_TRACE); screenshots of the desktop with a balloon go
to <build>/ui-shots."""
import os
import subprocess
import time
import unittest

import samples
from harness import wait_for
from uiharness import WM_APP, WM_RBUTTONUP, UiTest, settle, wait_gone

WM_TIMER = 0x0113


def _dashboard_built():
    """Whether this build has the dashboard window (its class name is in
    the program only when the dashboard registers it)."""
    from harness import EXE
    try:
        with open(EXE, "rb") as f:
            return b"TallowguardMain" in f.read()
    except OSError:
        return False
TRACE_WIN = "C:\\tg-ui-trace.txt"
SEEN_KEY = r"HKCU\Software\Tallowguard"


def unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            out.append({"t": "\t", "n": "\n"}.get(s[i + 1], s[i + 1]))
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


class UiProgramTest(UiTest):
    """Shared: the trace file, starting and ending the program."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix.env["TALLOWGUARD_TEST_UI_TRACE"] = TRACE_WIN

    def setUp(self):
        super().setUp()
        self.procs = []
        if os.path.exists(self.trace_path()):
            os.remove(self.trace_path())

    def tearDown(self):
        for cls, msg in (("TallowguardTray", WM_APP + 14), ("TallowguardNotify", 0x0010)):
            self.ui.post(cls, msg)
        for p in self.procs:
            if wait_gone(p, 40) is None:
                p.kill()
                p.wait()
            if p.stdout is not None:
                p.stdout.close()

    def trace_path(self):
        return self.prefix.c("tg-ui-trace.txt")

    def trace(self):
        """[(event, title, text)] in the order they happened."""
        if not os.path.exists(self.trace_path()):
            return []
        with open(self.trace_path(), "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        out = []
        for line in lines:
            f = line.split("\t")
            out.append((f[0], unescape(f[1]) if len(f) > 1 else "",
                        unescape(f[2]) if len(f) > 2 else ""))
        return out

    def wait_trace(self, pred, timeout=60):
        return wait_for(lambda: [e for e in self.trace() if pred(e)], timeout=timeout, step=0.3)

    def start(self, *args):
        p = self.prefix.start(*args)
        self.procs.append(p)
        return p

    def user_data(self, *parts):
        return self.prefix.user_dir("AppData", "Local", "Tallowguard", *parts)


class Tray(UiProgramTest):

    def setUp(self):
        super().setUp()
        # The tray works on the user's data folder; a quiet engine.
        os.makedirs(self.user_data(), exist_ok=True)

    def test_starts_with_its_icon_and_leaves_on_exit(self):
        p = self.start("--tray")
        self.assertTrue(self.wait_trace(lambda e: e[0] == "icon-added"), self.trace())
        self.assertTrue(wait_for(lambda: self.ui.exists("TallowguardTray"), timeout=30))
        # A second start (options are compared without case) hands over to
        # the first (WM_APP+13) and leaves at once.
        rc, _ = self.prefix.run("--TRAY", timeout=60)
        self.assertEqual(rc, 0)
        self.assertIsNone(p.poll())
        # "Exit" from the menu (WM_COMMAND 5) posts the exit message.
        self.assertTrue(self.ui.command("TallowguardTray", 5))
        self.assertEqual(wait_gone(p, 45), 0)
        self.assertIn(("icon-deleted", "", ""), self.trace())
        self.assertFalse(self.ui.exists("TallowguardTray"))

    @unittest.skipUnless(_dashboard_built(), "the dashboard window is not in this build")
    def test_second_start_and_the_icon_open_the_dashboard(self):
        self.start("--tray")
        self.assertTrue(self.wait_trace(lambda e: e[0] == "icon-added"))
        rc, _ = self.prefix.run("--tray", timeout=60)
        self.assertEqual(rc, 0)
        self.assertTrue(wait_for(lambda: (self.ui.controls("TallowguardMain")[0] or {}).get(
            "visible"), timeout=30), "the dashboard did not open")
        self.ui.post("TallowguardMain", 0x0010)  # closed (or hidden) by its close box
        self.assertTrue(wait_for(lambda: not (self.ui.controls("TallowguardMain")[0] or {}).get(
            "visible"), timeout=30))
        # A double click on the icon brings it back.
        self.ui.post("TallowguardTray", WM_APP + 11, 0, 0x0203)
        self.assertTrue(wait_for(lambda: (self.ui.controls("TallowguardMain")[0] or {}).get(
            "visible"), timeout=30))

    def test_threat_found_by_a_scan_and_scan_now(self):
        downloads = self.prefix.user_dir("Downloads")
        os.makedirs(downloads, exist_ok=True)
        sample = os.path.join(downloads, "invoice.com")
        with open(sample, "wb") as f:
            f.write(samples.eicar())
        self.start("--tray")
        # The start-up scan (or the watcher of Downloads) finds it.
        alerts = self.wait_trace(lambda e: e[0] == "shown" and
                                 e[1] == "Tallowguard - threat found", timeout=90)
        self.assertTrue(alerts, self.trace())
        self.assertTrue(alerts[0][2].startswith("Threat quarantined:\nEICAR-Test-File\n"),
                        alerts[0])
        self.assertTrue(alerts[0][2].endswith("invoice.com"), alerts[0])
        self.ui.screenshot_balloon("tray-balloon-threat")
        # "Scan now": its worker posts the balloon to the UI thread.
        self.assertTrue(self.ui.command("TallowguardTray", 2))
        self.assertTrue(self.wait_trace(lambda e: e == ("shown", "Tallowguard",
                                                        "Quick scan finished.")), self.trace())

    def test_balloons_wait_while_a_full_screen_window_is_in_front(self):
        self.start("--tray")
        self.assertTrue(self.wait_trace(lambda e: e[0] == "icon-added"))
        full = self.ui.start_fullscreen()
        try:
            self.assertTrue(self.ui.command("TallowguardTray", 2))
            self.assertTrue(self.wait_trace(lambda e: e == ("queued", "Tallowguard",
                                                            "Quick scan finished.")),
                            self.trace())
            # The flush timer finds the full-screen window still in front.
            self.ui.post("TallowguardTray", WM_TIMER, 8, 0)
            settle(1)
            self.assertFalse([e for e in self.trace() if e[0] == "shown"], self.trace())
        finally:
            self.ui.stop_fullscreen(full)
        # Within 30 s of it leaving, the queue is flushed by the 30 s timer
        # (a few seconds more allowed for a loaded machine).
        start = time.time()
        self.assertTrue(self.wait_trace(lambda e: e == ("shown", "Tallowguard",
                                                        "Quick scan finished."), timeout=45),
                        self.trace())
        self.assertLess(time.time() - start, 40)

    def test_menu_opens_on_the_icon_and_closes(self):
        p = self.start("--tray")
        self.assertTrue(self.wait_trace(lambda e: e[0] == "icon-added"))
        # A right click on the icon: the menu, tracked until dismissed.
        self.assertTrue(self.ui.post("TallowguardTray", WM_APP + 11, 0, WM_RBUTTONUP))
        settle(1.5)
        self.assertTrue(self.ui.screenshot(None, "tray-menu"))
        menu = self.ui.controls("#32768")[0]  # the pop-up menu's window class
        self.assertTrue(menu and menu["visible"], "no menu shown")
        self.ui.post("TallowguardTray", 0x001F)  # WM_CANCELMODE: the menu closes
        self.assertTrue(wait_for(lambda: not (self.ui.controls("#32768")[0] or {}).get(
            "visible"), timeout=15))
        self.assertTrue(self.ui.command("TallowguardTray", 5))
        self.assertEqual(wait_gone(p, 45), 0)

    def config(self):
        try:
            with open(self.user_data("config.ini"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def test_pause_and_resume_from_the_menu(self):
        self.start("--tray")
        self.assertTrue(self.wait_trace(lambda e: e[0] == "icon-added"))
        self.assertTrue(self.ui.command("TallowguardTray", 4))
        self.assertTrue(wait_for(lambda: "paused=1" in self.config()), self.config())
        self.assertTrue(self.ui.command("TallowguardTray", 4))
        self.assertTrue(wait_for(lambda: "paused=0" in self.config()), self.config())
        # With a tamper PIN (1234) set: resuming never asks for it.
        with open(self.user_data("config.ini"), "ab") as f:
            f.write(b"tamper_pin_hash=000102030405060708090a0b0c0d0e0f:"
                    b"bad0b4f7cae08eb7c1b5acc763a8ed25242e2c9173e81f3f624b1fa5303cf6ce\n")
        text = self.config().replace("paused=0", "paused=1")
        with open(self.user_data("config.ini"), "wb") as f:
            f.write(text.encode("latin-1"))
        self.assertTrue(self.ui.command("TallowguardTray", 4))
        self.assertTrue(wait_for(lambda: "paused=0" in self.config()), self.config())
        # Pausing asks first: without the PIN entered, protection stays on.
        self.assertTrue(self.ui.command("TallowguardTray", 4))
        settle(2)
        self.assertIn("paused=0", self.config())

    def test_titled_alert_from_a_worker_thread(self):
        # The tray window of the shell tests' program: a worker thread
        # raises the alert the guards raise; the UI thread shows it.
        from uiharness import DRIVER
        p = subprocess.run(["wine", DRIVER, "--child", "tray-alert", "Tallowguard - USB guard",
                            "Threat quarantined on E:\\"], env=self.prefix.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertIn(("shown", "Tallowguard - USB guard", "Threat quarantined on E:\\"),
                      self.trace())

    def test_the_thirty_third_queued_balloon_is_dropped(self):
        from uiharness import DRIVER
        full = self.ui.start_fullscreen()
        try:
            p = subprocess.run(["wine", DRIVER, "--child", "tray-alert", "Tallowguard - alert",
                                "Process blocked", "33"], env=self.prefix.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
        finally:
            self.ui.stop_fullscreen(full)
        self.assertEqual(p.returncode, 0)
        events = [e for e in self.trace() if e[1] == "Tallowguard - alert"]
        self.assertEqual([e[0] for e in events], ["queued"] * 32 + ["dropped"], events)
        self.assertEqual(events[0][2], "Process blocked #1")
        self.assertEqual(events[32][2], "Process blocked #33")


class TrayAt150(UiProgramTest):
    """The icon and a balloon at 150 %, for the screenshot."""

    dpi = 144

    def test_balloon_screenshot(self):
        os.makedirs(self.user_data(), exist_ok=True)
        self.start("--tray")
        self.assertTrue(self.wait_trace(lambda e: e[0] == "icon-added"), self.trace())
        self.assertTrue(self.ui.command("TallowguardTray", 2))
        self.assertTrue(self.wait_trace(lambda e: e == ("shown", "Tallowguard",
                                                        "Quick scan finished.")), self.trace())
        self.assertTrue(self.ui.screenshot_balloon("tray-balloon-scan"))


class Notifier(UiProgramTest):

    def setUp(self):
        super().setUp()
        subprocess.run(["wine", "reg", "delete", SEEN_KEY, "/v", "NotifySeen", "/f"],
                       env=self.prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def test_shows_the_newest_unseen_line_and_stores_it(self):
        self.prefix.write("notify.log",
                          "2024-05-01 10:00:00\tOlder\tfirst\n"
                          "2024-05-01 10:00:02\tThreat quarantined\tEICAR\\nC:\\\\x.com\n"
                          "2024-05-01 10:00:01\tMiddle\tsecond\n")
        self.prefix.write("stats.ini", "scanned=1234\ndetected=5\n")
        p = self.start("--notify")
        shown = self.wait_trace(lambda e: e[0] == "shown" and e[1] == "Threat quarantined")
        self.assertEqual(shown, [("shown", "Threat quarantined", "EICAR\nC:\\x.com")], self.trace())
        trace = self.trace()
        self.assertIn(("icon-added", "Tallowguard", ""), trace)
        self.assertIn(("tip", "Tallowguard - 1234 files scanned, 5 threats stopped", ""), trace)
        start = [e for e in trace if e[1] == "Tallowguard protection is active"]
        self.assertEqual(len(start), 1, trace)
        self.assertTrue(start[0][2].endswith(
            " threat signatures loaded\n1234 files scanned - 5 threats stopped"), start)
        self.assertFalse([e for e in trace if e[1] in ("Older", "Middle")])
        self.assertTrue(wait_for(lambda: self.prefix.reg_query(SEEN_KEY, "NotifySeen") ==
                                 "2024-05-01 10:00:02"))
        # The next poll shows nothing new until a newer line arrives.
        self.ui.post("TallowguardNotify", WM_TIMER, 7, 0)
        settle(1.5)
        self.assertEqual(len([e for e in self.trace() if e[0] == "shown"]), 2)
        with open(os.path.join(self.prefix.data_dir, "notify.log"), "ab") as f:
            f.write(b"2024-05-01 10:05:00\tScheduled full scan complete\tdone\n")
        self.ui.post("TallowguardNotify", WM_TIMER, 7, 0)
        self.assertTrue(self.wait_trace(lambda e: e[1] == "Scheduled full scan complete"))
        self.ui.screenshot_balloon("notifier-balloon")
        # "Protection status" (901) and a second start (which leaves at once).
        self.ui.command("TallowguardNotify", 901)
        status = self.wait_trace(lambda e: e[1] == "Tallowguard - protection is active")
        self.assertTrue(status[0][2].endswith("\nLast scan: never"), status)
        rc, _ = self.prefix.run("--notify", timeout=60)
        self.assertEqual(rc, 0)
        # "Exit notifier" (902).
        self.ui.command("TallowguardNotify", 902)
        self.assertEqual(wait_gone(p, 30), 0)
        self.assertIn(("icon-deleted", "", ""), self.trace())

    def test_no_log_is_no_error(self):
        p = self.start("--notify")
        self.assertTrue(self.wait_trace(lambda e: e[1] == "Tallowguard protection is active"))
        self.assertIsNone(self.prefix.reg_query(SEEN_KEY, "NotifySeen"))
        self.ui.post("TallowguardNotify", 0x0010)  # WM_CLOSE: notifier_stop_running's request
        self.assertEqual(wait_gone(p, 30), 0)


if __name__ == "__main__":
    unittest.main()
