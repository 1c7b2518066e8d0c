"""Two-factor sign-in: enrolment, codes taken once, recovery codes used
once, turning it off, and the setting that requires it."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import ServerCase, database_bytes, totp_code  # noqa: E402


class Totp(ServerCase):
    def enrol(self, srv, c):
        start = c.post("/api/v1/me/totp")
        self.assertEqual(start.status, 200, start.raw)
        secret = start.doc["secret"]
        self.assertEqual(start.doc["uri"],
                         "otpauth://totp/Tallowguard:%s?secret=%s&issuer=Tallowguard"
                         "&algorithm=SHA1&digits=6&period=30" % ("root", secret))
        # Codes a step earlier and later are taken; a wrong one is not.
        wrong = "%06d" % ((int(totp_code(secret)) + 1) % 1000000)
        self.assertEqual(c.post("/api/v1/me/totp/confirm", {"code": wrong}).status, 400)
        # The time the enrolment was made at: the codes after it are counted
        # from then, whatever the clock has passed since.
        self.enrolled_at = time.time()
        done = c.post("/api/v1/me/totp/confirm",
                      {"code": totp_code(secret, self.enrolled_at - 30)})
        self.assertEqual(done.status, 200, done.raw)
        return secret, done.doc["recovery_codes"]

    def test_enrol_sign_in_with_codes_and_recovery_codes(self):
        srv = self.start()
        self.add_user("root")
        c = srv.sign_in("root")
        secret, recovery = self.enrol(srv, c)
        self.assertEqual(len(set(recovery)), 10)
        self.assertTrue(c.get("/api/v1/me").doc["totp"])
        self.assertEqual(c.post("/api/v1/me/totp").status, 409)
        r = srv.try_sign_in("root")[0]
        self.assertEqual((r.status, r.doc.get("totp_required")), (401, True))
        now = self.enrolled_at
        cases = [  # (extra sign-in members, status)
            ({"totp": totp_code(secret, now - 30)}, 401),  # taken by the enrolment
            ({"totp": totp_code(secret, now - 90)}, 401),  # too old
            ({"totp": "12345"}, 401),
            ({"totp": totp_code(secret, now + 30)}, 200),
            ({"totp": totp_code(secret, now + 30)}, 401),  # taken just now
            ({"totp": totp_code(secret, now)}, 401),  # older than the last taken
            ({"recovery": recovery[0].upper()}, 200),
            ({"recovery": recovery[0]}, 401),  # used up
            ({"recovery": recovery[1].replace("-", "")}, 200),
        ]
        for extra, status in cases:
            with self.subTest(extra=extra):
                self.assertEqual(srv.try_sign_in("root", **extra)[0].status, status)
        # The database (and its log) holds no recovery code in clear.
        data = database_bytes(srv.db)
        self.assertIn(b"root", data)
        for code in recovery:
            self.assertNotIn(code.encode(), data)
            self.assertNotIn(code.replace("-", "").encode(), data)

    def test_turning_it_off_needs_a_current_code(self):
        srv = self.start()
        self.add_user("root")
        c = srv.sign_in("root")
        secret, _ = self.enrol(srv, c)
        self.assertEqual(c.delete("/api/v1/me/totp", {"code": "000000"}).status, 400)
        self.assertEqual(c.delete("/api/v1/me/totp", {}).status, 400)
        self.assertEqual(c.delete("/api/v1/me/totp", {"code": totp_code(secret)}).status, 200)
        self.assertFalse(c.get("/api/v1/me").doc["totp"])
        self.assertEqual(srv.try_sign_in("root")[0].status, 200)

    def test_required_totp_leaves_only_the_enrolment_open(self):
        srv = self.start()
        self.add_user("root")
        self.add_user("bob", role="viewer")
        root = srv.sign_in("root")
        self.assertEqual(srv.sign_in("bob").put("/api/v1/settings",
                                                 {"require_totp": True}).status, 403)
        self.assertEqual(root.put("/api/v1/settings", {"require_totp": "yes"}).status, 400)
        self.assertEqual(root.put("/api/v1/settings", {"require_totp": True}).status, 200)
        self.assertIs(root.get("/api/v1/settings").doc["require_totp"], True)
        bob = srv.sign_in("bob")
        self.assertIs(bob.get("/api/v1/me").doc["enrol_only"], True)
        r = bob.post("/api/v1/me/password", {"password": "x", "new_password": "y"})
        self.assertEqual(r.status, 403)
        self.assertIn("enrol", r.doc["error"])
        start = bob.post("/api/v1/me/totp")
        self.assertEqual(start.status, 200)
        code = totp_code(start.doc["secret"])
        self.assertEqual(bob.post("/api/v1/me/totp/confirm", {"code": code}).status, 200)
        self.assertIs(bob.get("/api/v1/me").doc["enrol_only"], False)
        # Required: it cannot be turned off.
        self.assertEqual(bob.delete("/api/v1/me/totp",
                                    {"code": totp_code(start.doc["secret"], time.time() + 30)}
                                    ).status, 409)


if __name__ == "__main__":
    unittest.main()
