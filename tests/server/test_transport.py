"""The HTTP transport as an attacker would try it, over raw sockets: bodies
bounded whatever their framing, no content coding, header limits, slow
clients that hold nothing an agent needs, SIGTERM whoever is connected,
connection limits, TLS suites, downloads streamed from the store."""
import hashlib
import http.client
import os
import socket
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import ServerCase, heartbeat_body, make_cert  # noqa: E402

MIB = 1024 * 1024


def connect(srv, timeout=10):
    return socket.create_connection(("127.0.0.1", srv.port), timeout=timeout)


def read_answer(sock):
    """(status, body) of one answer; None when the server closed first."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(head.split()[1]), body
    except ConnectionResetError:
        return None


def closed_by_server(sock):
    """Whether the server ended the connection (EOF or reset) without a word."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def send_in_background(sock, parts):
    """Sends the parts until the server stops reading; returns the thread."""
    def run():
        try:
            for p in parts:
                sock.sendall(p)
        except OSError:
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def request_head(path, extra=""):
    return ("POST %s HTTP/1.1\r\nHost: fleet\r\nContent-Type: application/json\r\n%s\r\n"
            % (path, extra)).encode()


def chunked(data, size=65536):
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    yield b"0\r\n\r\n"


class Bodies(ServerCase):
    def test_bodies_are_bounded_whatever_their_framing(self):
        srv = self.start()
        idle = srv.rss_kb()
        flood = os.urandom(MIB) * 50  # 50 MiB
        big_json = b'{"hostname":"' + b"a" * (2 * MIB) + b'","version":"1"}'
        gz = bytes.fromhex("1f8b0800000000000003") + os.urandom(4000)
        cases = [
            # (what, bytes before the body, body parts, status or None for "closed")
            ("chunked, 50 MiB", request_head("/api/register", "Transfer-Encoding: chunked\r\n"),
             chunked(flood), 413),
            ("chunked JSON over 1 MiB", request_head("/api/heartbeat",
                                                     "Transfer-Encoding: chunked\r\n"),
             chunked(big_json), 413),
            ("length of 10^12, body never sent",
             request_head("/api/register", "Content-Length: 1000000000000\r\n"), [], 413),
            ("length of 10^12 to an unknown path",
             request_head("/nothing", "Content-Length: 1000000000000\r\n"), [], 413),
            ("gzip body", request_head("/api/register", "Content-Encoding: gzip\r\n"
                                       "Content-Length: %d\r\n" % len(gz)), [gz], 415),
            ("brotli, chunked, unknown path",
             request_head("/x", "Content-Encoding: br\r\nTransfer-Encoding: chunked\r\n"),
             chunked(flood), 415),
            # Without a length a request has no body: what follows is a
            # request of its own, refused as one.
            ("no length, 50 MiB after", request_head("/api/register"), [flood], 400),
        ]
        for what, head, parts, want in cases:
            with self.subTest(what):
                sock = connect(srv)
                start = time.monotonic()
                sock.sendall(head)
                sender = send_in_background(sock, parts)
                got = read_answer(sock)
                self.assertIsNotNone(got)
                self.assertEqual(got[0], want, got[1][:200])
                self.assertLess(time.monotonic() - start, 5)
                if want == 400:
                    # The bodiless request was answered; the flood is then
                    # refused (the refusal may be lost to the reset).
                    self.assertIn((read_answer(sock) or (400,))[0], (400,))
                sock.close()
                sender.join(10)
                self.assertLess(srv.rss_kb() - idle, 40 * 1024, "memory grew")
        # Positive controls: a chunked body under the limit, a body declared
        # as identity, and an Expect: 100-continue client all get through.
        pad = b'{"hostname":"chunked","version":"1","pad":"' + b"x" * 600000 + b'"}'
        sock = connect(srv)
        sock.sendall(request_head("/api/register", "Transfer-Encoding: chunked\r\n"))
        sock.sendall(b"".join(chunked(pad)))
        status, body = read_answer(sock)
        self.assertEqual(status, 200, body[:200])
        sock.close()
        body = b'{"hostname":"plain","version":"1"}'
        sock = connect(srv)
        sock.sendall(request_head("/api/register", "Content-Encoding: identity\r\n"
                                  "Expect: 100-continue\r\nContent-Length: %d\r\n" % len(body)))
        self.assertEqual(read_answer(sock)[0], 100)
        sock.sendall(body)
        self.assertEqual(read_answer(sock)[0], 200)
        sock.close()
        self.assertEqual(len(self.admin_json("agents", "--json")), 2)

    def test_header_limits(self):
        srv = self.start()
        cases = [
            ("one huge field", "X-Pad: %s\r\n" % ("a" * 70000)),
            ("many fields", "".join("X-F%d: 1\r\n" % i for i in range(300))),
        ]
        for what, extra in cases:
            with self.subTest(what):
                sock = connect(srv)
                send_in_background(sock, [request_head("/api/heartbeat", extra)])
                got = read_answer(sock)
                self.assertIsNotNone(got)
                self.assertIn(got[0], (400, 431))
                sock.close()
        agent = srv.register()
        self.assertEqual(srv.heartbeat(agent)[0], 200)


