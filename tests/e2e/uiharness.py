"""Windows under test: a virtual X display, a Wine prefix with a virtual
desktop (title bars, a taskbar with the notification area, full balloons)
and a chosen DPI, and ways to drive and read windows without a mouse.

    class MyTest(UiTest):
        dpi = 96                      # 144 for 150 %, 192 for 200 %
        def test_x(self):
            p = self.prefix.start("--tray")
            ...
            self.ui.post("TallowguardTray", WM_APP + 11, 0, WM_RBUTTONUP)
            win, controls = self.ui.controls("TallowguardSetup")
            self.assertEqual(layout_faults(win, controls), [])
            self.ui.screenshot("TallowguardSetup", "setup")  # build/ui-shots/setup-96.png

The driver is the shell tests' program (TG_SHELL_TESTS, next to TG_EXE by
default) in its child roles ui-post, ui-click, ui-settext, ui-controls and
fullscreen (tests/unit/shell/test_ui_driver.cpp). Screenshots need
imagemagick's `import` (tools/install-deps.sh installs it).
"""
import os
import shutil
import subprocess
import time

from harness import BUILD, EXE, Prefix, PrefixTest, wait_for

WM_CLOSE = 0x0010
WM_COMMAND = 0x0111
WM_LBUTTONDBLCLK = 0x0203
WM_RBUTTONUP = 0x0205
WM_APP = 0x8000
BS_GROUPBOX = 0x7
VK_RETURN = 0x0D
VK_ESCAPE = 0x1B

DRIVER = os.path.abspath(os.environ.get(
    "TG_SHELL_TESTS", os.path.join(os.path.dirname(EXE) if EXE else ".", "shell_tests.exe")))
SHOTS = os.path.join(BUILD, "ui-shots")
DESKTOP_SIZE = (1024, 768)
# 200 % is only met on large screens: a 1366x768 laptop at 200 % has 2732x1536
# pixels. Smaller scales keep the small desktop, where fitting is hardest.
DESKTOP_SIZES = {192: (2732, 1536)}


def desktop_for(dpi):
    """The virtual desktop's size (width, height) for a prefix at `dpi`."""
    return DESKTOP_SIZES.get(dpi, DESKTOP_SIZE)


