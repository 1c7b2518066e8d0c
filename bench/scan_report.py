"""The figures of bench/run_scan.sh, from its results file: one line a tree,
"kind n_ours t_ours t_base t_other t_floor n_sha t_sha t_clam bytes per-round-sha... |
per-round-clam..." (t_base 0: main's build was not run; t_other 0: the other program was not
run). Arguments: results file, hashing limit, the measured build's name, the other's."""
import statistics
import sys

limit = float(sys.argv[2])
main_build = sys.argv[3] if len(sys.argv) > 3 else "this build"
other_build = sys.argv[4] if len(sys.argv) > 4 else ""
for line in open(sys.argv[1]):
    head, clam_part = line.split("|")
    f = head.split()
    kind, n_ours, t_ours, t_base, t_other = f[0], int(f[1]), float(f[2]), float(f[3]), float(f[4])
    t_floor = float(f[5])
    n_sha, t_sha, t_clam, nbytes = int(f[6]), float(f[7]), float(f[8]), int(f[9])
    per_sha = [float(x) for x in f[10:]]
    per_clam = [float(x) for x in clam_part.split()]
    ours = n_ours / t_ours
    print("-- %s tree" % kind)
    print("Tallowguard --scan  : %7.0f files/s (%d files, %.2fs, signature loading included; %s)"
          % (ours, n_ours, t_ours, main_build))
    if t_other > 0:
        print("%-20s: %7.0f files/s (%.2fs); %s runs at %.2fx it"
              % (other_build + " --scan", n_ours / t_other, t_other, main_build, t_other / t_ours))
    if t_base > 0:
        print("main's build --scan : %7.0f files/s (%.2fs); this build is %.2fx main's"
              % (n_ours / t_base, t_base, t_base / t_ours))
    print("find|xargs sha256sum: %7.0f files/s (%d files, %.2fs)" % (n_sha / t_sha, n_sha, t_sha))
    print("clamscan -r (.hsb)  : %7.0f files/s (%d files, %.2fs)" % (n_sha / t_clam, n_sha, t_clam))
    print("Wine's floor        : %7.0f files/s (%.2fs: list and read only); it is %.2fx sha256sum, "
          "%.2fx clamscan; this build runs at %.2f of it"
          % (n_sha / t_floor, t_floor, t_sha / t_floor, t_clam / t_floor, t_floor / t_ours))
    base = ""
    if t_base > 0:
        base = "; main's build %.2fx" % (n_ours / t_base / (n_sha / t_sha))
    print("ratio vs sha256sum  : %.2fx best-of, %.2fx median of rounds %s (aim >= 3)%s"
          % (ours / (n_sha / t_sha), statistics.median(per_sha), per_sha, base))
    if t_base > 0:
        base = "; main's build %.2fx" % (n_ours / t_base / (n_sha / t_clam))
    print("ratio vs clamscan   : %.2fx best-of, %.2fx median of rounds %s (aim >= 15)%s"
          % (ours / (n_sha / t_clam), statistics.median(per_clam), per_clam, base))
    if limit > 0:
        text = ("bytes/s over the hashing limit: %.0f / %.0f = %.2f (aim >= 0.5)"
                % (nbytes / t_ours, limit, nbytes / t_ours / limit))
        if t_base > 0:
            text += "; main's build %.2f" % (nbytes / t_base / limit)
        print(text)
