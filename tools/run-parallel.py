"""Runs unittest files N at a time, each in a process of its own, and fails
when any of them fails; the output of each comes out whole when it ends.
    python3 tools/run-parallel.py 2 tests/server/test_*.py"""
import os
import subprocess
import sys
import tempfile
import time


def main():
    jobs = int(sys.argv[1])
    files = sys.argv[2:]
    # The longest first, so that the last to finish is a short one.
    files.sort(key=lambda f: -os.path.getsize(f))
    running, failed = [], []
    while files or running:
        while files and len(running) < jobs:
            f = files.pop(0)
            name = os.path.splitext(os.path.basename(f))[0]
            # A file, not a pipe: a long output cannot stall the test.
            log = tempfile.TemporaryFile()
            p = subprocess.Popen([sys.executable, "-m", "unittest", name],
                                 cwd=os.path.dirname(os.path.abspath(f)),
                                 stdout=log, stderr=subprocess.STDOUT)
            running.append((name, p, log, time.monotonic()))
        for item in list(running):
            name, p, log, began = item
            if p.poll() is None:
                continue
            running.remove(item)
            log.seek(0)
            out = log.read().decode(errors="replace")
            log.close()
            print("== %s (%.0f s): %s" % (name, time.monotonic() - began,
                                           "ok" if p.returncode == 0 else "FAILED"))
            print(out, flush=True)
            if p.returncode != 0:
                failed.append(name)
        time.sleep(0.2)
    if failed:
        print("failed: " + " ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