class Display:
    """An Xvfb server on a free display number, started detached (so that
    nothing of ours is inherited and no shell job takes it down); stop()
    ends it by its process id."""

    def __init__(self, width=1280, height=1024):
        self.proc = None
        for n in range(90, 190):
            if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
                continue
            proc = subprocess.Popen(
                ["Xvfb", ":%d" % n, "-screen", "0", "%dx%dx24" % (width, height),
                 "-nolisten", "tcp", "-noreset"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            if wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or
                        proc.poll() is not None, timeout=10) and proc.poll() is None:
                self.proc, self.name = proc, ":%d" % n
                return
            proc.kill()
            proc.wait()
        raise RuntimeError("no X display could be started (is xvfb installed?)")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class UiPrefix(Prefix):
    """A test prefix whose programs show their windows on `display`, in a
    virtual desktop of `desktop` (width, height; by default 1024x768, and
    2732x1536 at 200 %), at `dpi` (96 = 100 %, 144 = 150 %, 192 = 200 %)."""

    def __init__(self, name, display, dpi=96, desktop=None):
        super().__init__(name)
        self.env["DISPLAY"] = display.name
        self.dpi = dpi
        self.desktop = desktop or desktop_for(dpi)

    def create(self):
        super().create()
        # The desktop and the DPI are read when Wine's desktop process
        # starts: written now, then the prefix started again with them.
        keys = [
            (r"HKCU\Software\Wine\Explorer", "Desktop", "REG_SZ", "Default"),
            (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "REG_SZ",
             "%dx%d" % self.desktop),
            (r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", str(self.dpi)),
            (r"HKCC\Software\Fonts", "LogPixels", "REG_DWORD", str(self.dpi)),
        ]
        for key, value, kind, data in keys:
            self.run("add", key, "/v", value, "/t", kind, "/d", data, "/f", exe="reg",
                     timeout=60)
        self.stop_server()
        rc = subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if rc not in (0, 2):
            raise RuntimeError("wineserver -p failed (%d) in %s" % (rc, self.path))
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


class Driver:
    """Drives and reads the windows of one prefix through the shell tests'
    child roles."""

    def __init__(self, prefix):
        self.prefix = prefix

    def _child(self, *args, timeout=60):
        p = subprocess.run(["wine", DRIVER, "--child"] + [str(a) for a in args],
                           env=self.prefix.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
        return p.returncode, p.stdout.decode("latin-1")

    def exists(self, cls):
        """Whether a window of class `cls` exists (top-level or message-only)."""
        return self._child("ui-controls", cls)[0] == 0

    def post(self, cls, msg, wparam=0, lparam=0):
        """Posts a message to the window of class `cls`; False when there is none."""
        return self._child("ui-post", cls, msg, wparam, lparam)[0] == 0

    def command(self, cls, ident):
        """WM_COMMAND `ident`, as a menu entry or a button would send it."""
        return self.post(cls, WM_COMMAND, ident, 0)

    def click(self, cls, ident):
        """Presses the button `ident` of the window (BM_CLICK, posted)."""
        return self._child("ui-click", cls, ident)[0] == 0

    def key(self, cls, ident, vk):
        """A key press on the control `ident` (0: the window itself), posted
        into the window's queue as typing would put it there."""
        return self._child("ui-key", cls, ident, vk)[0] == 0

    def set_text(self, cls, ident, text):
        return self._child("ui-settext", cls, ident, text)[0] == 0

    def controls(self, cls):
        """(window, [control]) of the window of class `cls`, or (None, []).
        window: dict class, title, x, y, w, h (outer, screen), cx, cy
        (client origin, screen), cw, ch (client size), visible.
        control: dict handle, parent (None: the window itself), cls, id,
        style, visible, enabled, x, y, w, h (in the parent's client area), text."""
        rc, out = self._child("ui-controls", cls)
        if rc != 0:
            return None, []
        win, controls = None, []
        for line in out.splitlines():
            f = line.split("\t")
            if f[0] == "window" and len(f) >= 12:
                win = dict(cls=f[1], title=unescape(f[2]), x=int(f[3]), y=int(f[4]),
                           w=int(f[5]), h=int(f[6]), cx=int(f[7]), cy=int(f[8]),
                           cw=int(f[9]), ch=int(f[10]), visible=f[11] == "1")
            elif f[0] == "control" and len(f) >= 13:
                parent = None if int(f[2], 16) == 0 else f[2]
                controls.append(dict(handle=f[1], parent=parent, cls=f[3], id=int(f[4]),
                                     style=int(f[5], 16), visible=f[6] == "1",
                                     enabled=f[7] == "1", x=int(f[8]), y=int(f[9]),
                                     w=int(f[10]), h=int(f[11]), text=unescape(f[12])))
        return win, controls

    def foreground(self):
        """(class, title, x, y, w, h) of the foreground window, or None."""
        rc, out = self._child("ui-foreground")
        f = out.strip("\r\n").split("\t")
        if rc != 0 or len(f) < 6:
            return None
        return (f[0], unescape(f[1])) + tuple(int(v) for v in f[2:6])

    def texts(self, cls):
        """{control id: text} of the window's controls."""
        return {c["id"]: c["text"] for c in self.controls(cls)[1]}

    def wait_window(self, cls, timeout=30):
        return wait_for(lambda: self.controls(cls)[0], timeout=timeout, step=0.3)

    def screenshot(self, cls, name, margin=0):
        """Saves the window of class `cls` (its outer rectangle) as
        <build>/ui-shots/<name>-<dpi>.png and returns the path; with cls
        None, the whole desktop. None when there is no such window."""
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, "%s-%d.png" % (name, self.prefix.dpi))
        if cls is None:
            x, y, w, h = 0, 0, self.prefix.desktop[0], self.prefix.desktop[1]
        else:
            win, _ = self.controls(cls)
            if win is None:
                return None
            x, y, w, h = win["x"] - margin, win["y"] - margin, win["w"] + 2 * margin, \
                win["h"] + 2 * margin
        ox, oy = self._desktop_origin()
        x, y = max(0, x + ox), max(0, y + oy)
        rc = subprocess.run(["import", "-display", self.prefix.env["DISPLAY"], "-window", "root",
                             "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", path],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=60).returncode
        return path if rc == 0 and os.path.exists(path) else None

    def screenshot_balloon(self, name, seconds=6):
        """The desktop while a balloon shows: Wine draws it a moment after
        it was asked for, so shots are taken for `seconds` and the one with
        the most in it (the largest file) is kept."""
        best, best_size = None, -1
        end = time.time() + seconds
        while time.time() < end:
            path = self.screenshot(None, name)
            if path is not None:
                size = os.path.getsize(path)
                if size > best_size:
                    best_size = size
                    with open(path, "rb") as f:
                        best = f.read()
            time.sleep(0.4)
        if best is None:
            return None
        with open(path, "wb") as f:
            f.write(best)
        return path

    def _desktop_origin(self):
        """Where the virtual desktop's X window sits on the X screen."""
        if shutil.which("xwininfo") is None:
            return 0, 0
        p = subprocess.run(["xwininfo", "-display", self.prefix.env["DISPLAY"], "-root", "-tree"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=30)
        for line in p.stdout.decode("latin-1").splitlines():
            if "Wine desktop" in line:
                # ... "Default - Wine desktop": ()  1024x768+0+0  +0+0
                geo = line.split()[-1]  # absolute position "+X+Y"
                parts = geo.replace("-", "+-").split("+")
                nums = [int(v) for v in parts if v not in ("",)]
                if len(nums) >= 2:
                    return nums[0], nums[1]
        return 0, 0

    def start_from_desktop(self, cmdline):
        """Starts a command line as a double-click on the desktop would: no
        console and no standard handles. The returned process ends with the
        program's exit code."""
        return subprocess.Popen(["wine", DRIVER, "--child", "desktop-start", cmdline],
                                env=self.prefix.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_fullscreen(self, seconds=120):
        """A full-screen window of another process in front; close it with
        stop_fullscreen()."""
        proc = subprocess.Popen(["wine", DRIVER, "--child", "fullscreen", str(seconds)],
                                env=self.prefix.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.wait_window("TgTestFullscreen", timeout=30):
            proc.kill()
            raise RuntimeError("the full-screen window did not appear")
        return proc

    def stop_fullscreen(self, proc):
        self.post("TgTestFullscreen", WM_CLOSE)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            out.append({"t": "\t", "r": "\r", "n": "\n"}.get(s[i + 1], s[i + 1]))
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def layout_faults(win, controls):
    """What is wrong with a window's layout, as sentences (empty: nothing):
    a visible control that reaches outside its parent's client area, or two
    visible sibling controls that overlap (a group box may hold others)."""
    faults = []
    shown = [c for c in controls if c["visible"] and c["w"] > 0 and c["h"] > 0]
    sizes = {None: (win["cw"], win["ch"])}
    for c in controls:
        sizes[c["handle"]] = (c["w"], c["h"])  # approximate: a child's client ~ its rect

    def name(c):
        return "%s %d %r" % (c["cls"], c["id"], c["text"][:40])

    for c in shown:
        pw, ph = sizes.get(c["parent"], sizes[None])
        if c["x"] < 0 or c["y"] < 0 or c["x"] + c["w"] > pw or c["y"] + c["h"] > ph:
            faults.append("%s at %d,%d %dx%d falls outside its parent's %dx%d" %
                          (name(c), c["x"], c["y"], c["w"], c["h"], pw, ph))
    for i, a in enumerate(shown):
        for b in shown[i + 1:]:
            if a["parent"] != b["parent"]:
                continue
            if is_groupbox(a) or is_groupbox(b):
                continue
            if a["x"] < b["x"] + b["w"] and b["x"] < a["x"] + a["w"] and \
                    a["y"] < b["y"] + b["h"] and b["y"] < a["y"] + a["h"]:
                faults.append("%s and %s overlap" % (name(a), name(b)))
    return faults


def is_groupbox(c):
    return c["cls"].lower() == "button" and (c["style"] & 0xF) == BS_GROUPBOX


class UiTest(PrefixTest):
    """Base class: one X display and one UI prefix per test class (at the
    class's `dpi`, on a desktop of desktop_for(dpi)), a clean data
    directory per test; self.ui drives it."""

    dpi = 96
    display = None

    @classmethod
    def setUpClass(cls):
        if shutil.which("Xvfb") is None:
            raise unittest_skip("Xvfb is not installed")
        desktop = desktop_for(cls.dpi)
        # The X screen holds the whole virtual desktop.
        cls.display = Display(max(1280, desktop[0]), max(1024, desktop[1]))
        cls.addClassCleanup(cls.display.stop)
        cls.prefix = UiPrefix("%s.%s-%d" % (cls.__module__, cls.__name__, cls.dpi),
                              cls.display, cls.dpi, desktop)
        cls.addClassCleanup(cls.prefix.destroy)
        cls.prefix.create()
        cls.ui = Driver(cls.prefix)


def unittest_skip(reason):
    import unittest
    return unittest.SkipTest(reason)


def wait_gone(proc, timeout=30):
    """Waits for a started program to end; its exit code, or None."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def settle(seconds=0.5):
    time.sleep(seconds)
