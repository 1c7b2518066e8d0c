"""Signatures and the background budget of `Tallowguard.exe --service`
under Wine, run by bench/run_service.sh; main's build (TG_BASE_EXE) side by
side where it is given.

1. Private memory of the service with SIGS signatures: this build maps
   signatures.idx (written by a first start), main's build holds its
   parsed table; the trivial idle process is the floor.
2. A scheduled full scan (scan_days = today, scan_time 00:00, so that the
   loop's first tick starts it) over C: with a tree of files full of data
   added, scan_cpu_limit 50: the service's CPU over the scan as a share of
   one core, and the throughput of a CPU-bound program run beside the scan
   against the same program run alone just before.
3. One-shot --scan of one file: with SIGS signatures and the index in
   place, against the same command with an empty signatures.db.
"""
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_bench_common import *  # noqa: E402,F403

SIGS = int(os.environ.get("SIGS", "1000000"))
BUDGET_FILES = int(os.environ.get("BUDGET_FILES", "6000"))
BASE_EXE = os.environ.get("TG_BASE_EXE", "")
HOG_SECONDS = 8


def write_sigs(path, n):
    rnd = random.Random(5)
    with open(path, "w") as f:
        f.write("# bench signatures\n")
        for i in range(n):
            f.write("%s Win.Trojan.Agent-%d-0\n" % (rnd.randbytes(32).hex(), i))


def make_tree(root, n):
    rnd = random.Random(9)
    for i in range(n):
        d = os.path.join(root, "d%02d" % (i % 30))
        os.makedirs(d, exist_ok=True)
        size = int(2 ** rnd.uniform(10, 18))
        with open(os.path.join(d, "f%05d.%s" % (i, ("exe", "dll", "js")[i % 3])), "wb") as f:
            f.write(rnd.randbytes(size))


def hog(seconds):
    """Loops of a CPU-bound program in `seconds` (a separate process)."""
    code = ("import time\nt=time.time()+%d\nn=0\nwhile time.time()<t:\n"
            " for i in range(1000): pass\n n+=1\nprint(n)\n" % seconds)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)


def hog_result(p):
    return int(p.communicate()[0].strip())


def service_memory(px, exe, label):
    with open(os.path.join(px.data_dir, "config.ini"), "w") as f:
        f.write("server_url=\npaused=1\n")
    for start in (1, 2):
        logs = os.path.join(px.data_dir, "logs")
        subprocess.run(["rm", "-rf", logs])
        agent = px.start("--service", exe=exe)
        wait_for(lambda: "realtime: " in px.log(), 180)
        time.sleep(5)
        pid = px.linux_pid(os.path.basename(exe))
        mem = private_kib(pid)
        rc, out = px.output("wine", HELPER, "stop", windows_pid(px.log()))
        agent.wait(timeout=60)
        if start == 1 and os.path.exists(os.path.join(px.data_dir, "signatures.idx")):
            continue  # the first start wrote the index; the second maps it
        return mem
    return mem


def scheduled_scan(px, exe):
    today = (int(time.strftime("%w")))
    with open(os.path.join(px.data_dir, "config.ini"), "w") as f:
        f.write("server_url=\nscan_days=%d\nscan_time=00:00\nscan_cpu_limit=50\n" % today)
    for name in ("stats.ini", "scans.log"):
        p = os.path.join(px.data_dir, name)
        if os.path.exists(p):
            os.remove(p)
    subprocess.run(["rm", "-rf", os.path.join(px.data_dir, "logs")])
    alone = hog_result(hog(HOG_SECONDS))
    agent = px.start("--service", exe=exe)
    if not wait_for(lambda: "scheduled full scan starting" in px.log(), 240, step=0.2):
        sys.exit("no scheduled scan:\n" + px.log())
    pid = px.linux_pid(os.path.basename(exe))
    # Under Wine part of every file open and close is done by wineserver,
    # another process: its CPU over the scan is shown beside the service's.
    server = px.linux_pid("wineserver")
    t0, c0 = time.time(), cpu_ms(pid)
    s0 = cpu_ms(server) if server else 0
    beside = hog_result(hog(HOG_SECONDS))
    done = wait_for(lambda: "scheduled full scan done" in px.log(), 1800, step=0.2)
    t1, c1 = time.time(), cpu_ms(pid)
    s1 = cpu_ms(server) if server else 0
    line = [l for l in px.log().splitlines() if "scheduled full scan done" in l]
    px.output("wine", HELPER, "stop", windows_pid(px.log()))
    agent.wait(timeout=120)
    if not done:
        sys.exit("the scheduled scan did not end")
    share = (c1 - c0) / 1000.0 / (t1 - t0)
    server_share = (s1 - s0) / 1000.0 / (t1 - t0)
    return (share, server_share, t1 - t0, alone, beside,
            line[-1].split("] ", 1)[-1] if line else "")


