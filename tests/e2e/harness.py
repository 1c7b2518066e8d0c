"""Runs the real Tallowguard.exe under Wine for the end-to-end tests.

Each test class gets a Wine prefix of its own, copied from the shared
prefix that ctest prepares, so classes and modules can run side by side.
Wine's daemons are started with every stream detached: a daemon that
inherited our pipes would keep them open and hang the test run.

A test that needs the agent installed calls Prefix.install_agent() (the
user's --install, service mode by default) and Prefix.uninstall_agent() when
done; never `sc create`.

ctest sets the environment; to run one test by hand, from this folder:
    TG_EXE=.../build/win64/Tallowguard.exe TG_PREFIX=.../build/win64/wineprefix \
    TG_BUILD=.../build/win64 python3 -m unittest test_engine.ManualService.test_x
(tools/wine-prefix.sh makes TG_PREFIX).
"""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest


def _abs_env(name, default=""):
    value = os.environ.get(name, default)
    return os.path.abspath(value) if value else ""


EXE = _abs_env("TG_EXE")
BASE_PREFIX = _abs_env("TG_PREFIX")
BUILD = _abs_env("TG_BUILD", os.path.dirname(EXE))


def program_bits(path):
    """32 or 64: what a Windows program's PE header says it is."""
    with open(path, "rb") as f:
        head = f.read(1024)
    pe = struct.unpack_from("<I", head, 0x3c)[0]
    machine = struct.unpack_from("<H", head, pe + 4)[0]
    return 64 if machine in (0x8664, 0xaa64) else 32


# The program under test, and where Windows puts what it names. A 32-bit
# program on 64-bit Windows (a prefix with both Wine halves) runs under WoW64:
# its %ProgramFiles% is "Program Files (x86)", its system32 is syswow64 and its
# HKLM\Software the 32-bit registry view.
BITS = program_bits(EXE) if EXE else 64
WOW64 = BITS == 32 and os.path.isdir(os.path.join(BASE_PREFIX, "drive_c", "windows", "syswow64"))
PROGRAM_FILES = "Program Files (x86)" if WOW64 else "Program Files"
INSTALL_DIR = "C:\\%s\\Tallowguard" % PROGRAM_FILES
INSTALLED_EXE = INSTALL_DIR + "\\Tallowguard.exe"
SYSTEM_DIR = "syswow64" if WOW64 else "system32"


def _quiet(cmd, env, timeout=120):
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout, check=False).returncode


