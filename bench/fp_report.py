"""The figures of bench/run_fp.sh, from the daily logs of its scans.

usage: fp_report.py OUT BEFORE-LABEL AFTER-LABEL

OUT holds one folder a scan, OUT/<build>-<source>/ (build: before or after; source: npm or
wine), with the scan's daily log files (logs/*.log), `seconds` (the scan's wall time),
`corpus` (files in that source) and `root` (the scanned folder as the program saw it).
Prints the heuristic detections per 1,000 files scanned by threat name, the keywords that
fired most (from the DETECTED line's ` rule=keywords: ...` tail; "n/a" for a build that
does not write it), the other rules, and the totals, before beside after with the ratio;
writes every detection to OUT/detections.tsv (paths inside the source).
"""
import collections
import glob
import os
import re
import sys

SOURCES = ("npm", "wine")
BUILDS = ("before", "after")
DETECTED = re.compile(r"\[DETECT\] DETECTED threat=(\S+) file=(.*)$")
DONE = re.compile(r"\[INFO\] scan done: (\d+) files, (\d+) threats, (\d+) errors")
KEYWORDS = "keywords: "


class Scan:
    def __init__(self):
        self.ran = False
        self.files = 0
        self.threats = 0
        self.errors = 0
        self.seconds = 0.0
        self.corpus = 0
        self.has_rule = False
        self.detections = []  # (threat, rule or None, path)


