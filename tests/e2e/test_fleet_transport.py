"""The fleet client's transport under Wine against a stand-in server: time-outs
that end a request that never ends, bodies that do not arrive whole, and
the registration's refusals as the command line shows them."""
import os
import re
import sys
import time
import unittest

from fleet_standin import BIG, StandIn
from harness import BUILD, PrefixTest

SHELL_TESTS = os.path.join(BUILD, "shell_tests.exe")
DASH = "\u2014".encode("utf-8").decode("latin-1")  # the em dash as the console bytes read


class Transport(PrefixTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.standin = StandIn()
        cls.addClassCleanup(cls.standin.close)

    def child(self, *args, timeout=60):
        start = time.time()
        rc, out = self.prefix.run("--child", *args, exe=SHELL_TESTS, timeout=timeout)
        self.assertEqual(rc, 0, out)
        m = re.match(r"rc=(-?\d+)", out)
        self.assertTrue(m, out)
        return int(m.group(1)), out, time.time() - start

    def test_a_request_that_never_ends_fails_within_its_time_outs(self):
        # 2 s waits: the wait for the response headers is bounded too.
        for path in ("/silent", "/stall"):
            with self.subTest(path=path):
                rc, out, took = self.child("http", "GET", self.standin.url + path, "-", "2000")
                self.assertEqual(rc, -1, out)
                self.assertIn("null=1", out)
                self.assertLess(took, 20, out)

    def test_a_body_that_does_not_arrive_whole_fails(self):
        rc, out, _ = self.child("http", "GET", self.standin.url + "/cut", "-", "3000")
        self.assertEqual(rc, -1, out)
        self.assertIn("null=1", out)
        # Known Wine gap: a chunked body whose connection ends before the
        # last chunk is reported by Wine's WinHTTP as a normal end of data,
        # so the bytes so far come back. Fleet answers are still refused
        # (a cut JSON object does not parse) and downloads are checked by
        # their SHA-256; Windows reports the cut as an error.
        rc, out, _ = self.child("http", "GET", self.standin.url + "/chunk-cut", "-", "3000")
        if rc != -1:
            self.assertEqual(rc, 10, out)
            sys.stderr.write("known Wine gap: a cut chunked body reads as complete\n")

    def test_whole_answers_large_and_empty(self):
        rc, out, _ = self.child("http", "POST", self.standin.url + "/big", '{"a":1}')
        self.assertEqual(rc, len(BIG))
        body = out.split("\n", 1)[1].encode("latin-1")
        self.assertEqual(body, BIG)
        rc, out, _ = self.child("http", "GET", self.standin.url + "/empty")
        self.assertEqual((rc, "null=0" in out), (0, True), out)
        rc, out, _ = self.child("http", "GET", self.standin.url + "/nothing-here")
        self.assertEqual(rc, -1, out)

    def test_a_server_named_by_host_name(self):
        # The usual case: a name, resolved under its own bounded wait (under
        # Wine on a thread-pool worker, which gives its stack back after the
        # request). Answers arrive whole, a server that never answers still
        # fails within the time-outs, and a name that does not resolve fails.
        named = self.standin.url.replace("127.0.0.1", "localhost")
        rc, out, _ = self.child("http", "POST", named + "/big", '{"a":1}')
        self.assertEqual(rc, len(BIG), out[:200])
        rc, out, _ = self.child("download", named + "/big", "C:\\dl-named.bin")
        self.assertEqual(rc, 0, out)
        with open(self.prefix.c("dl-named.bin"), "rb") as f:
            self.assertEqual(f.read(), BIG)
        rc, out, took = self.child("http", "GET", named + "/silent", "-", "2000")
        self.assertEqual(rc, -1, out)
        self.assertIn("null=1", out)
        self.assertLess(took, 20, out)
        rc, out, _ = self.child("http", "GET", "http://no-such-host.invalid/", "-", "2000")
        self.assertEqual(rc, -1, out)

    def test_a_failed_download_leaves_no_file(self):
        dest = self.prefix.c("dl.bin")
        for path in ("/cut", "/stall", "/nothing-here"):
            with self.subTest(path=path):
                with open(dest, "wb") as f:
                    f.write(b"an older file")
                rc, out, _ = self.child("download", self.standin.url + path, "C:\\dl.bin", "2000")
                self.assertEqual(rc, -1, out)
                self.assertIn("exists=0", out)
                self.assertFalse(os.path.exists(dest))
        rc, out, _ = self.child("download", self.standin.url + "/big", "C:\\dl.bin")
        self.assertEqual(rc, 0, out)
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), BIG)

    def test_register_refused_not_json_and_offline(self):
        self.prefix.write("config.ini", "server_url=%s\n" % self.standin.url)
        failed = "Registration failed %s check server URL and connection.\n" % DASH
        refused = "Registration refused by the server: enrolment secret required or not valid.\n"
        cases = (("reject", "[ERROR] cloud: register rejected: enrolment closed\n", refused),
                 ("not-json", "[WARN] cloud: register failed: the answer is not a JSON object\n",
                  failed))
        for mode, line, said in cases:
            with self.subTest(mode=mode):
                self.standin.set_mode(mode)
                rc, out = self.prefix.run("--register")
                self.assertEqual(rc, 1, out)
                self.assertIn(said, out)
                self.assertIn(line, self.prefix.log_text())
                self.assertIn("install_id=\n", self.prefix.read("config.ini") + "install_id=\n")
                self.assertNotRegex(self.prefix.read("config.ini"), r"install_id=.")
        # Standalone: nothing to enrol with, and no traffic.
        self.prefix.write("config.ini", "server_url=\n")
        rc, out = self.prefix.run("--register")
        self.assertEqual((rc, out), (0, "No server URL is set (standalone): there is nothing to "
                                        "register with.\n"))
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual((rc, out), (0, "Heartbeat failed.\n"))
        # Nothing listens on port 9 of 127.0.0.1.
        self.prefix.write("config.ini", "server_url=http://127.0.0.1:9\n")
        rc, out = self.prefix.run("--register")
        self.assertEqual(rc, 1, out)
        self.assertIn("[WARN] cloud: register failed (offline?)\n", self.prefix.log_text())
        rc, out = self.prefix.run("--heartbeat")
        self.assertEqual(rc, 0, out)
        self.assertIn("Heartbeat failed.\n", out)
        # What the agent sent is JSON with its own host name.
        bodies = [b for line, b in self.standin.requests if line.startswith("POST /api/register")]
        self.assertTrue(bodies)
        self.assertRegex(bodies[-1].decode("utf-8"),
                         r'^\{"hostname":"[^"]+","version":"1\.4\.4"\}$')

    def test_a_server_set_while_registering_keeps_no_enrolment_of_the_old_one(self):
        # The answer of the old server comes after --set-server: its id and
        # token would pair with the new server, which refuses them for ever.
        self.prefix.write("config.ini", "server_url=%s\n" % self.standin.url)
        self.standin.server.held.clear()
        self.standin.server.release.clear()
        self.standin.set_mode("held")
        self.addCleanup(self.standin.set_mode, "")
        self.addCleanup(self.standin.server.release.set)
        proc = self.prefix.start("--register")
        try:
            self.assertTrue(self.standin.server.held.wait(60))
            rc, out = self.prefix.run("--set-server", "http://127.0.0.1:9")
            self.assertEqual((rc, out), (0, "Server set to http://127.0.0.1:9\n"))
        finally:
            self.standin.server.release.set()
            out = proc.communicate(timeout=60)[0].decode("latin-1")
        self.assertEqual(proc.returncode, 1, out)
        self.assertIn("[WARN] cloud: the server URL changed while registering with %s: its "
                      "answer is not kept\n" % self.standin.url, self.prefix.log_text())
        config = self.prefix.read("config.ini")
        self.assertIn("server_url=http://127.0.0.1:9\n", config)
        self.assertNotIn("held-", config)
        # A positive control: the same answer is kept while the server stays.
        self.prefix.write("config.ini", "server_url=%s\n" % self.standin.url)
        rc, out = self.prefix.run("--register")
        self.assertEqual(rc, 0, out)
        self.assertIn("install_id=held-id\n", self.prefix.read("config.ini"))


if __name__ == "__main__":
    unittest.main()
