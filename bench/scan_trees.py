"""The trees and signatures of bench/run_scan.sh.

usage: scan_trees.py WORK FILES SIGS PLANTED KIND...   (KIND: full, sparse)

Writes WORK/<kind>/ (the tree), WORK/stash-<kind>/ (hard links to its
listed files, so they can come back after a scan quarantined them),
WORK/<kind>.bytes (bytes in the files with executable extensions),
WORK/signatures.db and WORK/bench.hsb (the same digests for clamscan).
"""
import hashlib
import math
import os
import random
import struct
import sys

work, nfiles, nsigs, planted = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
kinds = sys.argv[5:]
rnd = random.Random(1234)
EXE_EXTS = ["exe", "dll", "scr", "com", "msi", "bat", "cmd", "ps1", "vbs", "js", "jar", "lnk",
            "EXE", "Dll", "JS"]
OTHER_EXTS = ["txt", "pdf", "jpg", "png", "docx", "dat", "log", "zip", "html", "xml"]
IMPORTS = [b"KERNEL32.dll", b"USER32.dll", b"ExitProcess", b"GetLastError", b"HeapAlloc",
           b"HeapFree", b"lstrlenA", b"GetTickCount", b"CloseHandle", b"MessageBoxW",
           b"SetWindowTextW", b"GetCommandLineW", b"msvcrt.dll", b"memcpy", b"free"]
OPS = [b"\x55", b"\x8b\xec", b"\x83\xec\x10", b"\xe8", b"\x89\x45\xfc", b"\xc3", b"\x6a\x00",
       b"\xff\x15", b"\x33\xc0", b"\x74\x0a", b"\x50", b"\x5d"]


def pe_like(size):
    """Headers, then a code section of a small instruction alphabet, import
    names and a data section of strings: what a real program looks like to
    the scanner (no long runs of zeros)."""
    hdr = bytearray(rnd.randbytes(1024))
    hdr[0:2] = b"MZ"
    hdr[0x3c:0x40] = struct.pack("<I", 0x80)
    hdr[0x4e:0x4e + 38] = b"This program cannot be run in DOS mode"
    hdr[0x80:0x84] = b"PE\0\0"
    hdr[0x84:0x86] = struct.pack("<H", 0x14c)
    for i, name in enumerate((b".text\0\0\0", b".rdata\0\0", b".data\0\0\0")):
        hdr[0x178 + 40 * i:0x180 + 40 * i] = name
    left = max(size - len(hdr), 0)
    code = bytearray()
    while len(code) < left * 6 // 10:
        code += rnd.choice(OPS) + rnd.randbytes(rnd.randint(0, 4))
    names = bytearray()
    while len(names) < left // 10:
        names += rnd.choice(IMPORTS) + b"\0\0"
    strings = bytearray()
    while len(strings) < left // 3:
        strings += b"Settings for %d\0" % rnd.randint(0, 10 ** 6) + rnd.randbytes(24)
    return (bytes(hdr) + bytes(code) + bytes(names) + bytes(strings))[:size]


def make(kind, tree):
    files = []
    for i in range(nfiles):
        d = os.path.join(tree, "d%02d" % (i % 40), "s%02d" % (i // 40 % 25))
        os.makedirs(d, exist_ok=True)
        if kind == "full":
            is_exe = rnd.random() < 0.60
            size = int(math.exp(rnd.uniform(math.log(1024), math.log(512 * 1024))))
            data = pe_like(size) if i % 2 else rnd.randbytes(size)
        else:
            is_exe = rnd.random() < 0.30
            size = int(math.exp(rnd.uniform(math.log(1024), math.log(4 * 1024 * 1024))))
            data = rnd.randbytes(min(size, 16384))
        ext = rnd.choice(EXE_EXTS if is_exe else OTHER_EXTS)
        path = os.path.join(d, "f%05d.%s" % (i, ext))
        with open(path, "wb") as f:
            f.write(data)
            if len(data) < size:
                f.truncate(size)
        if is_exe:
            h = hashlib.sha256(data)
            zeros = bytes(1 << 20)
            left = size - len(data)
            while left:
                n = min(left, len(zeros))
                h.update(zeros[:n])
                left -= n
            files.append((path, h.hexdigest(), size))
    return files


lines, hsb = [], []
for kind in kinds:
    tree = os.path.join(work, kind)
    files = make(kind, tree)
    stash = os.path.join(work, "stash-" + kind)
    os.makedirs(stash, exist_ok=True)
    for path, d, size in rnd.sample(files, min(planted, len(files))):
        rel = os.path.relpath(path, tree)
        os.makedirs(os.path.dirname(os.path.join(stash, rel)), exist_ok=True)
        os.link(path, os.path.join(stash, rel))
        lines.append("%s Bench.Planted.%s\n" % (d, os.path.basename(path)))
        hsb.append("%s:%d:Bench.Planted.%s\n" % (d, size, os.path.basename(path)))
    total = sum(s for _, _, s in files)
    with open(os.path.join(work, kind + ".bytes"), "w") as f:
        f.write("%d\n" % total)
    print("%s: %d files, %d with executable extensions, %d MiB in those" %
          (kind, nfiles, len(files), total >> 20))
for i in range(max(nsigs - len(lines), 0)):
    d = rnd.randbytes(32).hex()
    lines.append("%s Trojan.Bench.%d\n" % (d, i))
    hsb.append("%s:%d:Trojan.Bench.%d\n" % (d, rnd.randint(1024, 4 << 20), i))
rnd.shuffle(lines)
with open(os.path.join(work, "signatures.db"), "w") as f:
    f.write("# bench signatures\n")
    f.writelines(lines)
with open(os.path.join(work, "bench.hsb"), "w") as f:
    f.writelines(hsb)
