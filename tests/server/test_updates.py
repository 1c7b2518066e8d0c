"""Publishing updates (digest, version bump, ECDSA P-256 signature checked
with OpenSSL), the test seams for raw manifests and files, and HTTPS."""
import base64
import calendar
import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import ServerCase, SERVER, make_cert  # noqa: E402

# SubjectPublicKeyInfo of a P-256 key, up to the uncompressed point.
P256_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")


def canonical_text(m):
    return ("tallowguard-manifest-v1\nversion=%s\nexe_sha256=%s\nsigs_version=%d\n"
            "sigs_sha256=%s\nexpires=%s\n" % (m["version"], m["exe_sha256"], m["sigs_version"],
                                              m["sigs_sha256"], m.get("expires", "")))


def der_integer(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return b"\x02" + bytes([len(b)]) + b


def openssl_verifies(folder, public_hex, signature_hex, text):
    """Whether `openssl dgst -verify` accepts the r||s signature over text."""
    point = b"\x04" + bytes.fromhex(public_hex)
    pem = (b"-----BEGIN PUBLIC KEY-----\n" + base64.encodebytes(P256_SPKI_PREFIX + point) +
           b"-----END PUBLIC KEY-----\n")
    rs = bytes.fromhex(signature_hex)
    body = der_integer(rs[:32]) + der_integer(rs[32:])
    paths = [os.path.join(folder, n) for n in ("pub.pem", "sig.der", "text")]
    for p, data in zip(paths, (pem, b"\x30" + bytes([len(body)]) + body, text.encode())):
        with open(p, "wb") as f:
            f.write(data)
    r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths[0], "-signature",
                        paths[1], paths[2]], capture_output=True, text=True)
    return r.returncode == 0 and "Verified OK" in r.stdout


