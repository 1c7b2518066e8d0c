#!/bin/sh
# Opening the dashboard and the quarantine window under Wine (Xvfb, a
# virtual desktop, 100 %), beside a baseline run in the same process: a
# plain window with as many labels as the dashboard has controls, created,
# shown and painted the same way. Data as a long-used PC has it: a full
# 200-line scan log and 10,000 quarantine records. Prints the median of
# five runs of each figure and the dashboard's ratio to the baseline; the
# target is the dashboard open in 200 ms or less.
# usage: bench/run_dashboard.sh     (after tools/build.sh win32; TG_BUILD=build/win64 for the x86_64 program)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TG_BUILD:-$root/build/win32}
export TG_EXE="$build/Tallowguard.exe" TG_PREFIX="$build/wineprefix" TG_BUILD="$build"
export WINEDEBUG=-all
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY
[ -f "$TG_PREFIX/.tallowguard-ready" ] || "$root/tools/wine-prefix.sh" "$TG_PREFIX"
python3 - "$root" <<'PY'
import os, platform, random, statistics, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
from harness import EXE
from uiharness import DRIVER, Display, UiPrefix

rnd = random.Random(7)
display = Display()
px = UiPrefix("bench-dashboard", display, 96)
try:
    px.create()
    data = px.c("tgbench")
    os.makedirs(os.path.join(data, "quarantine"), exist_ok=True)
    kinds = ["quick"] * 6 + ["scheduled"] * 3 + ["full", "custom"]
    with open(os.path.join(data, "scans.log"), "w", newline="\n") as f:
        for i in range(200):
            kind = rnd.choice(kinds)
            secs = rnd.randint(900, 5400) if kind == "full" else rnd.randint(8, 240)
            files = secs * rnd.randint(40, 160)
            f.write("2025-%02d-%02dT%02d:%02d:%02d|%s|%d|%d|%d\n" % (
                1 + i // 20, 1 + i % 20, rnd.randint(0, 23), rnd.randint(0, 59),
                rnd.randint(0, 59), kind, secs, files, rnd.choice([0] * 12 + [1, 2])))
    threats = ["HEUR:DoubleExtension", "HEUR:DisguisedExecutable", "HEUR:Suspicious.API(4)",
               "HEUR:Suspicious.Script(3)", "Trojan.GenericKD.4411", "EICAR-Test-File",
               "Adware.Bundler.77", "Ransomware.Behavior"]
    places = ["C:\\Users\\anna\\Downloads", "C:\\Users\\anna\\AppData\\Local\\Temp",
              "C:\\Users\\anna\\Desktop", "C:\\Users\\anna\\Documents\\Invoices 2024",
              "D:\\Setup", "C:\\Users\\Public\\Downloads"]
    names = ["setup", "invoice", "crack", "driver_update", "photo", "readme", "keygen", "player"]
    exts = [".exe", ".pdf.exe", ".scr", ".js", ".docm", ".vbs", ".zip.exe"]
    with open(os.path.join(data, "quarantine.db"), "w", newline="\n") as f:
        for i in range(1, 10001):
            f.write("%d|2025-%02d-%02d %02d:%02d:%02d|%s\\%s_%d%s|%s\n" % (
                i, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, rnd.choice(places),
                rnd.choice(names), i, rnd.choice(exts), rnd.choice(threats)))
    with open(os.path.join(data, "stats.ini"), "w") as f:
        f.write("scanned=48211907\ndetected=10000\n")
    with open(os.path.join(data, "config.ini"), "w") as f:
        f.write("scan_days=1,4\nscan_time=12:30\nthreat_feed_sync=2025-10-01 08:00:00\n")

    runs = {}
    for _ in range(5):
        out = subprocess.run(["wine", DRIVER, "--child", "dash-open-time", px.c_path(data),
                              "--exe", px.win_path(EXE)], env=px.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=120).stdout.decode("latin-1")
        for line in out.split("\n"):
            parts = line.split()
            if len(parts) == 2:
                runs.setdefault(parts[0], []).append(float(parts[1]))
    med = {k: statistics.median(v) for k, v in runs.items()}
    print("machine: %s, %d cores, %s; Wine under Xvfb, 100 %%" % (
        platform.processor() or platform.machine(), os.cpu_count(), platform.platform()))
    print("data: 200-line scan log, %d quarantine records" % med.get("quarantine_rows", 0))
    print("baseline (plain window, 48 labels): %.1f ms" % med["baseline_ms"])
    print("dashboard open:                     %.1f ms (ratio %.2f, target <= 200 ms: %s)" % (
        med["dashboard_ms"], med["dashboard_ms"] / max(med["baseline_ms"], 0.1),
        "met" if med["dashboard_ms"] <= 200 else "MISSED"))
    print("quarantine window open:             %.1f ms" % med["quarantine_ms"])
    print("quarantine list to its last row:    %.1f ms" % med["scroll_end_ms"])
finally:
    px.destroy()
    display.stop()
PY
