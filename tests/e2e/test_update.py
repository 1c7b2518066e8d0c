"""Updates against the fleet server (tallowguard-server on 127.0.0.1): the
signature update applied, reloaded and refused; signed manifests with a
pinned key; the program update through the real updater under Wine's
service manager, and its rollback when the new program does not start."""
import hashlib
import json
import os
import re
import signal
import struct
import subprocess
import time
import unittest
import urllib.request

import fleet_server

from harness import BUILD, EXE, INSTALLED_EXE, PROGRAM_FILES, PrefixTest, wait_for
from uiharness import WM_CLOSE, UiTest

INSTALLED = INSTALLED_EXE
# What --check-update says, exit code 1, when it was refused or failed (the
# reason is in the log lines echoed before it).
FAILED = "The update check failed: nothing was updated.\n"
SHELL_TESTS = os.path.join(BUILD, "shell_tests.exe")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class UpdateServer(fleet_server.FleetServer):
    """The fleet server with the update seams: files and manifests served as
    given, and the publish command."""

    def __init__(self):
        if not fleet_server.available():
            raise RuntimeError("TG_SERVER must name tallowguard-server (tools/build.sh native)")
        super().__init__()

    def path(self, name):
        return os.path.join(self.dir, name)

    def put_file(self, name, data):
        local = self.path("upload-" + name)
        with open(local, "wb") as f:
            f.write(data)
        self.admin("file", name, local)

    def put_manifest(self, manifest):
        local = self.path("manifest.json")
        with open(local, "w") as f:
            json.dump(manifest, f)
        self.admin("manifest", "raw", local)

    def publish(self, kind, data, *options):
        local = self.path("publish-" + kind)
        with open(local, "wb") as f:
            f.write(data)
        self.admin("publish", kind, local, *options)

    def manifest(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url() + "/updates/manifest.json", timeout=10) as r:
            return json.loads(r.read().decode())


def canonical_text(m):
    return ("tallowguard-manifest-v1\nversion=%s\nexe_sha256=%s\nsigs_version=%d\n"
            "sigs_sha256=%s\nexpires=%s\n" % (m.get("version", ""), m.get("exe_sha256", ""),
                                               m.get("sigs_version", 0), m.get("sigs_sha256", ""),
                                               m.get("expires", "")))


def with_version(program, version, machine=None):
    """The program's bytes with its version resource saying `version`
    ("a.b.c") and, when given, another machine type in its PE header (a
    program the system will not start)."""
    data = bytearray(program)
    major, minor, build = (int(x) for x in version.split("."))
    # VS_FIXEDFILEINFO's signature after the resource's key (the same four
    # bytes may stand in the program's code).
    key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
    fixed = data.find(b"\xbd\x04\xef\xfe", key)
    assert key > 0 and fixed > 0, "no version resource"
    ms, ls = major << 16 | minor, build << 16
    struct.pack_into("<IIII", data, fixed + 8, ms, ls, ms, ls)  # file and product version
    if machine is not None:
        pe = struct.unpack_from("<I", data, 0x3c)[0]
        struct.pack_into("<H", data, pe + 4, machine)
    return bytes(data)


def sign(manifest, key_file):
    """ECDSA P-256 over SHA-256 of the canonical text with openssl, written as
    r||s in hex (openssl gives DER)."""
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_file],
                         input=canonical_text(manifest).encode(), stdout=subprocess.PIPE,
                         check=True).stdout
    pos = 4 if der[1] & 0x80 else 2  # past the SEQUENCE header
    parts = []
    for _ in range(2):
        assert der[pos] == 2
        n = der[pos + 1]
        parts.append(int.from_bytes(der[pos + 2:pos + 2 + n], "big").to_bytes(32, "big"))
        pos += 2 + n
    manifest["signature"] = (parts[0] + parts[1]).hex()
    return manifest