def file_of(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class Publish(ServerCase):
    def manifest(self, srv):
        status, doc, raw = srv.request("GET", "/updates/manifest.json")
        self.assertEqual(status, 200, raw)
        return doc

    def fetch(self, srv, url):
        status, _, raw = srv.request("GET", "/" + url)
        self.assertEqual(status, 200)
        return raw

    def test_publish_hashes_bumps_and_signs(self):
        srv = self.start()
        key = os.path.join(self.folder, "update.key")
        code, out, _ = self.admin("keygen", key)
        public = out.strip()
        self.assertRegex(public, r"^[0-9a-f]{128}$")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assertEqual(self.admin("keygen", key, check=False)[0], 1)  # never overwritten

        sigs1 = os.urandom(3000) + b"EICAR-like|sample\n" * 50
        sigs2 = os.urandom(5000)
        exe = b"MZ" + os.urandom(70000)
        self.admin("publish", "signatures", file_of(self.folder, "s1.db", sigs1))
        m = self.manifest(srv)
        self.assertEqual(m["sigs_version"], 2)
        self.assertNotIn("signature", m)
        self.assertNotIn("expires", m)
        self.assertEqual(m["sigs_url"], "updates/signatures-v2.db")
        self.assertEqual(m["sigs_sha256"], hashlib.sha256(sigs1).hexdigest())
        self.assertEqual(self.fetch(srv, m["sigs_url"]), sigs1)

        self.admin("publish", "signatures", file_of(self.folder, "s2.db", sigs2), "--key", key,
                   "--expires-days", "7")
        self.admin("publish", "program", file_of(self.folder, "t.exe", exe), "--version",
                   "1.4.10", "--key", key)
        m = self.manifest(srv)
        self.assertEqual((m["sigs_version"], m["sigs_url"], m["sigs_sha256"]),
                         (3, "updates/signatures-v3.db", hashlib.sha256(sigs2).hexdigest()))
        self.assertEqual((m["version"], m["exe_url"], m["exe_sha256"]),
                         ("1.4.10", "updates/Tallowguard-1.4.10.exe",
                          hashlib.sha256(exe).hexdigest()))
        self.assertEqual(self.fetch(srv, m["exe_url"]), exe)
        self.assertEqual(self.fetch(srv, m["sigs_url"]), sigs2)
        self.assertEqual(self.fetch(srv, "updates/signatures-v2.db"), sigs1)
        expires = calendar.timegm(time.strptime(m["expires"], "%Y-%m-%dT%H:%M:%SZ"))
        self.assertLess(abs(expires - (time.time() + 30 * 86400)), 300)
        self.assertRegex(m["signature"], r"^[0-9a-f]{128}$")
        self.assertTrue(openssl_verifies(self.folder, public, m["signature"], canonical_text(m)))
        # The check is real: another version under the same signature fails.
        self.assertFalse(openssl_verifies(self.folder, public, m["signature"],
                                          canonical_text(dict(m, version="9.9.9"))))

        # The program version only moves forward; a refusal changes nothing.
        for v in ("1.4.10", "1.4.9", "1.4"):
            with self.subTest(version=v):
                code, _, err = self.admin("publish", "program", file_of(self.folder, "u.exe", b"x"),
                                          "--version", v, "--key", key, check=False)
                self.assertEqual(code, 1)
                self.assertIn("not newer", err)
        self.assertEqual(self.manifest(srv), m)
        # A wrong key file is refused before anything is stored.
        code, _, err = self.admin("publish", "signatures", file_of(self.folder, "s3.db", b"s"),
                                  "--key", file_of(self.folder, "bad.key", b"not a key"),
                                  check=False)
        self.assertEqual(code, 1)
        self.assertEqual(self.manifest(srv), m)

    def test_raw_manifest_and_file_seams(self):
        srv = self.start()
        raw = b'{"version":"9.0","exe_url":"updates/x.exe","exe_sha256":"00"}  '
        self.admin("manifest", "raw", file_of(self.folder, "m.json", raw))
        status, _, got = srv.request("GET", "/updates/manifest.json")
        self.assertEqual((status, got), (200, raw))
        data = bytes(range(256)) * 10
        self.admin("file", "x.exe", file_of(self.folder, "x.bin", data))
        self.assertEqual(srv.request("GET", "/updates/x.exe")[2], data)


class PublishRules(ServerCase):
    manifest = Publish.manifest

    def test_absurd_versions_are_refused(self):
        srv = self.start()
        exe = file_of(self.folder, "t.exe", b"MZ")
        cases = [  # (version, taken)
            ("99999999999999999999", False),
            ("1.9223372036854775808", False),
            ("1.0000000001", False),
            ("1.2.3.4.5.6.7.8.9", False),
            ("123456789.123456789.123456789.12", False),  # 32 characters
            ("1..2", False),
            ("1.2.", False),
            ("v1.2", False),
            ("1.999999999", True),
            ("2.0", True),
        ]
        for v, taken in cases:
            with self.subTest(version=v):
                code, _, err = self.admin("publish", "program", exe, "--version", v, check=False)
                self.assertEqual(code == 0, taken, err)
                if not taken:
                    self.assertIn("refused", err)
        self.assertEqual(self.manifest(srv)["version"], "2.0")
        for v in ("99999999999999999999", "1." + "1" * 40, "x"):
            with self.subTest(raw=v):
                raw = file_of(self.folder, "m.json", b'{"version":"%s"}' % v.encode())
                code, _, err = self.admin("manifest", "raw", raw, check=False)
                self.assertEqual(code, 1)
                self.assertIn("refused", err)
        self.assertEqual(self.manifest(srv)["version"], "2.0")

    def test_unsigned_after_signed_needs_unsigned(self):
        srv = self.start()
        key = os.path.join(self.folder, "update.key")
        self.admin("keygen", key)
        sigs = file_of(self.folder, "s.db", b"sigs")
        self.admin("publish", "signatures", sigs, "--key", key)
        signed = self.manifest(srv)
        self.assertIn("signature", signed)
        for extra in ([], ["--key", key, "--unsigned"]):
            with self.subTest(extra=extra):
                code, _, err = self.admin("publish", "signatures", sigs, *extra, check=False)
                self.assertEqual(code, 1)
                self.assertIn("--unsigned", err)
                self.assertEqual(self.manifest(srv), signed)
        self.admin("publish", "signatures", sigs, "--unsigned")
        m = self.manifest(srv)
        self.assertEqual(m["sigs_version"], signed["sigs_version"] + 1)
        self.assertNotIn("signature", m)

    def test_key_is_read_before_the_database_is_locked(self):
        srv = self.start()
        agent = srv.register()
        key = os.path.join(self.folder, "update.key")
        self.admin("keygen", key)
        with open(key, "rb") as f:
            pem = f.read()
        # A key that takes its time to arrive, as one behind a pass-phrase
        # prompt does.
        slow = os.path.join(self.folder, "slow.key")
        os.mkfifo(slow)
        admin = subprocess.Popen([SERVER, "admin", "--db", srv.db, "publish", "signatures",
                                  file_of(self.folder, "s.db", b"sigs"), "--key", slow],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            conn = srv.connection(timeout=5)
            for i in range(3):
                time.sleep(0.3)  # the admin command is under way
                self.assertIsNone(admin.poll())
                status, _, raw = srv.heartbeat(agent, i, conn=conn)
                self.assertEqual(status, 200, raw)
            conn.close()
            with open(slow, "wb") as f:
                f.write(pem)
            out, err = admin.communicate(timeout=60)
        finally:
            if admin.poll() is None:
                admin.kill()
                admin.wait()
        self.assertEqual(admin.returncode, 0, err)
        self.assertIn("signature", self.manifest(srv))


class Https(ServerCase):
    def make_cert(self):
        return make_cert(self.folder)

    def test_serves_https_with_a_certificate(self):
        cert, key = self.make_cert()
        srv = self.start(tls=(cert, key))
        self.assertEqual(srv.scheme, "https")
        agent = srv.register()
        conn = srv.connection()
        status, doc, _ = srv.heartbeat(agent, conn=conn)
        self.assertEqual((status, doc), (200, {"ok": True, "commands": [],
                                               "allow_list_version": 0}))
        self.assertIn(conn.sock.version(), ("TLSv1.2", "TLSv1.3"))
        conn.close()
        # A client that stops at TLS 1.1 gets no connection.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(cert)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
            ctx.minimum_version = ssl.TLSVersion.TLSv1
        try:
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        except ssl.SSLError:
            pass
        old = http.client.HTTPSConnection("127.0.0.1", srv.port, timeout=10, context=ctx)
        with self.assertRaises((ssl.SSLError, OSError)):
            old.request("GET", "/updates/manifest.json")
            old.getresponse()
        old.close()

    def test_a_certificate_that_does_not_load_is_refused(self):
        cert, key = self.make_cert()
        p = subprocess.run([SERVER, "--db", os.path.join(self.folder, "f.db"), "--listen",
                            "127.0.0.1:0", "--tls-cert", cert, "--tls-key", cert],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("certificate", p.stderr)
        self.assertEqual(p.stdout, "")


if __name__ == "__main__":
    unittest.main()