class SlowClients(ServerCase):
    def trickle(self, srv, count, stop, body=False):
        """count connections sending a request a byte at a time."""
        socks = []
        for _ in range(count):
            s = connect(srv)
            if body:
                s.sendall(request_head("/api/heartbeat", "Content-Length: 1000\r\n"))
            socks.append(s)

        def run():
            while not stop.is_set():
                for s in socks:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                stop.wait(0.5)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return socks, t

    def test_slow_clients_do_not_hold_up_heartbeats(self):
        srv = self.start(args=["--header-timeout", "3", "--body-timeout", "3"])
        agent = srv.register()
        stop = threading.Event()
        slow, t1 = self.trickle(srv, 150, stop)
        slow_body, t2 = self.trickle(srv, 60, stop, body=True)
        try:
            time.sleep(0.5)
            # Every heartbeat on a fresh connection is answered at once.
            for i in range(10):
                conn = srv.connection(timeout=2)
                status, doc, _ = srv.heartbeat(agent, scanned=i, conn=conn)
                conn.close()
                self.assertEqual(status, 200)
            # The trickling clients reach their deadline and are dropped.
            deadline = time.monotonic() + 10
            for s in slow + slow_body:
                s.settimeout(max(0.1, deadline - time.monotonic()))
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    data = b""
                except socket.timeout:
                    self.fail("a slow client was still connected after its deadline")
                # Closed, at most after a refusal.
                self.assertTrue(data == b"" or data.startswith(b"HTTP/1.1 4"), data[:100])
        finally:
            stop.set()
            t1.join()
            t2.join()
            for s in slow + slow_body:
                s.close()

    def test_sigterm_ends_the_server_whoever_is_connected(self):
        srv = self.start()
        agent = srv.register()
        stop = threading.Event()
        slow, t1 = self.trickle(srv, 100, stop)
        slow_body, t2 = self.trickle(srv, 30, stop, body=True)
        try:
            time.sleep(0.5)
            self.assertEqual(srv.heartbeat(agent, scanned=7)[0], 200)
            start = time.monotonic()
            srv.proc.terminate()
            srv.proc.wait(10)
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual(srv.proc.returncode, 0, srv.errors())
            srv.proc.stdout.close()
            srv.log.close()
            srv.proc = None
        finally:
            stop.set()
            t1.join()
            t2.join()
            for s in slow + slow_body:
                s.close()
        # The store was closed cleanly: what was answered is there.
        agents = self.admin_json("agents", "--json")
        self.assertEqual((agents[0]["scanned"], agents[0]["heartbeats"]), (7, 1))

    def test_connection_limits(self):
        def answered(srv, agent):
            """A kept-alive connection its heartbeat was answered on: the
            server counts a connection that closed a moment ago until it
            has seen the close, so a refused one is tried again."""
            end = time.monotonic() + 10
            while True:
                c = srv.connection(timeout=5)
                try:
                    if srv.heartbeat(agent, conn=c)[0] == 200:
                        return c
                except (OSError, http.client.HTTPException):
                    pass
                c.close()
                self.assertLess(time.monotonic(), end, "no connection was let in")
                time.sleep(0.1)

        for option in ("--max-per-address", "--max-connections"):
            with self.subTest(option):
                srv = self.start(args=[option, "4"])
                agent = srv.register()
                held = [answered(srv, agent) for _ in range(4)]
                extra = connect(srv, timeout=5)
                extra.sendall(b"GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(closed_by_server(extra))
                extra.close()
                held.pop().close()
                held.append(answered(srv, agent))  # the place it left is taken again
                for c in held:
                    c.close()
                self.assertEqual(srv.stop(), 0)


class TlsSuites(ServerCase):
    def test_only_forward_secret_aead_suites_under_tls12(self):
        cert, key = make_cert(self.folder, "rsa")
        srv = self.start(tls=(cert, key))
        cases = [
            ("ECDHE-RSA-AES128-GCM-SHA256", True),
            ("ECDHE-RSA-CHACHA20-POLY1305", True),
            ("ECDHE-RSA-AES128-SHA", False),  # CBC
            ("ECDHE-RSA-AES256-SHA384", False),  # CBC
            ("AES128-GCM-SHA256", False),  # no forward secrecy
            ("AES256-SHA", False),
        ]
        for suite, accepted in cases:
            with self.subTest(suite):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.load_verify_locations(cert)
                ctx.maximum_version = ssl.TLSVersion.TLSv1_2
                ctx.set_ciphers(suite + ":@SECLEVEL=0")
                conn = http.client.HTTPSConnection("127.0.0.1", srv.port, timeout=10,
                                                   context=ctx)
                if accepted:
                    conn.request("GET", "/api/nothing")
                    self.assertEqual(conn.getresponse().status, 404)
                    self.assertEqual(conn.sock.cipher()[0], suite)
                else:
                    with self.assertRaises((ssl.SSLError, OSError)):
                        conn.request("GET", "/api/nothing")
                        conn.getresponse()
                conn.close()
        # TLS 1.3 as the client offers it.
        ctx = ssl.create_default_context(cafile=cert)
        conn = http.client.HTTPSConnection("127.0.0.1", srv.port, timeout=10, context=ctx)
        conn.request("GET", "/api/nothing")
        self.assertEqual(conn.getresponse().status, 404)
        self.assertEqual(conn.sock.version(), "TLSv1.3")
        conn.close()


class Downloads(ServerCase):
    def test_downloads_stream_and_never_mix_versions(self):
        srv = self.start()
        size = 32 * MIB
        old = os.urandom(MIB) * 32
        path = os.path.join(self.folder, "big.bin")
        with open(path, "wb") as f:
            f.write(old)
        self.admin("file", "big.exe", path)
        idle = srv.rss_kb()
        # Four slow downloads at once: the server's memory stays flat.
        conns = []
        for _ in range(4):
            c = srv.connection()
            c.request("GET", "/updates/big.exe")
            r = c.getresponse()
            self.assertEqual((r.status, r.getheader("Content-Length")), (200, str(size)))
            self.assertEqual(r.getheader("Content-Type"), "application/octet-stream")
            conns.append((c, r, hashlib.sha256(r.read(MIB))))
        time.sleep(0.5)
        self.assertLess(srv.rss_kb() - idle, 48 * 1024, "memory grew with the downloads")
        for c, r, h in conns[1:]:
            while True:
                piece = r.read(MIB)
                if not piece:
                    break
                h.update(piece)
            self.assertEqual(h.hexdigest(), hashlib.sha256(old).hexdigest())
            c.close()
        self.assertLess(srv.rss_kb() - idle, 48 * 1024, "memory grew with the downloads")
        # The file replaced mid-download: what arrives is a piece of the old
        # version, never the new one after it.
        c, r, _ = conns[0]
        with open(path, "wb") as f:
            f.write(b"N" * size)
        self.admin("file", "big.exe", path)
        got = b""
        try:
            while True:
                piece = r.read(MIB)
                if not piece:
                    break
                got += piece
        except http.client.IncompleteRead as e:
            got += e.partial
        c.close()
        self.assertEqual(got, old[MIB:MIB + len(got)])
        self.assertLess(len(got), size - MIB, "the rest came from the new version or whole")
        # A fresh download is the new version, whole.
        status, _, raw = srv.request("GET", "/updates/big.exe")
        self.assertEqual((status, raw[:4], len(raw)), (200, b"NNNN", size))


if __name__ == "__main__":
    unittest.main()
