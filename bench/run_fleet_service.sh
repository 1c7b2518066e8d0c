#!/bin/sh
# Idle private memory of `Tallowguard.exe --service` under Wine with a fleet
# server URL set (enrolled, between heartbeats, after its start-up scan and
# first heartbeat) beside the same service standalone, in one run; the
# server is the native tallowguard-server on 127.0.0.1.
# usage: bench/run_fleet_service.sh   (after tools/build.sh win32 and native; TG_BUILD=build/win64 for the x86_64 program)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 - "$root" <<'PY'
import os, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
os.environ.setdefault("TG_SERVER", os.path.join(sys.argv[1], "build", "native", "server",
                                                "tallowguard-server"))
from engine_bench_common import *
from fleet_server import FleetServer

build_helpers()
print("machine: " + machine())
px = Prefix("fleet-service")
# A proxy from the environment would become WinHTTP's, even for 127.0.0.1.
for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
    px.env.pop(name, None)
px.create()
server = FleetServer(enrol_open=True)
ROUNDS = 2


def measure(config, ready):
    with open(os.path.join(px.data_dir, "config.ini"), "w") as f:
        f.write(config)
    start = len(px.log())
    agent = px.start("--service")
    if not wait_for(lambda: ready(px.log()[start:]), 180):
        sys.exit("the agent did not get ready:\n" + px.log()[start:])
    time.sleep(5)  # the last writes and frees of the scan and the heartbeat
    mem = private_kib(px.linux_pid("Tallowguard.exe"))
    px.output("wine", HELPER, "stop", windows_pid(px.log()[start:]))
    agent.wait(timeout=60)
    return mem


try:
    standalone, by_address, by_name = [], [], []
    enrolled = lambda log: "initial quick scan done" in log and "cloud: registered id=" in log
    for _ in range(ROUNDS):  # interleaved, the best of each counts
        standalone.append(measure("server_url=\n",
                                  lambda log: "initial quick scan done" in log))
        by_address.append(measure("server_url=%s\n" % server.url(), enrolled))
        by_name.append(measure("server_url=%s\n" % server.url("localhost"), enrolled))
    base = min(standalone)
    print("%-55s %10s %8s" % ("private memory, idle after start-up", "KiB", "ratio"))
    print("%-55s %10d %8.2f" % ("--service standalone (baseline)", base, 1.0))
    for label, figures in (("--service enrolled, server by address (127.0.0.1)", by_address),
                           ("--service enrolled, server by name (localhost)", by_name)):
        ours = min(figures)
        print("%-55s %10d %8.2f   (target <= 1.20)" % (label, ours, ours / float(base)))
finally:
    server.stop()
    px.destroy()
PY
