"""The clean-program corpus of bench/run_fp.sh, fetched once into a cache folder.

usage: fp_corpus.py npm CACHE EXTS NAME@VERSION...
       fp_corpus.py wine CACHE PREFIX
       fp_corpus.py list CACHE

npm:  each package's tarball (`npm pack`, no install scripts run) unpacked into
      CACHE/npm/<name>@<version>/, keeping only regular files whose extension is one of
      EXTS (comma-separated, any case) and their folders as the package lays them out.
wine: system32 and syswow64 of the Wine prefix PREFIX copied to CACHE/wine/<folder>/
      (outside the Windows folder, where nothing marks them as the system's own).
list: the corpus by source and package, with file counts, as printed by the benchmark.

A source that is complete has a `.complete` file and is reused. The tarballs are
untrusted data: every member is checked before anything is written (regular files
only, no absolute names, no "..", bounded sizes), and nothing from them is run.
"""
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

MAX_MEMBER = 512 << 20  # one file
MAX_PACKAGE = 1 << 30  # one package, unpacked
MAX_MEMBERS = 100000


def fail(text):
    print("fp_corpus.py: " + text, file=sys.stderr)
    sys.exit(1)


def package_dir(cache, package):
    """CACHE/npm/<name>@<version>, the scope's slash made a '+'."""
    name = package.replace("/", "+")
    if name.startswith(".") or os.sep in name or "\0" in name:
        fail("bad package name: %r" % package)
    return os.path.join(cache, "npm", name)


def safe_member_path(name):
    """The member's path inside `package/`, or None when it is to be skipped."""
    parts = [p for p in name.replace("\\", "/").split("/") if p not in ("", ".")]
    if name.startswith("/") or not parts or ".." in parts:
        return None
    if parts[0] == "package":  # npm's tarballs hold one top folder, usually "package"
        parts = parts[1:]
    elif len(parts) > 1:
        parts = parts[1:]
    if not parts or any(p.startswith("\0") for p in parts):
        return None
    return os.path.join(*parts)


def unpack(tgz, dest, exts):
    total = 0
    with tarfile.open(tgz, "r:gz") as tar:
        for count, m in enumerate(tar):
            if count >= MAX_MEMBERS:
                fail("%s: too many members" % tgz)
            if not m.isreg():
                continue  # links, devices, folders: folders are made for the files kept
            rel = safe_member_path(m.name)
            if rel is None or os.path.splitext(rel)[1].lower().lstrip(".") not in exts:
                continue
            if m.size > MAX_MEMBER or total + m.size > MAX_PACKAGE:
                fail("%s: %s is too large" % (tgz, m.name))
            total += m.size
            target = os.path.join(dest, rel)
            if os.path.commonpath([os.path.realpath(os.path.dirname(target)) + os.sep,
                                   os.path.realpath(dest)]) != os.path.realpath(dest):
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            src = tar.extractfile(m)
            with open(target, "wb") as out:
                left = m.size
                while left > 0:
                    chunk = src.read(min(left, 1 << 20))
                    if not chunk:
                        fail("%s: %s is cut short" % (tgz, m.name))
                    out.write(chunk)
                    left -= len(chunk)
            os.chmod(target, 0o644)  # data, not programs to run here


def fetch_npm(cache, exts, packages):
    for package in packages:
        dest = package_dir(cache, package)
        if os.path.exists(os.path.join(dest, ".complete")):
            continue
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        with tempfile.TemporaryDirectory(dir=cache) as tmp:
            print("== npm pack %s" % package, flush=True)
            r = subprocess.run(["npm", "pack", "--ignore-scripts", "--silent",
                                "--pack-destination", tmp, package],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
            names = [n for n in os.listdir(tmp) if n.endswith(".tgz")]
            if r.returncode != 0 or len(names) != 1:
                fail("npm pack %s failed: %s" % (package, r.stderr.strip()[-500:]))
            unpack(os.path.join(tmp, names[0]), dest, exts)
        open(os.path.join(dest, ".complete"), "w").close()


def copy_wine(cache, prefix):
    dest_root = os.path.join(cache, "wine")
    if os.path.exists(os.path.join(dest_root, ".complete")):
        return
    shutil.rmtree(dest_root, ignore_errors=True)
    os.makedirs(dest_root)
    windir = os.path.join(prefix, "drive_c", "windows")
    for folder in ("system32", "syswow64"):
        src = os.path.join(windir, folder)
        if not os.path.isdir(src):
            continue  # a 32-bit prefix has no syswow64
        print("== copying Wine's %s" % folder, flush=True)
        # Links followed (the files themselves), dangling ones left out.
        shutil.copytree(src, os.path.join(dest_root, folder), symlinks=False,
                        ignore_dangling_symlinks=True, copy_function=shutil.copyfile)
    open(os.path.join(dest_root, ".complete"), "w").close()


def count_files(top):
    n = 0
    for _, _, files in os.walk(top):
        n += sum(1 for f in files if f != ".complete")
    return n


def list_corpus(cache):
    rows = []
    npm = os.path.join(cache, "npm")
    for name in sorted(os.listdir(npm)) if os.path.isdir(npm) else []:
        rows.append(("npm", name.replace("+", "/"), count_files(os.path.join(npm, name))))
    wine = os.path.join(cache, "wine")
    for name in sorted(os.listdir(wine)) if os.path.isdir(wine) else []:
        if os.path.isdir(os.path.join(wine, name)):
            rows.append(("wine", name, count_files(os.path.join(wine, name))))
    print("%-6s %-36s %7s" % ("source", "package or folder", "files"))
    for source in ("npm", "wine"):
        part = [r for r in rows if r[0] == source]
        for r in part:
            print("%-6s %-36s %7d" % r)
        print("%-6s %-36s %7d" % (source, "(all)", sum(r[2] for r in part)))


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    cmd, cache = sys.argv[1], sys.argv[2]
    os.makedirs(cache, exist_ok=True)
    if cmd == "npm" and len(sys.argv) >= 4:
        exts = {e.strip().lower().lstrip(".") for e in sys.argv[3].split(",") if e.strip()}
        fetch_npm(cache, exts, sys.argv[4:])
    elif cmd == "wine" and len(sys.argv) == 4:
        copy_wine(cache, sys.argv[3])
    elif cmd == "list":
        list_corpus(cache)
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
