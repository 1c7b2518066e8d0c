"""The setup window a double-click on the setup file opens: its layout at
100 %, 150 % and 200 %, closing it before Install, and the install flow (one
install with the chosen mode and URL, the progress lines, no closing while
busy, the installer's result as the exit code).

The flow runs twice: with a stand-in installer in the shell tests' program
(child role setup-fake), which waits for the test so that the busy state
can be seen, and with the real program installing in tray mode."""
import os
import shutil
import unittest

from harness import EXE, wait_for
from uiharness import (DRIVER, VK_ESCAPE, VK_RETURN, WM_CLOSE, UiTest, layout_faults, settle,
                       wait_gone)

CLS = "TallowguardSetup"
URL, INSTALL, CANCEL, PROGRESS, SERVICE, TRAY, KEY = 101, 103, 104, 105, 106, 107, 108
DONE = "Done. Tallowguard is now protecting this PC in the background."
FAILED = "Install did not complete. See the log above."
REFUSED = ("Not a server URL: it must begin with http:// or https:// and name a host (and a port "
           "from 1 to 65535, if any), in at most 511 characters with no control characters.")


def control(ident, x, y, w, h, cls="Static", style=0, parent=None, text=""):
    return dict(handle="h%d_%d" % (ident, y), parent=parent, cls=cls, id=ident, style=style,
                visible=True, enabled=True, x=x, y=y, w=w, h=h, text=text)


class LayoutCheck(unittest.TestCase):
    """The layout check itself, on rectangles given here."""

    WIN = dict(cw=460, ch=420)

    def test_the_old_server_label_overlapped_the_tray_description(self):
        rows = [control(0, 44, 144, 400, 16, text="status, scans and quarantine."),
                control(0, 20, 150, 420, 18, text="Update && monitoring server URL")]
        self.assertEqual(len(layout_faults(self.WIN, rows)), 1)
        rows[1]["y"] = 170
        self.assertEqual(layout_faults(self.WIN, rows), [])

    def test_outside_the_client_area_and_group_boxes(self):
        rows = [control(103, 400, 374, 88, 28, cls="Button"),  # 488 > 460
                control(1, 10, 10, 200, 100, cls="Button", style=0x7),  # group box
                control(2, 20, 30, 50, 20, cls="Button")]  # inside the group box
        faults = layout_faults(self.WIN, rows)
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("outside", faults[0])
        hidden = control(3, 20, 30, 50, 20)
        hidden["visible"] = False
        self.assertEqual(layout_faults(self.WIN, rows[1:] + [hidden]), [])


class SetupLayout(UiTest):
    """The window as it opens: texts, no overlapping or cut-off controls,
    a screenshot; closing it installs nothing and exits with 1."""

    dpi = 96

    def test_layout_and_close_before_install(self):
        shutil.copyfile(EXE, self.prefix.c("TallowguardSetup.exe"))
        proc = self.ui.start_from_desktop("C:\\TallowguardSetup.exe")
        try:
            self.assertTrue(self.ui.wait_window(CLS), "no setup window")
            settle(1)
            win, controls = self.ui.controls(CLS)
            self.assertEqual(win["title"], "Tallowguard Setup")
            scale = self.dpi / 96.0
            self.assertAlmostEqual(win["cw"], round(460 * scale), delta=2)
            self.assertAlmostEqual(win["ch"], round(440 * scale), delta=2)
            self.assertEqual(layout_faults(win, controls), [])
            texts = {c["id"]: c["text"] for c in controls if c["id"]}
            self.assertEqual(texts[INSTALL], "Install")
            self.assertEqual(texts[CANCEL], "Cancel")
            self.assertEqual(texts[URL], "")
            self.assertEqual(texts[KEY], "")
            labels = [c["text"] for c in controls if c["cls"].lower() == "static"]
            self.assertIn("Update && monitoring server URL (optional):", labels)
            self.assertIn("Enrolment key (if the server asks for one):", labels)
            self.assertTrue(self.ui.screenshot(CLS, "setup"))
        finally:
            self.ui.post(CLS, WM_CLOSE)
        self.assertEqual(wait_gone(proc, 30), 1)
        self.assertFalse(os.path.exists(self.prefix.installed_exe))
        self.assertFalse(os.path.exists(self.prefix.c("ProgramData", "Tallowguard",
                                                      "config.ini")))


