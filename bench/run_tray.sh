#!/bin/sh
# Idle cost of the tray application (`Tallowguard.exe --tray`: the same
# engine as the service plus one hidden window, its icon and a 30 s flush
# timer) beside the service run by hand (`--service`) in the same Wine
# prefix, both after their start-up scans, and a trivial idle Win32 process
# (bench/engine_helper_win32.c) as the floor: private memory (anonymous
# resident pages) and CPU over a 30 s window between the loop's ticks.
# The tray needs a display: an Xvfb with a virtual desktop is started here.
# usage: bench/run_tray.sh        (after tools/build.sh win32; TG_BUILD=build/win64 for the x86_64 program)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
python3 - "$root" <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
from engine_bench_common import *  # noqa: F403
from uiharness import Display  # noqa: E402  (tests/e2e, on the path already)

WINDOW = 30  # seconds, inside one 60 s tick of the loop

build_helpers()
print("machine: " + machine())
display = Display()
px = Prefix("tray")
try:
    px.create()
    px.env["DISPLAY"] = display.name
    for key, value, kind, data in (
            (r"HKCU\Software\Wine\Explorer", "Desktop", "REG_SZ", "Default"),
            (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "REG_SZ", "1024x768")):
        px.quiet("wine", "reg", "add", key, "/v", value, "/t", kind, "/d", data, "/f")
    tray_data = px.user_dir("AppData", "Local", "Tallowguard")
    os.makedirs(tray_data, exist_ok=True)
    with open(os.path.join(tray_data, "config.ini"), "w") as f:
        f.write("server_url=\n")

    idle = px.start("idle", exe=IDLE)
    service = px.start("--service")
    tray = px.start("--tray")

    def quick_done(folder):
        try:
            with open(os.path.join(folder, "scans.log"), "rb") as f:
                return b"|quick|" in f.read()
        except FileNotFoundError:
            return False

    if not wait_for(lambda: quick_done(px.data_dir) and quick_done(tray_data), 180):
        sys.exit("the start-up scans did not finish:\n" + px.log())
    time.sleep(5)  # the scans' last writes and frees
    base_pid = px.linux_pid("engine_idle.exe\x00idle\x00")
    svc_pid = px.linux_pid("Tallowguard.exe\x00--service")
    tray_pid = px.linux_pid("Tallowguard.exe\x00--tray")
    figures = {}
    for name, pid in (("base", base_pid), ("service", svc_pid), ("tray", tray_pid)):
        figures[name] = [private_kib(pid), cpu_ms(pid)]
    time.sleep(WINDOW)
    for name, pid in (("base", base_pid), ("service", svc_pid), ("tray", tray_pid)):
        figures[name][1] = cpu_ms(pid) - figures[name][1]
    svc_mem = float(figures["service"][0])
    print("%-52s %10s %8s" % ("private memory after the start-up scan", "KiB", "ratio"))
    print("%-52s %10d %8.2f" % ("trivial idle process", figures["base"][0],
                                figures["base"][0] / svc_mem))
    print("%-52s %10d %8.2f" % ("Tallowguard --service (baseline)", figures["service"][0], 1.0))
    print("%-52s %10d %8.2f   (target <= 1.50)" % ("Tallowguard --tray", figures["tray"][0],
                                                    figures["tray"][0] / svc_mem))
    print("%-52s %10s" % ("CPU in %d s between ticks" % WINDOW, "ms"))
    for label, name in (("trivial idle process", "base"), ("Tallowguard --service", "service"),
                        ("Tallowguard --tray", "tray")):
        print("%-52s %10d" % ("  " + label, figures[name][1]))
    for p in (idle, service, tray):
        p.kill()
finally:
    px.destroy()
    display.stop()
PY