class UpdateTest(PrefixTest):
    server = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = UpdateServer()
        cls.addClassCleanup(cls.server.stop)

    def setUp(self):
        super().setUp()
        self.sample = ("tallowguard update sample %s\n" % self.id()).encode() * 8
        self.old_db = "# before the update\n"
        self.prefix.write("signatures.db", self.old_db)
        self.write_config()

    def write_config(self, extra="", sigs_version=1):
        self.prefix.write("config.ini", "server_url=%s\npaused=1\nsigs_version=%d\n%s"
                          % (self.server.url(), sigs_version, extra))

    def config(self, key):
        m = re.search(r"^%s=(.*)$" % key, self.prefix.read("config.ini"), re.M)
        return m.group(1) if m else None

    def signatures_file(self):
        return ("%s Test.Update.Sample\n" % sha256(self.sample)).encode()

    def log(self):
        """The log as its UTF-8 text (the harness reads it as latin-1)."""
        return self.prefix.log_text().encode("latin-1").decode("utf-8", "replace")

    def check(self, exe=None):
        """Runs --check-update; returns the exit code, the console text and
        what the run added to the log."""
        mark = len(self.log())
        rc, out = self.prefix.run("--check-update", exe=exe, timeout=120)
        return rc, out.encode("latin-1").decode("utf-8", "replace"), self.log()[mark:]

    def data_exists(self, name):
        return os.path.exists(os.path.join(self.prefix.data_dir, name))

    def assert_signatures_unchanged(self):
        self.assertEqual(self.prefix.read("signatures.db"), self.old_db)
        self.assertEqual(self.config("sigs_version"), "1")
        self.assertFalse(self.data_exists("signatures.new"))


class SignatureUpdate(UpdateTest):

    def test_standalone_offline_and_a_stray_updater(self):
        self.prefix.write("config.ini", "server_url=\n")
        rc, out, log = self.check()
        self.assertEqual((rc, out), (0, "No updates available.\n"))
        self.assertEqual(log, "")
        # Port 9 (discard) refuses at once.
        self.prefix.write("config.ini", "server_url=http://127.0.0.1:9\n")
        rc, out, log = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("[WARN] cloud: update check failed (offline?)\n"
                      "The update check failed: nothing was updated.\n", out)
        self.assertNotIn("No updates available", out)
        self.assertIn("[WARN] cloud: update check failed (offline?)\n", log)
        # --apply-update from a program that is no updater stub changes nothing.
        rc, out = self.prefix.run("--apply-update", "1", "C:\\nowhere.exe", timeout=60)
        self.assertEqual(rc, 0)
        self.assertIn("is no updater stub (.upd.exe)", self.log())

    def test_applied_once_and_what_it_lists_is_detected(self):
        self.server.publish("signatures", self.signatures_file())
        version = self.server.manifest()["sigs_version"]
        rc, out, log = self.check()
        self.assertEqual(rc, 0)
        self.assertIn("No updates available.\n", out)
        self.assertIn("[WARN] cloud: updates are not signature-checked (no update_pubkey)\n", log)
        self.assertEqual(log.count("not signature-checked"), 1)
        self.assertIn("[INFO] cloud: downloading signatures v%d\n" % version, log)
        # The built-in EICAR entry and the one line of the file.
        self.assertIn("[INFO] cloud: signatures updated to v%d (2 loaded)\n" % version, log)
        self.assertEqual(self.prefix.read("signatures.db").encode(), self.signatures_file())
        self.assertEqual(self.config("sigs_version"), str(version))
        self.assertFalse(self.data_exists("signatures.new"))

        sample = os.path.join(self.prefix.data_dir, "..", "sample.bin")
        with open(sample, "wb") as f:
            f.write(self.sample)
        try:
            _, out = self.prefix.run("--scan", "C:\\ProgramData\\sample.bin", timeout=120)
            self.assertIn("Test.Update.Sample", self.log())
        finally:
            if os.path.exists(sample):
                os.remove(sample)

        # The same version again is nothing to do.
        rc, out, log = self.check()
        self.assertNotIn("downloading signatures", log)

    def test_refused_without_a_valid_matching_hash(self):
        body = self.signatures_file()
        self.server.put_file("sigs.db", body)
        cases = [
            (sha256(b"other bytes"), "[ERROR] cloud: signatures hash mismatch — discarded\n"),
            ("", "[ERROR] cloud: signatures v9 offered without a valid sigs_sha256 — refused\n"),
            (sha256(body).upper(),
             "[ERROR] cloud: signatures v9 offered without a valid sigs_sha256 — refused\n"),
        ]
        for digest, line in cases:
            with self.subTest(digest=digest):
                manifest = {"sigs_url": "updates/sigs.db", "sigs_version": 9}
                if digest:
                    manifest["sigs_sha256"] = digest
                self.server.put_manifest(manifest)
                rc, out, log = self.check()
                self.assertEqual(rc, 1)
                self.assertIn(FAILED, out)
                self.assertIn(line, log)
                self.assertNotIn("signatures updated", log)
                self.assert_signatures_unchanged()

    def test_a_newer_offer_without_its_url_or_digest_is_refused(self):
        # Nothing could be fetched: said as a failure, not "No updates".
        self.addCleanup(self.server.put_manifest, {})
        cases = [
            ({"version": "1.4.5"}, "[ERROR] cloud: engine v1.4.5 offered without an exe_url "
             "— refused\n"),
            ({"version": "1.4.5", "exe_url": "updates/new.exe"},
             "[ERROR] cloud: engine v1.4.5 offered without an exe_sha256 — refused\n"),
            ({"sigs_version": 9, "sigs_sha256": sha256(b"x")},
             "[ERROR] cloud: signatures v9 offered without a sigs_url — refused\n"),
        ]
        for manifest, line in cases:
            with self.subTest(manifest=manifest):
                self.server.put_manifest(manifest)
                rc, out, log = self.check()
                self.assertEqual(rc, 1, out)
                self.assertIn(FAILED, out)
                self.assertNotIn("No updates available", out)
                self.assertIn(line, log)
                self.assertNotIn("downloading", log)
                self.assert_signatures_unchanged()