class SetupLayout150(SetupLayout):
    dpi = 144


class SetupLayout200(SetupLayout):
    """200 %, on the 2732x1536 desktop of a 1366x768 screen at that scale."""
    dpi = 192


class SetupFlow(UiTest):
    """The flow with the stand-in installer."""

    def start_fake(self, result):
        self.record = self.prefix.c("setup-record.txt")
        self.gate = self.prefix.c("setup-gate")
        for f in (self.record, self.gate):
            if os.path.exists(f):
                os.remove(f)
        proc = self.ui.start_from_desktop('"%s" --child setup-fake C:\\setup-record.txt '
                                          'C:\\setup-gate %d' % (self.prefix.win_path(DRIVER),
                                                                 result))
        self.assertTrue(self.ui.wait_window(CLS), "no setup window")
        return proc

    def progress(self):
        return self.ui.texts(CLS).get(PROGRESS, "")

    def test_install_once_with_tray_and_url_refusing_to_close_while_busy(self):
        proc = self.start_fake(0)
        try:
            self.assertTrue(self.ui.click(CLS, TRAY))
            self.assertTrue(self.ui.set_text(CLS, URL, "https://fleet.example.com:8443"))
            self.assertTrue(self.ui.set_text(CLS, KEY, "0f1e2d3c"))
            self.assertTrue(self.ui.click(CLS, INSTALL))
            self.ui.click(CLS, INSTALL)  # a second press starts nothing
            self.assertTrue(wait_for(lambda: "Registering the service..." in self.progress()))
            win, controls = self.ui.controls(CLS)
            state = {c["id"]: c for c in controls if c["id"]}
            for ident in (INSTALL, URL, KEY, SERVICE, TRAY, CANCEL):
                self.assertFalse(state[ident]["enabled"], ident)
            self.assertEqual(state[CANCEL]["text"], "Close")
            self.assertEqual(layout_faults(win, controls), [])
            # Busy: the close box does nothing.
            self.ui.post(CLS, WM_CLOSE)
            settle(1)
            self.assertIsNone(proc.poll())
            self.assertTrue(self.ui.exists(CLS))
            self.ui.screenshot(CLS, "setup-busy")
            open(self.gate, "w").close()
            self.assertTrue(wait_for(lambda: DONE in self.progress()))
            self.assertEqual(self.progress(),
                             "Starting install...\r\nCopying program files...\r\n"
                             "Registering the service...\r\nInstalled.\r\n" + DONE)
            state = {c["id"]: c for c in self.ui.controls(CLS)[1] if c["id"]}
            self.assertTrue(state[CANCEL]["enabled"])
            self.assertFalse(state[INSTALL]["enabled"])
            self.ui.screenshot(CLS, "setup-done")
            self.assertTrue(self.ui.click(CLS, CANCEL))
            self.assertEqual(wait_gone(proc, 30), 0)
        finally:
            if proc.poll() is None:
                open(self.gate, "w").close()
                self.ui.click(CLS, CANCEL)
                wait_gone(proc, 30)
        with open(self.record) as f:
            self.assertEqual(f.read(), "url=https://fleet.example.com:8443;key=0f1e2d3c;tray=1\n")

    def test_failed_install_service_mode_no_url(self):
        proc = self.start_fake(1)
        open(self.gate, "w").close()
        self.assertTrue(self.ui.click(CLS, INSTALL))
        self.assertTrue(wait_for(lambda: FAILED in self.progress()))
        self.ui.post(CLS, WM_CLOSE)  # finished: the close box closes
        self.assertEqual(wait_gone(proc, 30), 1)
        with open(self.record) as f:
            self.assertEqual(f.read(), "url=(none);key=(none);tray=0\n")

    def test_a_url_set_server_would_refuse_is_asked_again(self):
        # The rule and the words of --set-server; the form stays open for
        # another answer, and an accepted one goes on as --set-server stores it.
        proc = self.start_fake(0)
        open(self.gate, "w").close()
        try:
            for typed in ("ftp://fleet.example.com", "https://fleet.example.com/" + "p" * 486):
                with self.subTest(typed=typed[:30]):
                    self.assertTrue(self.ui.set_text(CLS, URL, typed))
                    self.assertTrue(self.ui.click(CLS, INSTALL))
                    self.assertTrue(wait_for(lambda: REFUSED in self.progress()))
                    self.assertEqual(self.progress(), REFUSED)
                    state = {c["id"]: c for c in self.ui.controls(CLS)[1] if c["id"]}
                    for ident in (INSTALL, URL, KEY, SERVICE, TRAY, CANCEL):
                        self.assertTrue(state[ident]["enabled"], ident)
                    self.assertFalse(os.path.exists(self.record))
            self.assertTrue(self.ui.set_text(CLS, URL, "  https://fleet.example.com:8443/ "))
            self.assertTrue(self.ui.click(CLS, INSTALL))
            self.assertTrue(wait_for(lambda: DONE in self.progress()))
            self.assertTrue(self.ui.click(CLS, CANCEL))
            self.assertEqual(wait_gone(proc, 30), 0)
        finally:
            if proc.poll() is None:
                self.ui.post(CLS, WM_CLOSE)
                wait_gone(proc, 30)
        with open(self.record) as f:
            self.assertEqual(f.read(), "url=https://fleet.example.com:8443;key=(none);tray=0\n")

    def test_keyboard_enter_installs_and_esc_closes(self):
        # Enter in the URL box presses the default button (Install).
        proc = self.start_fake(0)
        open(self.gate, "w").close()
        self.assertTrue(self.ui.set_text(CLS, URL, "http://10.0.0.5"))
        self.assertTrue(self.ui.key(CLS, URL, VK_RETURN))
        self.assertTrue(wait_for(lambda: DONE in self.progress()))
        self.assertTrue(self.ui.key(CLS, CANCEL, VK_ESCAPE))
        self.assertEqual(wait_gone(proc, 30), 0)
        with open(self.record) as f:
            self.assertEqual(f.read(), "url=http://10.0.0.5;key=(none);tray=0\n")
        # Esc before Install: closed, nothing installed, exit code 1.
        proc = self.start_fake(0)
        self.assertTrue(self.ui.key(CLS, URL, VK_ESCAPE))
        self.assertEqual(wait_gone(proc, 30), 1)
        self.assertFalse(os.path.exists(self.record))


