#!/bin/sh
# The cost of advanced real-time protection in `Tallowguard.exe --service`
# under Wine, side by side in one prefix:
#   - idle: private memory (anonymous resident pages) and CPU over a 60 s
#     window after the start-up scan, with the guards off (advanced_rtp=0,
#     usb_guard=0) and on, beside a trivial idle Win32 process; the
#     wineserver's CPU in the same windows (the guards' snapshots and opens
#     are partly its work);
#   - process guard latency: a listed program started from a user folder
#     (a copy of the trivial idle program, which would run for ever), from
#     its CreateProcess to its end, ten times.
# usage: bench/run_rtp.sh        (after tools/build.sh win32; TG_BUILD=build/win64 for the x86_64 program)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
python3 - "$root" <<'PY'
import hashlib, os, shutil, statistics, subprocess, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
from engine_bench_common import *

WINDOW = 60  # seconds of idle measured
RUNS = 10    # threat starts for the latency

build_helpers()
print("machine: " + machine())
px = Prefix("rtp")
px.create()


def wineserver_pid():
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("WINEPREFIX=" + px.path).encode() in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    return None


def start_agent(config):
    with open(os.path.join(px.data_dir, "config.ini"), "w") as f:
        f.write(config)
    for name in ("scans.log",):
        path = os.path.join(px.data_dir, name)
        if os.path.exists(path):
            os.remove(path)
    agent = px.start("--service")
    if not wait_for(lambda: "|quick|" in px.read("scans.log"), 120):
        sys.exit("the agent did not finish its start-up scan:\n" + px.log())
    time.sleep(5)  # the scan's last writes and frees
    return agent


def idle_window(agent):
    pid = px.linux_pid("Tallowguard.exe")
    server = wineserver_pid()
    if server is None:
        sys.exit("no wineserver found for " + px.path)
    mem, cpu0, srv0, base0 = private_kib(pid), cpu_ms(pid), cpu_ms(server), cpu_ms(base_pid)
    time.sleep(WINDOW)
    return (mem, cpu_ms(pid) - cpu0, cpu_ms(server) - srv0, cpu_ms(base_pid) - base0)


def stop(agent):
    px.quiet("wine", HELPER, "stop", windows_pid(px.log()))
    agent.wait(timeout=60)


try:
    idle = px.start("idle", exe=IDLE)
    time.sleep(3)
    base_pid = px.linux_pid("engine_idle.exe\x00idle\x00")
    base_mem = private_kib(base_pid)

    # The threat: the idle program with a tag of its own, listed.
    work = os.path.join(px.path, "drive_c", "tgwork")
    os.makedirs(work, exist_ok=True)
    threat = os.path.join(work, "threat.bin")
    shutil.copyfile(IDLE, threat)
    with open(threat, "ab") as f:
        f.write(b"rtp-bench-threat")
    with open(threat, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(px.data_dir, "signatures.db"), "w") as f:
        f.write("%s Bench.Rtp.Listed\n" % digest)

    agent = start_agent("server_url=\nadvanced_rtp=0\nusb_guard=0\n")
    off = idle_window(agent)
    stop(agent)

    agent = start_agent("server_url=\nadvanced_rtp=1\nusb_guard=1\n")
    if "rtp: advanced real-time protection started" not in px.log():
        sys.exit("the guards did not start:\n" + px.log())
    on = idle_window(agent)

    latencies = []
    for i in range(RUNS):
        exe = os.path.join(work, "threat%d.exe" % i)
        shutil.copyfile(threat, exe)
        rc, out = px.output("wine", HELPER, "launch", "C:\\tgwork\\threat%d.exe idle" % i,
                            timeout=90)
        if rc != 0:
            sys.exit("threat %d was not stopped (%d):\n%s" % (i, rc, px.log()))
        latencies.append(int(out.strip()))
        time.sleep(0.5)
    stop(agent)
    idle.kill()

    print("%-50s %10s %8s" % ("private memory after the start-up scan", "KiB", "ratio"))
    print("%-50s %10d %8.2f" % ("trivial idle process (baseline)", base_mem, 1.0))
    print("%-50s %10d %8.2f" % ("Tallowguard --service, guards off", off[0], off[0] / float(base_mem)))
    print("%-50s %10d %8.2f   (aim <= 1.30 x guards off)" % (
        "Tallowguard --service, guards on", on[0], on[0] / float(base_mem)))
    print("%-50s %10s %8.2f" % ("  guards on / guards off", "", on[0] / float(off[0])))
    print("CPU in a %d s idle window    %12s %12s %12s" % (WINDOW, "Tallowguard", "wineserver",
                                                         "baseline"))
    for label, f in (("guards off", off), ("guards on", on)):
        print("  %-26s %9d ms %9d ms %9d ms   (%.3f%% of one core, %.3f%% with wineserver)" % (
            label, f[1], f[2], f[3], f[1] / (WINDOW * 10.0), (f[1] + f[2]) / (WINDOW * 10.0)))
    print("  aim: guards on <= 0.200% of one core")
    print("process guard: threat start -> end, %d runs (aim <= 3000 ms)" % RUNS)
    print("  median %d ms, mean %d ms, max %d ms, min %d ms; ratio to the aim %.2f" % (
        statistics.median(latencies), statistics.mean(latencies), max(latencies),
        min(latencies), max(latencies) / 3000.0))
finally:
    px.destroy()
PY
