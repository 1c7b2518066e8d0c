"""The console's router and sign-in: routes and their headers, roles, the
CSRF token, sessions (idle and absolute ends, sign-out), the sign-in limits,
API tokens, accounts from the command line and the API, and hostile input."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import DEFAULT_PASSWORD, SERVER, ServerCase, db_rows, make_cert  # noqa: E402

CSP = ("default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; "
       "frame-ancestors 'none'")


class Router(ServerCase):
    def test_answers_carry_security_headers_and_unknown_paths_404_or_405(self):
        srv = self.start()
        self.add_user("root")
        root = srv.sign_in("root")
        anon = srv.console()
        cases = [  # (client, method, path, status, Allow header)
            (root, "GET", "/api/v1/me", 200, None),
            (anon, "GET", "/api/v1/me", 401, None),
            (root, "GET", "/api/v1/no-such-thing", 404, None),
            (root, "PUT", "/api/v1/me", 405, "GET"),
            (anon, "GET", "/api/v1/session", 405, "DELETE, POST"),
            (root, "POST", "/api/v1/users/x", 405, "PATCH, DELETE"),
            (anon, "GET", "/", 200, None),  # the embedded page
            (anon, "GET", "/assets/no-such-file.js", 404, None),
            (anon, "GET", "/assets/../index.html", 404, None),
            (anon, "POST", "/index.html", 405, "GET"),
        ]
        for client, method, path, status, allow in cases:
            with self.subTest(method=method, path=path):
                r = client.request(method, path, {} if method != "GET" else None)
                self.assertEqual(r.status, status, r.raw)
                self.assertEqual(r.headers["Allow"], allow)
                self.assertEqual(r.headers["Content-Security-Policy"], CSP)
                self.assertEqual(r.headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(r.headers["Referrer-Policy"], "no-referrer")
                if path.startswith("/api/v1/"):
                    self.assertEqual(r.headers["Cache-Control"], "no-store")
                if status != 200:
                    self.assertIs(r.doc["ok"], False)

    def test_agent_paths_keep_their_methods(self):
        srv = self.start()
        cases = [("PUT", "/api/register", 405, "POST"), ("DELETE", "/api/heartbeat", 405, "POST"),
                 ("POST", "/api/threat-feed", 405, "GET"), ("PATCH", "/updates/x.db", 405, "GET"),
                 ("GET", "/updates/..", 404, None), ("GET", "/api/other", 404, None)]
        for method, path, status, allow in cases:
            with self.subTest(method=method, path=path):
                r = srv.console().request(method, path, b"{}")
                self.assertEqual((r.status, r.headers["Allow"]), (status, allow), r.raw)
                self.assertIsNone(r.headers["Content-Security-Policy"])
        self.assertTrue(srv.register()[0])


class Roles(ServerCase):
    def test_each_role_reaches_what_it_may_and_no_more(self):
        srv = self.start()
        for role in ("viewer", "operator", "admin"):
            self.add_user(role, role=role)
        clients = {role: srv.sign_in(role) for role in ("viewer", "operator", "admin")}
        for role, c in clients.items():
            with self.subTest(role=role):
                self.assertEqual(c.get("/api/v1/me").doc["role"], role)
                want = 200 if role == "admin" else 403
                self.assertEqual(c.get("/api/v1/users").status, want)
                r = c.post("/api/v1/tokens", {"name": "t-" + role, "role": "viewer"})
                self.assertEqual(r.status, want, r.raw)

    def test_a_limited_admin_cannot_grant_more_than_it_has(self):
        srv = self.start()
        self.add_user("root")
        self.add_user("lab-admin", groups=["lab"])
        c = srv.sign_in("lab-admin")
        cases = [({"groups": []}, 403), ({"groups": ["lab", "office"]}, 403),
                 ({"groups": ["lab"]}, 200)]
        for i, (extra, status) in enumerate(cases):
            with self.subTest(extra=extra):
                body = {"name": "u%d" % i, "password": DEFAULT_PASSWORD, "role": "operator"}
                body.update(extra)
                self.assertEqual(c.post("/api/v1/users", body).status, status)
        # It sees and changes only the accounts within its groups.
        self.assertEqual([u["name"] for u in c.get("/api/v1/users?sort=-name").doc["items"]],
                         ["u2", "lab-admin"])
        self.assertEqual(c.patch("/api/v1/users/root", {"disabled": True}).status, 404)
        self.assertEqual(c.delete("/api/v1/users/root").status, 404)
        self.assertEqual(c.post("/api/v1/users", {"name": "boss", "password": DEFAULT_PASSWORD,
                                                  "role": "admin", "groups": ["lab"]}).status,
                         200)


class Sessions(ServerCase):
    def test_csrf_token_is_required_for_changes_made_with_the_cookie(self):
        srv = self.start()
        self.add_user("root")
        c = srv.sign_in("root")
        body = {"name": "bob", "password": DEFAULT_PASSWORD, "role": "viewer"}
        cases = [({}, 403), ({"X-CSRF-Token": "0" * 64}, 403),
                 ({"X-CSRF-Token": c.csrf[:-1]}, 403), ({"X-CSRF-Token": c.csrf}, 200)]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = c.post("/api/v1/users", body, headers=headers, csrf=False)
                self.assertEqual(r.status, status, r.raw)
        self.assertEqual(c.get("/api/v1/me").status, 200)  # GET needs none

    def test_cookie_attributes_and_sign_out_ends_a_copied_cookie(self):
        srv = self.start()
        self.add_user("root")
        reply, c = srv.try_sign_in("root")
        attrs = [a.strip() for a in reply.headers["Set-Cookie"].split(";")]
        self.assertTrue(attrs[0].startswith("tg_session="))
        self.assertEqual(len(attrs[0]), len("tg_session=") + 64)
        self.assertEqual(sorted(attrs[1:]), ["HttpOnly", "Path=/", "SameSite=Strict"])
        self.assertNotIn(attrs[0].split("=")[1], reply.raw.decode())
        stolen = c.on(srv)
        self.assertEqual(stolen.get("/api/v1/me").status, 200)
        out = c.delete("/api/v1/session")
        self.assertEqual(out.status, 200)
        self.assertIn("Max-Age=0", out.headers["Set-Cookie"])
        self.assertEqual(stolen.get("/api/v1/me").status, 401)

    def test_cookie_is_secure_under_https(self):
        srv = self.start(tls=make_cert(self.folder))
        self.add_user("root")
        reply, c = srv.try_sign_in("root")
        self.assertIn("Secure", [a.strip() for a in reply.headers["Set-Cookie"].split(";")])
        self.assertEqual(c.get("/api/v1/me").status, 200)

    def test_session_ends_when_idle_and_after_twelve_hours(self):
        srv = self.start()
        self.add_user("root")
        c = srv.sign_in("root")
        minute, hour = 60, 3600
        # (console clock offset, whether its last use is first moved to
        # just before then, as if it had been used all along, status)
        steps = [(29 * minute, False, 200), (58 * minute, False, 200),
                 (11 * hour + 50 * minute, True, 200), (12 * hour + minute, True, 401)]
        for offset, busy, status in steps:
            with self.subTest(offset=offset):
                srv = self.restart(srv, clock_offset=offset)
                if busy:
                    db_rows(srv.db, "UPDATE sessions SET last_used = ?",
                            (int(time.time()) + offset - 5,))
                self.assertEqual(c.on(srv).get("/api/v1/me").status, status)
        c = srv.sign_in("root")
        srv = self.restart(srv, clock_offset=12 * hour + 33 * minute)
        self.assertEqual(c.on(srv).get("/api/v1/me").status, 401)


class SignInLimits(ServerCase):
    def test_five_failures_lock_the_account_even_for_the_right_password(self):
        srv = self.start()
        self.add_user("root")
        self.add_user("other")
        for i in range(5):
            self.assertEqual(srv.try_sign_in("root", "wrong password %d" % i)[0].status, 401)
        r, session = srv.try_sign_in("root")
        self.assertEqual(r.status, 429)
        self.assertIsNone(session)
        self.assertTrue(0 < int(r.headers["Retry-After"]) <= 900)
        # Another account from the same address is not locked.
        self.assertEqual(srv.try_sign_in("other")[0].status, 200)
        # Fifteen minutes later the account signs in again.
        srv = self.restart(srv, clock_offset=16 * 60)
        self.assertEqual(srv.try_sign_in("root")[0].status, 200)

    def test_twenty_failures_from_one_address_lock_it_for_every_name(self):
        srv = self.start()
        self.add_user("root")
        for i in range(20):
            # Names with and without an account, and names that are not names.
            name = ["nobody%d" % i, "root" if i < 4 else "ghost%d" % i, "bad name!"][i % 3]
            self.assertEqual(srv.try_sign_in(name, "wrong password")[0].status, 401, name)
        self.assertEqual(srv.try_sign_in("root")[0].status, 429)

    def test_unknown_name_and_wrong_password_look_alike(self):
        srv = self.start()
        self.add_user("root")
        a = srv.try_sign_in("root", "wrong password")[0]
        b = srv.try_sign_in("nobody", "wrong password")[0]
        self.assertEqual((a.status, a.doc), (b.status, b.doc))


class Tokens(ServerCase):
    def test_token_role_groups_and_revocation(self):
        srv = self.start()
        viewer = srv.with_token(self.add_token("dash", role="viewer", groups=["lab"]))
        admin_token = self.add_token("ci")
        admin = srv.with_token(admin_token)
        me = viewer.get("/api/v1/me").doc
        self.assertEqual((me["name"], me["role"], me["groups"], me["token"]),
                         ("token:dash", "viewer", ["lab"], True))
        self.assertEqual(viewer.get("/api/v1/users").status, 403)
        # A bearer token needs no CSRF token.
        r = admin.post("/api/v1/tokens", {"name": "made", "role": "operator"})
        self.assertEqual(r.status, 200, r.raw)
        made = srv.with_token(r.doc["token"])
        self.assertTrue(r.doc["token"].startswith("tgk_"))
        self.assertEqual(made.get("/api/v1/me").doc["role"], "operator")
        listed = admin.get("/api/v1/tokens").doc["items"]
        self.assertEqual([t["name"] for t in listed], ["dash", "ci", "made"])
        self.assertNotIn(r.doc["token"], admin.get("/api/v1/tokens").raw.decode())
        self.assertGreater([t for t in listed if t["name"] == "ci"][0]["last_used"], 0)
        self.assertEqual(admin.delete("/api/v1/tokens/%d" % r.doc["item"]["id"]).status, 200)
        self.assertEqual(made.get("/api/v1/me").status, 401)
        code, out, _ = self.admin("token", "revoke", str(listed[0]["id"]))
        self.assertEqual(viewer.get("/api/v1/me").status, 401)
        changed = admin_token[:-1] + ("1" if admin_token.endswith("0") else "0")
        for bad in ("Bearer " + changed, "Bearer", "Basic abc", admin_token,
                    "Bearer " + admin_token + "0", "bearer " + admin_token):
            with self.subTest(header=bad):
                r = srv.console().get("/api/v1/me", headers={"Authorization": bad})
                self.assertEqual(r.status, 401)
        self.assertEqual(admin.get("/api/v1/me").status, 200)

    def test_last_use_is_written_at_most_once_a_minute(self):
        srv = self.start()
        token = self.add_token("ci")
        last = lambda: self.admin_json("token", "list", "--json")[0]["last_used"]  # noqa: E731
        srv.with_token(token).get("/api/v1/me")
        first = last()
        self.assertGreater(first, 0)
        for offset, moved in [(30, False), (90, True)]:
            with self.subTest(offset=offset):
                srv = self.restart(srv, clock_offset=offset)
                self.assertEqual(srv.with_token(token).get("/api/v1/me").status, 200)
                self.assertEqual(last() > first, moved)


class Accounts(ServerCase):
    def run_admin(self, *args, password=None):
        return subprocess.run([SERVER, "admin", "--db", self.db] +
                              list(args), input=password, capture_output=True, text=True,
                              timeout=120)

    def test_command_line_accounts(self):
        self.start()
        cases = [  # (arguments, password on stdin, exit code, text in stderr)
            (["user", "add", "ann", "--role", "admin"], "short\n", 1, "at least 10"),
            (["user", "add", "ann", "--role", "boss"], DEFAULT_PASSWORD, 1, "--role"),
            (["user", "add", "ann\x1b[2J", "--role", "admin"], DEFAULT_PASSWORD, 1, "name"),
            (["user", "add", "x" * 65, "--role", "admin"], DEFAULT_PASSWORD, 1, "name"),
            (["user", "add", "ann", "--role", "admin", "--groups", "a,,b"], DEFAULT_PASSWORD, 1,
             "--groups"),
            (["user", "add", "ann", "--role", "admin"], "", 1, "no password"),
            (["user", "add", "ann", "--role", "operator", "--groups", "lab,office"],
             DEFAULT_PASSWORD + "\n", 0, ""),
            (["user", "add", "ann", "--role", "admin"], DEFAULT_PASSWORD, 1, "exists"),
            (["user", "passwd", "ann"], "new password 1\n", 0, ""),
            (["user", "remove", "nobody"], None, 1, "no account"),
        ]
        for args, password, code, err in cases:
            with self.subTest(args=args):
                p = self.run_admin(*args, password=password)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertIn(err, p.stderr)
        users = self.admin_json("user", "list", "--json")
        self.assertEqual([(u["name"], u["role"], u["groups"]) for u in users],
                         [("ann", "operator", ["lab", "office"])])
        srv = self.servers[0]
        self.assertEqual(srv.try_sign_in("ann")[0].status, 401)
        self.assertEqual(srv.sign_in("ann", "new password 1").get("/api/v1/me").doc["groups"],
                         ["lab", "office"])
        self.assertEqual(self.run_admin("user", "remove", "ann").returncode, 0)
        self.assertEqual(srv.try_sign_in("ann", "new password 1")[0].status, 401)

    def test_accounts_over_the_api(self):
        srv = self.start()
        self.add_user("root")
        root = srv.sign_in("root")
        r = root.post("/api/v1/users", {"name": "bob", "password": DEFAULT_PASSWORD,
                                        "role": "viewer", "groups": ["lab"]})
        self.assertEqual(r.status, 200, r.raw)
        self.assertNotIn("password", r.raw.decode())
        bob = srv.sign_in("bob")
        self.assertEqual(root.post("/api/v1/users", {"name": "bob", "password": DEFAULT_PASSWORD,
                                                     "role": "viewer"}).status, 409)
        r = root.patch("/api/v1/users/bob", {"role": "operator", "disabled": True})
        self.assertEqual(r.status, 200, r.raw)
        self.assertEqual(bob.get("/api/v1/me").status, 401)  # disabling ends its sessions
        self.assertEqual(srv.try_sign_in("bob")[0].status, 401)
        root.patch("/api/v1/users/bob", {"disabled": False, "password": "another password"})
        self.assertEqual(srv.sign_in("bob", "another password").get("/api/v1/me").doc["role"],
                         "operator")
        self.assertEqual(root.patch("/api/v1/users/root", {"role": "viewer"}).status, 409)
        self.assertEqual(root.delete("/api/v1/users/root").status, 409)
        self.assertEqual(root.delete("/api/v1/users/bob").status, 200)
        self.assertEqual(root.delete("/api/v1/users/bob").status, 404)
        self.assertEqual([u["name"] for u in root.get("/api/v1/users").doc["items"]], ["root"])

    def test_own_password_change_ends_sessions(self):
        srv = self.start()
        self.add_user("root")
        a, b = srv.sign_in("root"), srv.sign_in("root")
        cases = [({"password": "wrong password", "new_password": "a new password"}, 403),
                 ({"password": DEFAULT_PASSWORD, "new_password": "short"}, 400),
                 ({"password": DEFAULT_PASSWORD, "new_password": "a new password"}, 200)]
        for body, status in cases:
            self.assertEqual(a.post("/api/v1/me/password", body).status, status)
        self.assertEqual((a.get("/api/v1/me").status, b.get("/api/v1/me").status), (401, 401))
        srv.sign_in("root", "a new password")


class HostileInput(ServerCase):
    def test_bodies_that_are_not_what_the_endpoint_takes(self):
        srv = self.start()
        self.add_user("root")
        root = srv.sign_in("root")
        good = {"name": "eve", "password": DEFAULT_PASSWORD, "role": "viewer"}
        cases = [
            b"", b"not json", b"[1,2]", b'{"name":', b"{" * 5000, b"[" * 100000,
            b'{"name":"eve\xff","password":"correct horse battery","role":"viewer"}',
            dict(good, extra=1), dict(good, name="eve\nadmin"), dict(good, name="e" * 65),
            dict(good, name="../eve"), dict(good, name=""), dict(good, name=["eve"]),
            dict(good, role="root"), dict(good, role=2), dict(good, groups="lab"),
            dict(good, groups=["l\u0000ab"]), dict(good, groups=["x" * 64]),
            dict(good, groups=["a,b"]), dict(good, password="p" * 257),
            dict(good, password=None),
        ]
        for body in cases:
            with self.subTest(body=body if len(str(body)) < 80 else str(body)[:80]):
                r = root.post("/api/v1/users", body)
                self.assertEqual(r.status, 400, r.raw)
                self.assertIs(r.doc["ok"], False)
        for body in (b"{" * 5000, b'{"name":"root","password":1}', {"name": "root"}):
            self.assertEqual(srv.console().post("/api/v1/session", body).status, 400)
        self.assertEqual(root.get("/api/v1/users").doc["total"], 1)
        # Query strings and cookies that are not what they should be.
        for path in ("/api/v1/users?page=0", "/api/v1/users?per_page=201",
                     "/api/v1/users?page=1e3", "/api/v1/users?page=99999999999999999999999",
                     "/api/v1/users?sort=password_hash", "/api/v1/users?sort=-"):
            self.assertEqual(root.get(path).status, 400, path)
        for cookie in ("tg_session=" + "g" * 64, "tg_session=", "tg_session=" + "a" * 10000):
            r = srv.console().get("/api/v1/me", headers={"Cookie": cookie})
            self.assertIn(r.status, (401, 431))
        self.assertEqual(root.get("/api/v1/me").status, 200)


if __name__ == "__main__":
    unittest.main()