class SetupRealInstall(UiTest):
    """The real program installs in tray mode from its window and starts
    the tray."""

    def test_tray_install(self):
        shutil.copyfile(EXE, self.prefix.c("TallowguardSetup.exe"))
        proc = self.ui.start_from_desktop("C:\\TallowguardSetup.exe")
        try:
            self.assertTrue(self.ui.wait_window(CLS))
            self.ui.click(CLS, TRAY)
            self.ui.click(CLS, INSTALL)
            self.assertTrue(wait_for(lambda: DONE in self.ui.texts(CLS).get(PROGRESS, "") or
                                     FAILED in self.ui.texts(CLS).get(PROGRESS, ""),
                                     timeout=120))
            text = self.ui.texts(CLS)[PROGRESS]
            self.assertIn(DONE, text)
            self.assertTrue(text.startswith("Starting install...\r\n"), text)
            self.assertIn("Starting Tallowguard...", text)
            self.ui.screenshot(CLS, "setup-installed")
            self.ui.click(CLS, CANCEL)
            self.assertEqual(wait_gone(proc, 30), 0)
            self.assertTrue(os.path.isfile(self.prefix.installed_exe))
            config = self.prefix.user_dir("AppData", "Local", "Tallowguard", "config.ini")
            with open(config, "rb") as f:
                self.assertIn(b"install_mode=tray", f.read())
            # The installer started the tray.
            self.assertTrue(wait_for(lambda: self.ui.exists("TallowguardTray"), timeout=60))
            # A repair from the console finds the running tray (a message-only
            # window) and asks it to leave before replacing the program (a
            # running program could not be replaced), then starts it again.
            rc, out = self.prefix.install_agent(mode="tray")
            self.assertEqual(rc, 0, out)
            self.assertIn("[INFO] copied to ", out)
            self.assertIn("Tray interface started. Look for the Tallowguard icon.\n", out)
            self.assertTrue(wait_for(lambda: self.ui.exists("TallowguardTray"), timeout=60))
        finally:
            self.ui.post("TallowguardTray", 0x8000 + 14)
            if proc.poll() is None:
                self.ui.click(CLS, CANCEL)
                wait_gone(proc, 60)
            wait_for(lambda: not self.ui.exists("TallowguardTray"), timeout=45)


if __name__ == "__main__":
    import unittest
    unittest.main()