class RunningAgent(UpdateTest):
    """The service loop (the shell tests' "fleet-loop" child: the shipped
    loop and fleet client, one fake minute of 100 ms) runs the update-now
    queued on the server: the new signatures are in force in that same
    process at once."""

    def test_remote_update_now_reloads_signatures_without_a_restart(self):
        self.prefix.write("config.ini", "server_url=%s\npaused=0\nsigs_version=1\n"
                          % self.server.url())
        downloads = self.prefix.user_dir("Downloads")
        if os.path.islink(downloads):
            os.remove(downloads)
        os.makedirs(downloads, exist_ok=True)
        for name in os.listdir(downloads):
            os.remove(os.path.join(downloads, name))
        self.server.publish("signatures", self.signatures_file())
        version = self.server.manifest()["sigs_version"]
        mark = len(self.log())
        proc = self.prefix.start("--child", "fleet-loop", "90", exe=SHELL_TESTS)
        try:
            log = lambda: self.log()[mark:]
            self.assertTrue(wait_for(lambda: "cloud: registered id=" in log(), 60), log())
            self.server.admin("command", "update-now", "--all")
            self.assertTrue(wait_for(lambda: "engine: remote update-now" in log(), 30), log())
            self.assertTrue(wait_for(lambda: "cloud: signatures updated to v%d (2 loaded)\n"
                                     % version in log(), 30), log())
            self.assertTrue(wait_for(lambda: "realtime watcher on " in log(), 30), log())
            windows = "C:\\Users\\%s\\Downloads\\listed.com" % self.prefix.user
            with open(os.path.join(downloads, "listed.com"), "wb") as f:
                f.write(self.sample)
            self.assertTrue(wait_for(lambda: "REALTIME DETECTED threat=Test.Update.Sample file=%s rule="
                                     % windows in log(), 30), log())
            self.assertEqual(len(re.findall(r"service started \(pid", log())), 1, log())
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        self.assertEqual(self.config("sigs_version"), str(version))