def read_scan(folder):
    s = Scan()
    if not os.path.isdir(folder):
        return s
    s.ran = True
    root = ""
    try:
        with open(os.path.join(folder, "root"), encoding="utf-8") as f:
            root = f.read().strip()
    except OSError:
        pass
    for name, attr, cast in (("seconds", "seconds", float), ("corpus", "corpus", int)):
        try:
            with open(os.path.join(folder, name)) as f:
                setattr(s, attr, cast(f.read().strip() or 0))
        except (OSError, ValueError):
            pass
    for path in sorted(glob.glob(os.path.join(folder, "logs", "*.log"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\r\n")
                m = DETECTED.search(line)
                if m:
                    threat, rest = m.group(1), m.group(2)
                    rule = None
                    cut = rest.rfind(" rule=")
                    if cut >= 0:
                        rest, rule = rest[:cut], rest[cut + len(" rule="):]
                        s.has_rule = True
                    if root and rest.lower().startswith(root.lower() + "\\"):
                        rest = rest[len(root) + 1:]  # the path inside the source
                    s.detections.append((threat, rule, rest))
                    continue
                m = DONE.search(line)
                if m:
                    s.files, s.threats, s.errors = (int(x) for x in m.groups())
    return s


def per_k(n, files):
    return 1000.0 * n / files if files else 0.0


def ratio(after, before):
    if before == 0:
        return "-" if after == 0 else "new"
    return "%.2f" % (after / before)


def table(title, rows, header):
    print()
    print("== " + title)
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        cells = [str(c).ljust(widths[i]) if i < 2 else str(c).rjust(widths[i])
                 for i, c in enumerate(r)]
        print("  ".join(cells).rstrip())


def main():
    out, labels = sys.argv[1], {"before": sys.argv[2], "after": sys.argv[3]}
    scans = {(b, src): read_scan(os.path.join(out, "%s-%s" % (b, src)))
             for b in BUILDS for src in SOURCES}
    ran = tuple(x for x in SOURCES if scans[("before", x)].ran or scans[("after", x)].ran)

    def files(b, src):
        if src == "all":
            return sum(scans[(b, x)].files for x in ran)
        return scans[(b, src)].files

    def detections(b, src):
        if src == "all":
            return [d for x in ran for d in scans[(b, x)].detections]
        return scans[(b, src)].detections

    with open(os.path.join(out, "detections.tsv"), "w") as f:
        f.write("build\tsource\tthreat\trule\tfile\n")
        for (b, src), s in scans.items():
            for threat, rule, path in s.detections:
                cells = (b, src, threat, rule or "", path)
                f.write("\t".join(c.replace("\t", " ") for c in cells) + "\n")

    print("before: %s" % labels["before"])
    print("after:  %s" % labels["after"])

    # Heuristic detections by threat name, per source and in all.
    rows = []
    for src in ran + ("all",):
        counts = {b: collections.Counter(t for t, _, _ in detections(b, src)
                                         if t.startswith("HEUR:")) for b in BUILDS}
        names = sorted(set(counts["before"]) | set(counts["after"]))
        for name in names + ["(heuristic, all)"]:
            nb = sum(counts["before"].values()) if name.startswith("(") else counts["before"][name]
            na = sum(counts["after"].values()) if name.startswith("(") else counts["after"][name]
            pb, pa = per_k(nb, files("before", src)), per_k(na, files("after", src))
            rows.append((src, name, nb, "%.2f" % pb, na, "%.2f" % pa, ratio(pa, pb)))
    table("heuristic detections per 1,000 files scanned, by threat name",
          rows, ("source", "threat", "before", "/1000", "after", "/1000", "after/before"))

    # The keywords that fired most, and the other rules.
    kw = {}
    other = {}
    for b in BUILDS:
        kw[b] = collections.Counter()
        other[b] = collections.Counter()
        for threat, rule, _ in detections(b, "all"):
            if rule is None:
                continue
            if rule.startswith(KEYWORDS):
                kw[b].update(k.strip() for k in rule[len(KEYWORDS):].split(", ") if k.strip())
            else:
                other[b][rule] += 1

    def cell(b, counter, key):
        has_rule = any(scans[(b, x)].has_rule for x in ran)
        if not has_rule:
            return "n/a"
        return counter[b][key]

    def ranked(counter, top):
        keys = sorted(set(counter["before"]) | set(counter["after"]),
                      key=lambda k: (-(counter["after"][k] + counter["before"][k]), k))
        return keys[:top]

    rows = [(k, "", cell("before", kw, k), cell("after", kw, k)) for k in ranked(kw, 20)]
    if not rows:
        rows = [("(none)", "", cell("before", kw, ""), cell("after", kw, ""))]
    table("keywords that fired most (detections naming each; from the rule= tail)",
          rows, ("keyword", "", "before", "after"))
    rows = [(k, "", cell("before", other, k), cell("after", other, k)) for k in ranked(other, 15)]
    if not rows:
        rows = [("(none)", "", cell("before", other, ""), cell("after", other, ""))]
    table("other rules that fired most", rows, ("rule", "", "before", "after"))

    # Totals.
    rows = []
    for src in ran + ("all",):
        srcs = ran if src == "all" else (src,)
        corpus = sum(scans[("before", x)].corpus or scans[("after", x)].corpus for x in srcs)
        line = [src, corpus]
        for b in BUILDS:
            ss = [scans[(b, x)] for x in srcs]
            if not all(s.ran for s in ss):
                line += ["-"] * 5
                continue
            heur = sum(1 for t, _, _ in detections(b, src) if t.startswith("HEUR:"))
            line += [sum(s.files for s in ss), heur, sum(s.threats for s in ss),
                     sum(s.errors for s in ss), "%.1f" % sum(s.seconds for s in ss)]
        rows.append(tuple(line))
    table("totals (files in the corpus; per build: files scanned, heuristic detections, "
          "threats, errors, seconds)",
          rows, ("source", "corpus", "b.files", "b.heur", "b.threats", "b.errors", "b.secs",
                 "a.files", "a.heur", "a.threats", "a.errors", "a.secs"))
    hb = sum(1 for t, _, _ in detections("before", "all") if t.startswith("HEUR:"))
    ha = sum(1 for t, _, _ in detections("after", "all") if t.startswith("HEUR:"))
    pb, pa = per_k(hb, files("before", "all")), per_k(ha, files("after", "all"))
    print()
    print("heuristic detections per 1,000 files: before %.2f, after %.2f, after/before %s"
          % (pb, pa, ratio(pa, pb)))
    print("every detection: %s" % os.path.join(out, "detections.tsv"))


if __name__ == "__main__":
    main()
