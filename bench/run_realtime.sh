#!/bin/sh
# Realtime protection under Wine: the latency from a new executable closed in
# Downloads to its quarantine record, one file at a time, and a burst of
# 1,000 new executables (every tenth a threat) written as fast as possible.
# Beside the burst, the same 1,000 files scanned on demand (`--scan`) in the
# same prefix: the cost of inspecting them without any waiting for writes to
# settle.
# usage: bench/run_realtime.sh [files-in-burst]     (after tools/build.sh win32; TG_BUILD=build/win64 for the x86_64 program)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 - "$root" "${1:-1000}" <<'PY'
import os, statistics, subprocess, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
from engine_bench_common import *

burst = int(sys.argv[2])
build_helpers()
print("machine: " + machine())
px = Prefix("realtime")
px.create()
downloads = px.user_dir("Downloads")
try:
    agent = px.start("--service")
    # After the start-up scan, which would race the watchers for the files.
    if not wait_for(lambda: "|quick|" in px.read("scans.log"), 120):
        sys.exit("the agent did not finish its start-up scan:\n" + px.log())

    lat = []
    for i in range(10):
        name = "single%02d.exe" % i
        with open(os.path.join(downloads, name), "wb") as f:
            f.write(eicar().encode())
        t0 = time.time()
        if not wait_for(lambda: "\\" + name + "|" in px.read("quarantine.db"), 30, step=0.01):
            sys.exit("not quarantined: " + name)
        lat.append(time.time() - t0)
        time.sleep(0.3)
    print("%-44s %8s %8s %8s" % ("single file -> quarantine record", "median", "max", "target"))
    print("%-44s %7.2fs %7.2fs %7.2fs   ratio %.2f"
          % ("", statistics.median(lat), max(lat), 2.5, max(lat) / 2.5))

    threats = [i for i in range(burst) if i % 10 == 3]
    content = lambda i: eicar() if i % 10 == 3 else "clean sample %d\n" % i
    names = ["burst%04d.exe" % i for i in range(burst)]
    t0 = time.time()
    for i, n in enumerate(names):
        with open(os.path.join(downloads, n), "wb") as f:
            f.write(content(i).encode())
    written = time.time() - t0
    want = set("\\" + names[i] + "|" for i in threats)
    def done():
        db = px.read("quarantine.db")
        return sum(1 for w in want if w in db) == len(want)
    wait_for(done, 120, step=0.05)
    handled = time.time() - t0
    db = px.read("quarantine.db")
    caught = sum(1 for w in want if w in db)
    clean_left = sum(1 for i in range(burst) if i % 10 != 3 and os.path.exists(os.path.join(downloads, names[i])))
    rescans = px.log().count("change records lost")

    # The same files, scanned on demand from a folder nobody watches.
    cold = px.path + "/drive_c/burst"
    os.makedirs(cold, exist_ok=True)
    for i, n in enumerate(names):
        with open(os.path.join(cold, n), "wb") as f:
            f.write(content(i).encode())
    t1 = time.time()
    px.output("wine", EXE, "--scan", "C:\\burst", timeout=600)
    scanned = time.time() - t1

    print("%-44s %8s %8s %8s" % ("burst of %d files (%d threats)" % (burst, len(threats)),
                                  "realtime", "--scan", "target"))
    print("%-44s %7.2fs %7.2fs %7.2fs   ratio %.2f (to target), %.2f (to --scan)"
          % ("all threats quarantined after first write", handled, scanned, 60.0,
             handled / 60.0, handled / scanned))
    print("  written in %.2fs; threats quarantined %d/%d; clean files untouched %d/%d; "
          "overflow rescans %d" % (written, caught, len(threats), clean_left,
                                   burst - len(threats), rescans))
    subprocess.run(["wine", HELPER, "stop", windows_pid(px.log())], env=px.env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent.wait(timeout=60)
finally:
    px.destroy()
PY