def copy_tree(src, dst):
    """cp -a, tolerating files that vanish while they are copied (other
    suites' temporary files come and go in the shared prefix); any other
    failure, such as a full disk, raises. What cp says is shown either way."""
    p = subprocess.run(["cp", "-a", src, dst], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    err = p.stderr.decode("utf-8", "replace")
    if err:
        sys.stderr.write(err)
    real = [line for line in err.splitlines()
            if line and not line.endswith(": No such file or directory")]
    if p.returncode != 0 and (real or not err):
        raise RuntimeError("cp -a %s %s failed (%d):\n%s" % (src, dst, p.returncode, err))


# What Wine prints when it could not start a program at all.
WINE_START_FAILED = "Application could not be started, or no application associated"


class Prefix:
    """A private copy of the test prefix with its own persistent wineserver,
    which destroy() stops."""

    def __init__(self, name):
        self.path = os.path.join(BUILD, "e2e-prefixes", name)
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # No windows without a display; the user's proxy would become
        # WinHTTP's default proxy, even for 127.0.0.1.
        for name in ("DISPLAY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            self.env.pop(name, None)
        self.user = None     # the Windows user the programs run as
        self.profile = None  # that user's profile folder, e.g. C:\users\root

    def stop_server(self):
        if os.path.isdir(self.path):
            _quiet(["wineserver", "-k"], self.env)  # 1 when none was running
            _quiet(["wineserver", "-w"], self.env)

    def create(self):
        if not os.path.isfile(os.path.join(BASE_PREFIX, ".tallowguard-ready")):
            raise RuntimeError("%s is not a finished test prefix: make it with "
                               "tools/wine-prefix.sh" % BASE_PREFIX)
        self.stop_server()
        if os.path.lexists(self.path):
            shutil.rmtree(self.path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        copy_tree(BASE_PREFIX, self.path)
        if not os.path.isfile(os.path.join(self.path, "system.reg")):
            raise RuntimeError("could not copy the test prefix " + BASE_PREFIX)
        # The shell tests' temporary folders may have been copied mid-run:
        # they are no part of the prefix, and a quick scan would walk them.
        for temp in glob.glob(self.c("users", "*", "Temp")) + [self.c("windows", "temp")]:
            for d in glob.glob(os.path.join(temp, "tgtest-*")):
                shutil.rmtree(d, ignore_errors=True)
        rc = _quiet(["wineserver", "-p"], self.env)
        if rc not in (0, 2):  # 2: one runs already
            raise RuntimeError("wineserver -p failed (%d) in %s" % (rc, self.path))
        # The first program starts Wine's services: nothing of ours to inherit.
        log = self.path + ".log"
        with open(log, "wb") as out:
            rc = subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                timeout=120).returncode
        if rc != 0:
            with open(log, "rb") as f:
                raise RuntimeError("the first program in %s failed (%d):\n%s"
                                   % (self.path, rc, f.read().decode("latin-1")))
        self._find_user()

    def _find_user(self):
        """The user Wine runs programs as (the Linux user's name), asked of
        Wine itself."""
        rc, out = self.run("/c", "echo", "%USERPROFILE%", exe="cmd", timeout=60)
        profile = out.strip()
        m = re.match(r"^C:\\users\\([^\\]+)$", profile, re.I)
        if rc != 0 or not m or not os.path.isdir(self.c("users", m.group(1))):
            raise RuntimeError("no user profile in %s: %r" % (self.path, out))
        self.user, self.profile = m.group(1), profile

    def destroy(self):
        self.stop_server()
        shutil.rmtree(self.path, ignore_errors=True)
        if os.path.exists(self.path + ".log"):
            os.remove(self.path + ".log")

    # Paths inside the prefix.
    def c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    @property
    def data_dir(self):
        return self.c("ProgramData", "Tallowguard")

    def user_dir(self, *parts):
        """A path in the profile of the user the programs run as."""
        return self.c("users", self.user, *parts)

    @staticmethod
    def win_path(linux_path):
        """The Windows name of a Linux path under drive Z:."""
        return "Z:" + os.path.abspath(linux_path).replace("/", "\\")

    def c_path(self, linux_path):
        """The C: name of a path inside this prefix's drive_c."""
        rel = os.path.relpath(os.path.abspath(linux_path), self.c())
        return "C:\\" + rel.replace("/", "\\")

    def run(self, *args, stdin_text=None, timeout=120, exe=None):
        """Runs the program; returns (exit code, stdout text)."""
        cmd = ["wine", exe or EXE] + list(args)
        for attempt in range(3):
            p = subprocess.run(cmd, env=self.env, input=(stdin_text or "").encode(),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               timeout=timeout)
            out = p.stdout.decode("latin-1").replace("\r\n", "\n")
            # Now and then Wine's loader fails to bring a new process up and
            # its start.exe says so: the program never ran, so run it again
            # rather than fail on Wine's behalf.
            if p.returncode == 0 or not out.startswith(WINE_START_FAILED):
                break
            print("harness: Wine did not start %s; starting it again" % cmd[1], flush=True)
        return p.returncode, out

    def start(self, *args, exe=None):
        """Starts the program in the background; the caller waits for it."""
        return subprocess.Popen(["wine", exe or EXE] + list(args), env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)

    @property
    def installed_exe(self):
        """The installed program, as a Linux path."""
        return self.c(PROGRAM_FILES, "Tallowguard", "Tallowguard.exe")

    def install_agent(self, mode="service", server_url="", timeout=120, enrol_key="",
                      args=()):
        """Installs the agent as a user would: Tallowguard.exe copied into
        Downloads and run there with --install (and `args`), answering the
        prompts (server URL; the enrolment key when one URL was typed and
        --enrol-secret is not among `args`; mode "1" service or "2" tray).
        Returns (exit code, console text). In service mode the service is
        running afterwards; remove it with uninstall_agent(). config.ini
        written before is kept (apart from server_url and install_mode)."""
        downloads = self.user_dir("Downloads")
        if os.path.islink(downloads):
            os.remove(downloads)
        os.makedirs(downloads, exist_ok=True)
        setup = os.path.join(downloads, "TallowguardSetup.exe")
        shutil.copyfile(EXE, setup)
        asks_key = server_url and "\n" not in server_url and "--enrol-secret" not in args
        answer = "%s\n%s%s\n" % (server_url, enrol_key + "\n" if asks_key else "",
                                  "2" if mode == "tray" else "1")
        try:
            return self.run("--install", *args, stdin_text=answer, timeout=timeout,
                            exe=self.c_path(setup))
        finally:
            if os.path.exists(setup):
                os.remove(setup)

    def uninstall_agent(self, timeout=120):
        """Runs the installed program's --uninstall; (exit code, console text),
        or (None, "") when nothing is installed."""
        if not os.path.isfile(self.installed_exe):
            return None, ""
        return self.run("--uninstall", timeout=timeout, exe=self.c_path(self.installed_exe))

    def reg(self, *args, view=BITS):
        """Runs `reg` on a registry view, by default the one the program under
        test sees (a 32-bit reg.exe alone would see the 32-bit view); (exit
        code, output)."""
        p = subprocess.run(["wine", "reg"] + list(args) + ["/reg:%d" % view], env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=60)
        return p.returncode, p.stdout.decode("latin-1")

    def reg_query(self, key, value):
        """A registry value's data as `reg query` prints it, or None."""
        _, out = self.reg("query", key, "/v", value)
        for line in out.splitlines():
            parts = line.split(None, 2)
            if len(parts) >= 2 and parts[0] == value:
                return parts[2] if len(parts) == 3 else ""
        return None

    def read(self, *parts):
        with open(os.path.join(self.data_dir, *parts), "rb") as f:
            return f.read().decode("latin-1")

    def write(self, rel, text):
        path = os.path.join(self.data_dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1"))

    def reset_data(self):
        shutil.rmtree(self.data_dir, ignore_errors=True)

    def log_text(self):
        logs = os.path.join(self.data_dir, "logs")
        out = ""
        if os.path.isdir(logs):
            for name in sorted(os.listdir(logs)):
                with open(os.path.join(logs, name), "rb") as f:
                    out += f.read().decode("latin-1")
        return out


def wait_for(pred, timeout=30.0, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class PrefixTest(unittest.TestCase):
    """Base class: one prefix per test class, a clean data directory per test."""

    prefix = None

    @classmethod
    def setUpClass(cls):
        if not EXE or not BASE_PREFIX:
            raise RuntimeError("TG_EXE and TG_PREFIX must be set (ctest sets them)")
        cls.prefix = Prefix(cls.__module__ + "." + cls.__name__)
        # Class cleanups run even when setUpClass fails half way: the
        # prefix's server never outlives the class.
        cls.addClassCleanup(cls.prefix.destroy)
        cls.prefix.create()

    def setUp(self):
        self.prefix.reset_data()
