"""Load pieces for bench/run_server.sh.

  register PORT N          registers N agents, prints "install_id token" lines
  slow PORT N              holds N connections sending a request a byte every
                           2 s (reconnecting those the server drops) until killed
  memory PORT PID FILE N   RSS of PID: now, and at its peak during N concurrent
                           downloads of /updates/FILE (prints "RSS key=kB ...")
"""
import asyncio
import http.client
import json
import resource
import sys
import threading
import time


def register(port, n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for i in range(n):
        body = json.dumps({"hostname": "bench-%05d" % i, "version": "1.4.4"})
        c.request("POST", "/api/register", body, {"Content-Type": "application/json"})
        d = json.loads(c.getresponse().read())
        print(d["install_id"], d["token"])


async def one_slow(port, stats):
    head = b"POST /api/heartbeat HTTP/1.1\r\nHost: fleet\r\nContent-Type: application/json\r\n"
    while True:
        try:
            _, w = await asyncio.open_connection("127.0.0.1", port)
            stats["open"] += 1
            try:
                for i in range(1 << 30):
                    w.write(head[i % len(head):i % len(head) + 1])
                    await w.drain()
                    await asyncio.sleep(2)
            finally:
                stats["open"] -= 1
                w.close()
        except (OSError, asyncio.IncompleteReadError):
            stats["dropped"] += 1
            await asyncio.sleep(0.2)


async def slow(port, n):
    stats = {"open": 0, "dropped": 0}
    tasks = []
    for _ in range(n):
        tasks.append(asyncio.ensure_future(one_slow(port, stats)))
        await asyncio.sleep(0.002)  # not all in one burst
    while True:
        await asyncio.sleep(5)
        sys.stderr.write("slow connections open: %d (dropped and reopened: %d)\n"
                         % (stats["open"], stats["dropped"]))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory(port, pid, name, n):
    idle = rss_kb(pid)
    peak = [idle]
    done = threading.Event()
    sizes = []

    def download():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/updates/" + name)
        r = c.getresponse()
        got = 0
        while True:
            piece = r.read(256 * 1024)
            if not piece:
                break
            got += len(piece)
        sizes.append(got)
        c.close()

    threads = [threading.Thread(target=download) for _ in range(n)]
    start = time.monotonic()
    for t in threads:
        t.start()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(pid))
            time.sleep(0.02)
    s = threading.Thread(target=sample)
    s.start()
    for t in threads:
        t.join()
    secs = time.monotonic() - start
    done.set()
    s.join()
    print("RSS before=%d peak=%d downloads=%d bytes_each=%d seconds=%.1f"
          % (idle, peak[0], len(sizes), min(sizes) if sizes else 0, secs))


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cmd, port = sys.argv[1], int(sys.argv[2])
    if cmd == "register":
        register(port, int(sys.argv[3]))
    elif cmd == "slow":
        asyncio.run(slow(port, int(sys.argv[3])))
    elif cmd == "memory":
        memory(port, int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
