"""A tiny HTTP stand-in for the transport cases a real fleet server never
shows: an answer that never comes, a body cut halfway or stalled, a refusal,
a registration answered only when the test says.
Each path picks a behaviour; the server runs on a thread on 127.0.0.1."""
import http.client
import http.server
import json
import socket
import socketserver
import threading
import time

BIG = bytes((i * 7) % 251 for i in range(200000))


class _Handler(socketserver.BaseRequestHandler):

    def handle(self):
        sock = self.request
        sock.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            while len(rest) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
            self.server.requests.append((lines[0], rest))
            self.answer(sock, path.split("?")[0])
        except OSError:
            pass

    def send(self, sock, status, body, ctype="application/json", extra=""):
        sock.sendall(("HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s"
                      "Connection: close\r\n\r\n" % (status, ctype, len(body), extra)).encode()
                     + body)

    def answer(self, sock, path):
        stop = self.server.stopping
        if path == "/silent":  # accepts, reads, never answers
            stop.wait(60)
        elif path == "/cut":  # announces 1000 bytes, sends 10, closes
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)
        elif path == "/stall":  # announces 1000 bytes, sends 10, waits
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)
            stop.wait(60)
        elif path == "/chunk-cut":  # one chunk, then the connection ends
            sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"a\r\n0123456789\r\n")
        elif path == "/big":
            self.send(sock, "200 OK", BIG, "application/octet-stream")
        elif path == "/empty":
            sock.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
        elif path == "/api/register" and self.server.mode == "held":
            # Answers once the test lets it (`release`), with an enrolment.
            self.server.held.set()
            self.server.release.wait(20)
            self.send(sock, "200 OK", b'{"ok":true,"install_id":"held-id","token":"held-token"}')
        elif path == "/api/register" and self.server.mode == "reject":
            self.send(sock, "403 Forbidden", b'{"ok":false,"error":"enrolment closed"}')
        elif path == "/api/register" and self.server.mode == "not-json":
            self.send(sock, "200 OK", b"<html>captive portal</html>", "text/html")
        else:
            self.send(sock, "404 Not Found", b'{"ok":false,"error":"no such path"}')


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class StandIn:
    def __init__(self):
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.requests = []
        self.server.mode = ""
        self.server.stopping = threading.Event()
        self.server.held = threading.Event()  # a register request waits in "held"
        self.server.release = threading.Event()  # and is answered once this is set
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def requests(self):
        return self.server.requests

    def set_mode(self, mode):
        self.server.mode = mode

    def close(self):
        self.server.stopping.set()
        self.server.release.set()
        self.server.shutdown()
        self.server.server_close()


class CuttingProxy:
    """Stands between the agent and the real fleet server: every request is
    passed on, and the first `cuts` heartbeat answers that carry command ids
    are dropped on the floor (the server has committed them; the agent never
    reads them). `answers` keeps the command_ids of every heartbeat answer."""

    def __init__(self, upstream_port, cuts=1):
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=30)
                conn.request("POST", self.path, body=body,
                             headers={"Content-Type": "application/json"})
                r = conn.getresponse()
                data = r.read()
                conn.close()
                if self.path == "/api/heartbeat":
                    proxy.sent.append(json.loads(body))
                    try:
                        ids = json.loads(data).get("command_ids") or []
                    except ValueError:
                        ids = []
                    proxy.answers.append(ids)
                    if ids and proxy.cuts > 0:
                        proxy.cuts -= 1
                        proxy.cut.append(ids)
                        self.close_connection = True
                        self.connection.shutdown(socket.SHUT_RDWR)
                        return
                self.send_response(r.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.cuts = cuts
        self.cut, self.answers, self.sent = [], [], []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AllowListServer:
    """Stands in for the fleet server's allow-list half: registration, a
    heartbeat answer naming `version` as allow_list_version, and
    /api/allow-list answering `entries` under that version (or `status`
    when the test makes it fail). `fetches` counts the list's requests."""

    def __init__(self):
        srv = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, obj):
                data = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                path = self.path.split("?")[0]
                if path == "/api/register":
                    self.reply(200, {"ok": True, "install_id": "allow-id", "token": "allow-tok"})
                elif path == "/api/heartbeat":
                    srv.heartbeats += 1
                    self.reply(200, {"ok": True, "allow_list_version": srv.version})
                else:
                    self.reply(200, {"ok": True})

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path != "/api/allow-list":
                    self.reply(404, {"ok": False})
                    return
                srv.fetches.append(query)
                if srv.status != 200:
                    self.reply(srv.status, {"ok": False, "error": "down"})
                    return
                self.reply(200, {"ok": True, "version": srv.version, "entries": srv.entries})

        self.version = 0
        self.entries = []
        self.status = 200
        self.heartbeats = 0
        self.fetches = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
