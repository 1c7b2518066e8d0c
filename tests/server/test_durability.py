"""The database under load: a server killed with SIGKILL keeps every
heartbeat it answered; admin commands write beside the running server
without a "database is locked" failure."""
import http.client
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import ServerCase, Server, heartbeat_body  # noqa: E402


def load(srv, agents, stop, answered, failures, lock):
    """Heartbeats over one keep-alive connection, counters rising; records
    the last counter the server answered for each agent."""
    conn = srv.connection(timeout=30)
    seq = 0
    try:
        while not stop.is_set():
            for agent in agents:
                seq += 1
                try:
                    status, doc, raw = srv.post("/api/heartbeat", heartbeat_body(agent, seq),
                                                conn=conn)
                except (OSError, http.client.HTTPException):
                    return
                if status == 200 and doc.get("ok") is True:
                    with lock:
                        answered[agent[0]] = seq
                else:
                    with lock:
                        failures.append((status, raw))
    finally:
        conn.close()


class Durability(ServerCase):
    def run_load(self, srv, agents, workers):
        stop = threading.Event()
        answered, failures, lock = {}, [], threading.Lock()
        share = [agents[i::workers] for i in range(workers)]
        threads = [threading.Thread(target=load, args=(srv, part, stop, answered, failures, lock))
                   for part in share]
        for t in threads:
            t.start()
        return stop, threads, answered, failures

    def test_sigkill_during_heartbeats_loses_no_answered_heartbeat(self):
        srv = self.start()
        agents = [srv.register("pc%d" % i) for i in range(24)]
        stop, threads, answered, failures = self.run_load(srv, agents, 6)
        deadline = time.time() + 30
        while len(answered) < len(agents) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(1.0)
        srv.kill()  # SIGKILL in the middle of the load
        stop.set()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(answered), len(agents))
        # After the restart, each answered counter (or a later one) is there.
        srv2 = self.start()
        stored = {a["id"]: a for a in self.admin_json("agents", "--json")}
        for agent_id, seq in answered.items():
            self.assertGreaterEqual(stored[agent_id]["scanned"], seq, agent_id)
        self.assertEqual(srv2.heartbeat(agents[0], 10 ** 9)[0], 200)

    def test_heartbeats_at_once_are_each_answered_as_their_own(self):
        """Heartbeats arriving together are recorded together: a refused one
        among them is refused alone, the others are answered and kept, and
        each gets its own commands."""
        srv = self.start()
        agents = [srv.register("pc%d" % i) for i in range(30)]
        wronged = agents[7]
        self.admin("command", "scan-now", "--agent", agents[3][0])
        self.admin("command", "update-now", "--agent", wronged[0])
        # (agent sent, status expected); each on a connection of its own.
        cases = [(a, 200) for a in agents] + [
            ((wronged[0], "not-its-token"), 403),
            (("no-such-agent", agents[0][1]), 403),
        ]
        rounds = 5
        barrier = threading.Barrier(len(cases))
        seen, lock = [], threading.Lock()

        def send(i, agent):
            conn = srv.connection(timeout=30)
            try:
                for r in range(rounds):
                    barrier.wait()
                    status, doc, raw = srv.heartbeat(agent, 100 * r + i, conn=conn)
                    with lock:
                        seen.append((i, status, doc))
            finally:
                conn.close()
        threads = [threading.Thread(target=send, args=(i, c[0])) for i, c in enumerate(cases)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(seen), rounds * len(cases))
        commands = {}
        for i, status, doc in seen:
            self.assertEqual(status, cases[i][1], (cases[i][0], doc))
            self.assertEqual(doc["ok"], status == 200, doc)
            if status == 200:
                commands.setdefault(cases[i][0][0], []).extend(doc["commands"])
        self.assertEqual({k: v for k, v in commands.items() if v},
                         {agents[3][0]: ["scan-now"], wronged[0]: ["update-now"]})
        stored = {a["id"]: a for a in self.admin_json("agents", "--json")}
        for i, agent in enumerate(agents):
            self.assertEqual(stored[agent[0]]["heartbeats"], rounds, agent[0])
            self.assertEqual(stored[agent[0]]["scanned"], 100 * (rounds - 1) + i, agent[0])

    def test_admin_commands_write_beside_the_running_server(self):
        srv = self.start()
        agents = [srv.register("pc%d" % i) for i in range(16)]
        stop, threads, answered, failures = self.run_load(srv, agents, 4)
        results = []
        lock = threading.Lock()

        def admin_loop(n, args_of):
            for i in range(n):
                r = self.admin(*args_of(i), check=False)
                with lock:
                    results.append(r)

        jobs = [
            threading.Thread(target=admin_loop, args=(12, lambda i: (
                "policy", "set", "policy_scan_hours", str(1 + i)))),
            threading.Thread(target=admin_loop, args=(12, lambda i: (
                "command", ["scan-now", "update-now"][i % 2], "--all"))),
            threading.Thread(target=admin_loop, args=(12, lambda i: (
                "group", agents[i % len(agents)][0], "g%d" % (i % 3)))),
        ]
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
        stop.set()
        for t in threads:
            t.join()
        for code, out, err in results:
            self.assertEqual(code, 0, err)
            self.assertNotIn("locked", err)
        self.assertEqual(failures, [])
        self.assertEqual(len(answered), len(agents))
        self.assertEqual([(p["key"], p["value"]) for p in self.admin_json("policy", "list", "--json")],
                         [("policy_scan_hours", 12)])


if __name__ == "__main__":
    unittest.main()