def one_shot(px, exe, target):
    times = []
    for _ in range(3):
        t0 = time.time()
        px.quiet("wine", exe, "--scan", target)
        times.append(time.time() - t0)
    return min(times)


def main():
    build_helpers()
    print("machine: " + machine() + " (shared with other work: ratios side by side count)")
    px = Prefix("budget")
    px.create()
    # The full scan walks fixed drives: drive Z: (all of Linux) goes, and
    # the builds run from copies on C:.
    os.remove(os.path.join(px.path, "dosdevices", "z:"))
    copies = {}
    for label, exe in (("this", EXE), ("main", BASE_EXE)):
        if exe:
            d = os.path.join(px.path, "drive_c", "tg-" + label)
            os.makedirs(d, exist_ok=True)
            subprocess.run(["cp", exe, os.path.join(d, "Tallowguard.exe")], check=True)
            copies[label] = os.path.join(d, "Tallowguard.exe")
    try:
        idle = px.start("idle", exe=IDLE)
        # Wine's loader shows the program's own command line (one NUL after
        # each argument) once it has started.
        idle_pid = wait_for(lambda: px.linux_pid("engine_idle.exe\x00idle\x00"), 30)
        if idle_pid is None:
            sys.exit("the idle helper did not start")
        time.sleep(2)
        base_mem = private_kib(idle_pid)
        db = os.path.join(px.data_dir, "signatures.db")
        write_sigs(db, SIGS)
        builds = [("this build", copies["this"])] + (
            [("main's build", copies["main"])] if BASE_EXE else [])

        mem = {}
        for label, exe in builds:
            idx = os.path.join(px.data_dir, "signatures.idx")
            if os.path.exists(idx):
                os.remove(idx)
            mem[label] = service_memory(px, exe, label)

        tree = os.path.join(px.path, "drive_c", "benchdata")
        make_tree(tree, BUDGET_FILES)
        sched = {}
        for label, exe in builds:
            sched[label] = scheduled_scan(px, exe)

        sample = os.path.join(px.path, "drive_c", "one.exe")
        with open(sample, "wb") as f:
            f.write(os.urandom(200000))
        target = "C:\\one.exe"
        oneshot = {}
        # With the index in place (the service's starts above left it).
        ours = copies["this"]
        px.quiet("wine", ours, "--status")
        oneshot["full"] = one_shot(px, ours, target)
        with open(db, "w") as f:
            f.write("")
        oneshot["empty"] = one_shot(px, ours, target)
        if BASE_EXE:
            write_sigs(db, SIGS)
            oneshot["base"] = one_shot(px, copies["main"], target)

        print("%-58s %10s %8s" % ("private memory, %d signatures, paused service" % SIGS, "KiB",
                                  "ratio"))
        print("%-58s %10d" % ("trivial idle process (floor)", base_mem))
        for label, _ in builds:
            print("%-58s %10d %8.2f" % (label, mem[label], mem[label] / float(base_mem)))
        if BASE_EXE:
            print("%-58s %10.2f   (aim <= 0.50)" % ("this build / main's build",
                                                    mem["this build"] / float(mem["main's build"])))
        print("scheduled full scan, scan_cpu_limit 50 (%d files added to C:)" % BUDGET_FILES)
        for label, _ in builds:
            share, server_share, secs, alone, beside, done = sched[label]
            print("  %-14s service CPU %5.1f%% of one core over %.0f s (aim <= 55%%), wineserver "
                  "%.1f%%; CPU-bound program beside it: %.1f%% of its throughput alone "
                  "(aim >= 90%%)" % (label, share * 100, secs, server_share * 100,
                                      100.0 * beside / alone))
            print("  %-14s %s" % ("", done))
        print("one-shot --scan of one file")
        print("  with %d signatures and the index: %.2f s; with an empty signatures.db: %.2f s; "
              "ratio %.2f (aim <= 1.30)" % (SIGS, oneshot["full"], oneshot["empty"],
                                            oneshot["full"] / oneshot["empty"]))
        if BASE_EXE:
            print("  main's build with %d signatures: %.2f s; ratio to the empty run %.2f"
                  % (SIGS, oneshot["base"], oneshot["base"] / oneshot["empty"]))
        idle.kill()
    finally:
        px.destroy()


main()
