#!/usr/bin/env python3
"""Fills a fleet database with a fleet that looks real, for the console's
benchmark: N agents (host names by site and kind, groups of uneven size,
program and signature versions as an update rolls out, most seen in the
last heartbeat interval, some offline, stale, stopped or uninstalled) and M
detections over the last 30 days (a few agents with many, most with none;
office hours and weekdays heavier; a realistic mix of threats and paths;
the older ones mostly acknowledged or resolved).

The database is made by the server's own `admin init` (so the schema is the
server's) and filled in one transaction with prepared statements.

usage: console_fill.py SERVER_BINARY DB [agents] [detections] [seed]"""
import os
import random
import sqlite3
import subprocess
import sys
import time

GROUPS = [("default", 4), ("finance", 8), ("sales", 18), ("engineering", 26), ("support", 12),
          ("hr", 3), ("warehouse", 9), ("lab", 5), ("retail-north", 8), ("retail-south", 7)]
SITES = ["LON", "MAN", "BER", "PAR", "NYC", "SFO", "TOK", "SYD"]
KINDS = [("LT", 5), ("PC", 4), ("WS", 1), ("KIOSK", 1)]
VERSIONS = [("1.4.4", 72), ("1.4.3", 18), ("1.4.2", 6), ("1.3.9", 3), ("1.3.7", 1)]
THREATS = [("EICAR-Test-File", 6), ("PUA.Adware.BrowseFox", 14), ("PUA.Bundler.InstallCore", 12),
           ("Trojan.GenericKD.4411", 9), ("Trojan.Agent.Emotet", 3), ("Worm.Autorun.INF", 8),
           ("HEUR:DoubleExtension", 11), ("HEUR:DisguisedExecutable", 7),
           ("HEUR:Suspicious.Script(3)", 9), ("HEUR:Suspicious.API(4)", 6),
           ("Ransom.Behaviour.MassRename", 2), ("Exploit.CVE-2017-11882", 3),
           ("Backdoor.Cobalt.Beacon", 1), ("Phish.HTML.Credential", 9)]
FOLDERS = ["C:\\Users\\%s\\Downloads", "C:\\Users\\%s\\AppData\\Local\\Temp",
           "C:\\Users\\%s\\Desktop", "C:\\Users\\%s\\AppData\\Roaming\\Microsoft\\Windows\\"
           "Start Menu\\Programs\\Startup", "E:\\", "C:\\ProgramData\\%s",
           "C:\\Users\\%s\\Documents\\Invoices"]
FILES = ["setup_%d.exe", "invoice_%d.pdf.exe", "photo_%d.jpg.scr", "update_%d.js",
         "Document_%d.docm", "autorun.inf", "crack_v%d.zip", "report_%d.xlsm", "flash_%d.msi"]
USERS = ["jsmith", "a.khan", "mgarcia", "lchen", "tnguyen", "r.oconnor", "svc_backup", "kiosk",
         "p.muller", "e.rossi", "Administrator"]


def pick(rnd, weighted):
    total = sum(w for _, w in weighted)
    x = rnd.uniform(0, total)
    for v, w in weighted:
        x -= w
        if x <= 0:
            return v
    return weighted[-1][0]