class SignedManifest(UpdateTest):
    """With update_pubkey set, only a signed manifest that has not expired
    is acted on, for signatures and program alike."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = cls.server.path("update-key.pem")
        out = cls.server.admin("keygen", cls.key)[1]
        cls.pub = re.search(r"\b[0-9a-f]{128}\b", out).group(0)

    def setUp(self):
        super().setUp()
        self.write_config("update_pubkey=%s\n" % self.pub)

    def offer(self, expires_in):
        """A manifest offering the signatures and a program, with its expiry
        `expires_in` seconds from now."""
        body = self.signatures_file()
        self.server.put_file("sigs.db", body)
        self.server.put_file("new.exe", b"not really a program")
        return {"version": "1.4.5", "exe_url": "updates/new.exe",
                "exe_sha256": sha256(b"not really a program"), "sigs_url": "updates/sigs.db",
                "sigs_sha256": sha256(body), "sigs_version": 5,
                "expires": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                         time.gmtime(time.time() + expires_in))}

    def test_published_with_the_key_is_applied(self):
        self.server.put_manifest({})  # no program an earlier test offered
        self.server.publish("signatures", self.signatures_file(), "--key", self.key)
        version = self.server.manifest()["sigs_version"]
        rc, out, log = self.check()
        self.assertIn("[INFO] cloud: signatures updated to v%d (2 loaded)\n" % version, log)
        self.assertNotIn("not signature-checked", log)
        self.assertNotIn("[ERROR]", log)

    def test_unsigned_badly_signed_or_expired_is_refused(self):
        unsigned = self.offer(3600)
        tampered = sign(self.offer(3600), self.key)
        tampered["sigs_version"] = 6
        expired = sign(self.offer(-60), self.key)
        wrong_key = dict(sign(self.offer(3600), self.key))
        wrong_key["signature"] = "00" * 64
        no_expiry = self.offer(3600)
        no_expiry["expires"] = ""
        date_only = self.offer(3600)
        date_only["expires"] = "2099-01-15"
        for name, manifest, reason in [("unsigned", unsigned, "unsigned"),
                                       ("tampered", tampered, "bad signature"),
                                       ("zero signature", wrong_key, "bad signature"),
                                       ("expired", expired, "expired"),
                                       ("no expiry", sign(no_expiry, self.key),
                                        "signed without an expiry time"),
                                       ("date only", sign(date_only, self.key),
                                        "the expiry time is not a UTC time "
                                        "YYYY-MM-DDThh:mm:ssZ")]:
            with self.subTest(name):
                self.server.put_manifest(manifest)
                rc, out, log = self.check()
                self.assertEqual(rc, 1)
                self.assertIn(FAILED, out)
                self.assertIn("[ERROR] cloud: update manifest refused (%s)\n" % reason, log)
                self.assertNotIn("downloading", log)
                self.assert_signatures_unchanged()

    def test_an_unusable_key_refuses_every_manifest(self):
        self.write_config("update_pubkey=%s\n" % ("ab" * 63))
        self.server.put_manifest(sign(self.offer(3600), self.key))
        rc, out, log = self.check()
        self.assertIn("[ERROR] cloud: update manifest refused (unusable update_pubkey)\n", log)
        self.assertNotIn("downloading", log)
        self.assert_signatures_unchanged()

    def test_signed_manifest_never_goes_backwards(self):
        self.write_config("update_pubkey=%s\n" % self.pub, sigs_version=7)
        manifest = self.offer(3600)
        manifest["version"] = "1.4.3"
        self.server.put_manifest(sign(manifest, self.key))
        rc, out, log = self.check()
        self.assertIn("[WARN] cloud: manifest offers signatures v5, older than v7 — ignored\n", log)
        self.assertIn("[WARN] cloud: manifest offers engine v1.4.3, older than v1.4.4 — ignored\n",
                      log)
        self.assertNotIn("downloading", log)


class ProgramUpdateBase(UpdateTest):
    """The program installed with --install and running under the service
    manager, updated from a command-line check: the updater
    waits for the check to end, installs the new program and starts the
    service on it."""

    def sc(self, *args):
        return self.prefix.run(*args, exe="sc", timeout=60)

    def state(self):
        _, out = self.sc("query", "Tallowguard")
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return m.group(1) if m else out

    def program_dir(self, *parts):
        return self.prefix.c(PROGRAM_FILES, "Tallowguard", *parts)

    def setUp(self):
        self.prefix.uninstall_agent()  # left over from a test that failed
        self.clear_program_dir()
        super().setUp()
        rc, out = self.prefix.install_agent(server_url=self.server.url())
        self.assertEqual(rc, 0, out)
        self.addCleanup(self.prefix.uninstall_agent)
        with open(EXE, "rb") as f:
            self.original = f.read()
        self.assertEqual(self.program(), self.original)

    def clear_program_dir(self):
        """An earlier test's updater stub may still be making its last
        attempts to delete itself (it cannot, and leaves its file for the
        next check): wait for it to end, then remove what is left."""
        wait_for(lambda: subprocess.run(["pgrep", "-f", "Tallowguard.upd.exe"],
                                        stdout=subprocess.DEVNULL).returncode != 0,
                 timeout=60, step=0.5)
        if os.path.isdir(self.program_dir()):
            for name in os.listdir(self.program_dir()):
                os.remove(self.program_dir(name))

    def program(self, name="Tallowguard.exe"):
        with open(self.program_dir(name), "rb") as f:
            return f.read()

    def offer_program(self, data):
        self.server.put_file("Tallowguard-1.4.5.exe", data)
        self.server.put_manifest({"version": "1.4.5", "exe_url": "updates/Tallowguard-1.4.5.exe",
                                  "exe_sha256": sha256(data), "sigs_version": 0})

    def wait_log(self, mark, text, timeout):
        return wait_for(lambda: text in self.log()[mark:], timeout=timeout)


class ProgramUpdate(ProgramUpdateBase):

    def test_the_service_comes_back_on_the_new_program(self):
        # Running while an administrator checks from the command line: the
        # updater stops it for the swap.
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", timeout=60))
        new = with_version(self.original, "1.4.5") + b"\0tallowguard 1.4.5"
        self.offer_program(new)
        rc, out, log = self.check(exe=INSTALLED)
        self.assertEqual(rc, 0)
        self.assertIn("Update downloaded — restarting into new version...\n", out)
        self.assertIn("[INFO] cloud: downloading engine v1.4.5\n", log)
        self.assertIn("[INFO] cloud: updater staged for v1.4.5 — restarting\n", log)
        mark = len(self.log()) - len(log)
        self.assertTrue(self.wait_log(mark, "[INFO] cloud: engine updated, service restarted\n", 90),
                        self.log()[mark:])
        self.assertIn("[INFO] cloud: stopping service Tallowguard to replace its program\n",
                      self.log()[mark:])
        self.assertEqual(self.state(), "RUNNING")
        self.assertEqual(self.program(), new)
        self.assertEqual(self.program("Tallowguard.old.exe"), self.original)
        self.assertTrue(self.wait_log(mark, "service running under SCM\n", 30))
        for name in ("Tallowguard.new.exe", "Tallowguard.new.sha256"):
            self.assertFalse(self.data_exists(name), name)
        self.assertNotIn("[ERROR]", self.log()[mark:])
        # A running program cannot delete its own file: the next check
        # removes the updater stub it left.
        # (It may still be running its last attempts when the first check runs.)
        self.server.put_manifest({})

        def stub_gone():
            self.check(exe=INSTALLED)
            return not os.path.exists(self.program_dir("Tallowguard.upd.exe"))
        self.assertTrue(wait_for(stub_gone, timeout=30, step=1.0), "the updater stub was left behind")

    def test_a_program_that_does_not_start_is_rolled_back(self):
        # Version 1.4.5, but for a processor this system is not (ARM64).
        self.offer_program(with_version(self.original, "1.4.5", machine=0xAA64))
        rc, out, log = self.check(exe=INSTALLED)
        self.assertIn("Update downloaded — restarting into new version...\n", out)
        mark = len(self.log()) - len(log)
        self.assertTrue(self.wait_log(
            mark, "[ERROR] cloud: updated engine did not start — previous engine restored\n", 120),
            self.log()[mark:])
        self.assertEqual(self.program(), self.original)
        self.assertFalse(os.path.exists(self.program_dir("Tallowguard.old.exe")))
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", timeout=60),
                        self.log()[mark:])
        self.assertTrue(self.wait_log(mark, "service running under SCM\n", 30))
        self.assertNotIn("engine updated", self.log()[mark:])

    def test_a_program_of_another_version_is_refused_for_good(self):
        # Offered as 1.4.5, the program says 1.4.4: installing it would
        # repeat at every check. Refused before anything is stopped.
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", timeout=60))
        self.offer_program(self.original + b"\0not really 1.4.5")
        rc, out, log = self.check(exe=INSTALLED)
        self.assertEqual(rc, 1, out)
        self.assertIn(FAILED, out)
        self.assertIn("[ERROR] cloud: engine v1.4.5 offered, but the program downloaded is "
                      "v1.4.4.0 — refused, and v1.4.5 is not taken again\n", log)
        self.assertNotIn("updater staged", log)
        self.assertEqual(self.program(), self.original)
        self.assertEqual(self.state(), "RUNNING")
        self.assertFalse(self.data_exists("Tallowguard.new.exe"))
        self.assertFalse(os.path.exists(self.program_dir("Tallowguard.upd.exe")))
        # The same version again is not even downloaded; a newer one would be.
        rc, out, log = self.check(exe=INSTALLED)
        self.assertEqual((rc, out.rsplit("\n", 2)[-2]), (0, "No updates available."))
        self.assertIn("[INFO] cloud: engine v1.4.5 was refused before (its program is another "
                      "version) — not taken again\n", log)
        self.assertNotIn("downloading engine", log)



class NotifierProgramUpdate(ProgramUpdateBase, UiTest):
    """The same, with the user's status notifier running on a desktop."""

    def notifier_processes(self):
        """The pids of this prefix's notifiers (not those of other tests
        running beside this one, nor an explorer that started one on a
        desktop of its own, whose command line names it too)."""
        out = subprocess.run(["pgrep", "-af", "Tallowguard.exe --notify"], stdout=subprocess.PIPE,
                             env=self.prefix.env).stdout.decode("latin-1").splitlines()
        mine = ("WINEPREFIX=%s" % self.prefix.path).encode()
        pids = set()
        for line in out:
            pid = int(line.split(" ", 1)[0])
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue  # ended meanwhile
            if "explorer" not in line and mine in environ:
                pids.add(pid)
        return pids

    def test_the_notifier_is_stopped_for_the_swap_and_started_again(self):
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", timeout=60))
        if not self.ui.exists("TallowguardNotify"):
            subprocess.Popen(["wine", INSTALLED, "--notify"], env=self.prefix.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.assertTrue(wait_for(lambda: self.ui.exists("TallowguardNotify"), timeout=60))
        before = self.notifier_processes()
        self.assertTrue(before)
        new = with_version(self.original, "1.4.5") + b"\0tallowguard 1.4.5"
        self.offer_program(new)
        rc, out, log = self.check(exe=INSTALLED)
        self.assertEqual(rc, 0, out)
        mark = len(self.log()) - len(log)
        self.assertTrue(self.wait_log(mark, "[INFO] cloud: engine updated, service restarted\n", 90),
                        self.log()[mark:])
        self.assertNotIn("[ERROR]", self.log()[mark:])
        self.assertEqual(self.program(), new)
        # The old notifier went; one runs again, on the new program.
        self.assertTrue(wait_for(lambda: self.ui.exists("TallowguardNotify") and
                                 self.notifier_processes() - before, timeout=60),
                        self.log()[mark:])
        self.assertFalse(before & self.notifier_processes())

    def test_a_notifier_the_window_finder_does_not_see_is_started_again(self):
        # A notifier on a desktop of its own stands for another user's: the
        # updater (the service's, in a session of its own) finds no window
        # of it, yet it holds the program file. It is ended for the swap and
        # a notifier runs again afterwards.
        self.assertTrue(wait_for(lambda: self.state() == "RUNNING", timeout=60))
        # No notifier to begin with: those with a window are asked to close
        # (an earlier test's restart may have left more than one), and any
        # still running after that are ended.
        def closed():
            if self.ui.exists("TallowguardNotify"):
                self.ui.post("TallowguardNotify", WM_CLOSE)
            return not self.notifier_processes()
        if not wait_for(closed, timeout=30, step=0.5):
            for pid in self.notifier_processes():
                os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not self.notifier_processes(), timeout=30))
        desktop = subprocess.Popen(["wine", "explorer", "/desktop=elsewhere,640x480", INSTALLED,
                                    "--notify"], env=self.prefix.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(desktop.wait, 60)
        self.addCleanup(desktop.kill)
        self.assertTrue(wait_for(self.notifier_processes, timeout=60))
        before = self.notifier_processes()
        self.assertFalse(self.ui.exists("TallowguardNotify"))
        new = with_version(self.original, "1.4.5") + b"\0tallowguard 1.4.5"
        self.offer_program(new)
        rc, out, log = self.check(exe=INSTALLED)
        self.assertEqual(rc, 0, out)
        mark = len(self.log()) - len(log)
        self.assertTrue(self.wait_log(mark, "[INFO] cloud: engine updated, service restarted\n", 90),
                        self.log()[mark:])
        self.assertIn("[INFO] ended process ", self.log()[mark:])
        self.assertNotIn("[ERROR]", self.log()[mark:])
        self.assertNotIn("could not restart the status notifier", self.log()[mark:])
        self.assertEqual(self.program(), new)
        self.assertTrue(wait_for(lambda: self.ui.exists("TallowguardNotify") and
                                 self.notifier_processes() - before, timeout=60),
                        self.log()[mark:])
        self.assertFalse(before & self.notifier_processes())


if __name__ == "__main__":
    unittest.main()
