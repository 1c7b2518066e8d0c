#!/usr/bin/env python3
"""Console users paging through the agents list: USERS threads, each with
its own kept-alive connection and the API token, asking for the next page
(50 agents, sorted by one of a few fields, some filtered) as soon as the
last one came. Prints one line: pages answered, errors, p50 and p95 in ms.

usage: console_users.py PORT TOKEN SECONDS USERS"""
import http.client
import statistics
import sys
import threading
import time

SORTS = ["hostname", "-last_seen", "version", "-detected"]
FILTERS = ["", "&group=engineering", "&state=unprotected", "&q=LT"]


def user(port, token, until, n, times, errors):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Authorization": "Bearer " + token}
    page = 1 + n * 7
    while time.monotonic() < until:
        path = "/api/v1/agents?per_page=50&page=%d&sort=%s%s" % (
            page % 200 + 1, SORTS[n % len(SORTS)], FILTERS[(n // 4) % len(FILTERS)])
        t0 = time.monotonic()
        try:
            conn.request("GET", path, headers=headers)
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                errors.append(r.status)
            else:
                times.append(time.monotonic() - t0)
        except (OSError, http.client.HTTPException):
            errors.append(0)
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        page += 1


def main():
    port, token, seconds, users = (int(sys.argv[1]), sys.argv[2], float(sys.argv[3]),
                                   int(sys.argv[4]))
    times, errors = [], []
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=user, args=(port, token, until, n, times, errors))
               for n in range(users)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times.sort()
    p95 = times[int(0.95 * (len(times) - 1))] if times else 0
    print("pages=%d errors=%d p50_ms=%.1f p95_ms=%.1f" % (
        len(times), len(errors), statistics.median(times) * 1000 if times else 0, p95 * 1000))


if __name__ == "__main__":
    main()