def main():
    server, db = sys.argv[1], sys.argv[2]
    n_agents = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    n_detections = int(sys.argv[4]) if len(sys.argv) > 4 else 1000000
    rnd = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 42)
    now = int(time.time())
    if os.path.exists(db):
        sys.exit("%s exists already" % db)
    subprocess.run([server, "admin", "--db", db, "init"], check=True, stdout=subprocess.DEVNULL)
    con = sqlite3.connect(db, isolation_level=None)
    # A fill that fails is thrown away: no journal, and a cache that holds
    # the indexes being built.
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    con.execute("PRAGMA cache_size=-524288")
    con.execute("BEGIN")
    agents = []
    seq = {}
    for i in range(n_agents):
        group = pick(rnd, GROUPS)
        site = rnd.choice(SITES)
        kind = pick(rnd, KINDS)
        seq[(site, kind)] = seq.get((site, kind), 0) + 1
        host = "%s-%s-%05d" % (site, kind, seq[(site, kind)])
        agent_id = "%032x" % rnd.getrandbits(128)
        version = pick(rnd, VERSIONS)
        sigs = 240 if version == "1.4.4" else 240 - rnd.choice([0, 0, 1, 1, 2, 5, 12])
        x = rnd.random()
        if x < 0.86:
            seen = now - rnd.randint(0, 900)
        elif x < 0.93:
            seen = now - rnd.randint(2700, 86400)
        elif x < 0.97:
            seen = now - rnd.randint(86400, 7 * 86400)
        else:
            seen = now - rnd.randint(7 * 86400, 90 * 86400)
        stopped, stopped_at = "", 0
        y = rnd.random()
        if y < 0.01:
            stopped, stopped_at = "service stop", seen
        elif y < 0.015:
            stopped, stopped_at = "uninstall", seen
        elif y < 0.03:
            stopped, stopped_at = "shutdown", seen
        quick_age = rnd.choice([rnd.randint(0, 20 * 3600)] * 9 + [rnd.randint(86400, 20 * 86400)])
        quick = time.strftime("%Y-%m-%d %H:%M", time.gmtime(seen - quick_age))
        full = time.strftime("%Y-%m-%d %H:%M", time.gmtime(seen - rnd.randint(0, 30 * 86400)))
        registered = seen - rnd.randint(0, 400 * 86400)
        agents.append((agent_id, os.urandom(32), host, version, group, registered, seen, sigs,
                       rnd.randint(10000, 3000000), 0, quick, full,
                       rnd.randint(10, 40000), stopped, stopped_at))
    con.executemany(
        "INSERT INTO agents(id, token_hash, hostname, version, grp, registered, last_seen,"
        " sigs_version, scanned, detected, last_quick, last_full, heartbeats, stopped,"
        " stopped_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", agents)
    # A few agents carry most detections: a Pareto weight each.
    weights = [rnd.paretovariate(1.2) if rnd.random() < 0.3 else 0.0 for _ in agents]
    cum, total = [], 0.0
    for w in weights:
        total += w
        cum.append(total)
    import bisect

    def detections():
        for _ in range(n_detections):
            a = agents[min(bisect.bisect_left(cum, rnd.uniform(0, total)), len(agents) - 1)]
            day = rnd.randint(0, 29)
            # Weekends are quieter: most of their draws go to another day.
            while time.gmtime(now - day * 86400).tm_wday >= 5 and rnd.random() < 0.6:
                day = rnd.randint(0, 29)
            base = (now // 86400 - day) * 86400
            hour = rnd.choice([8, 9, 9, 10, 10, 11, 11, 12, 13, 14, 14, 15, 15, 16, 17, 19, 22])
            t = min(now - 1, base + hour * 3600 + rnd.randint(0, 3599))
            user = rnd.choice(USERS)
            folder = rnd.choice(FOLDERS).replace("%s", user)
            path = folder.rstrip("\\") + "\\" + (rnd.choice(FILES).replace("%d",
                                                  str(rnd.randint(1, 9999))))
            age = now - t
            r = rnd.random()
            if age > 7 * 86400:
                state = "resolved" if r < 0.7 else "acknowledged" if r < 0.9 else "new"
            else:
                state = "new" if r < 0.6 else "acknowledged" if r < 0.85 else "resolved"
            by, at = ("", 0) if state == "new" else (rnd.choice(["alice", "bob", "token:siem"]),
                                                       t + rnd.randint(60, 86400))
            yield (a[0], t, pick(rnd, THREATS), path, a[4], state, by, min(at, now), "")

    con.executemany(
        "INSERT INTO detections(agent_id, time, threat, path, grp, state, state_by, state_at,"
        " note) VALUES(?,?,?,?,?,?,?,?,?)", detections())
    con.execute("UPDATE agents SET detected = (SELECT count(*) FROM detections d"
                " WHERE d.agent_id = agents.id) WHERE id IN (SELECT DISTINCT agent_id"
                " FROM detections)")
    con.execute("COMMIT")
    con.execute("PRAGMA journal_mode=WAL")
    con.close()


if __name__ == "__main__":
    main()
