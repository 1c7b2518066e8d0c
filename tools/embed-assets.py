#!/usr/bin/env python3
"""Turns the console's bundle (a folder: index.html and assets/*) into a C++
file for the fleet server: each file's URL path, content type, bytes and a
gzip copy made now.

    embed-assets.py DIST OUT.cpp
"""
import gzip
import os
import re
import sys

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
    ".map": "application/json",
}
# Only plain names reach the table: the server matches a request's path
# against them exactly.
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$")


def files(dist):
    out = []
    index = os.path.join(dist, "index.html")
    if not os.path.isfile(index):
        sys.exit("embed-assets: %s has no index.html" % dist)
    out.append(("/index.html", index))
    assets = os.path.join(dist, "assets")
    for name in sorted(os.listdir(assets)):
        if not NAME.match(name):
            sys.exit("embed-assets: refusing the asset name %r" % name)
        out.append(("/assets/" + name, os.path.join(assets, name)))
    return out


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append("    " + ",".join(str(b) for b in data[i:i + 24]) + ",")
    return "\n".join(lines) if lines else "    0,"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: embed-assets.py DIST OUT.cpp")
    dist, out_path = sys.argv[1], sys.argv[2]
    out = ["// Made by tools/embed-assets.py from the console's bundle; not edited by hand.",
             '#include "console_assets.h"', ""]
    rows = []
    for n, (url, path) in enumerate(files(dist)):
        ext = os.path.splitext(path)[1]
        if ext not in TYPES:
            sys.exit("embed-assets: no content type for %s" % path)
        with open(path, "rb") as f:
            data = f.read()
        packed = gzip.compress(data, compresslevel=9, mtime=0)
        out.append("static const unsigned char kPlain%d[] = {\n%s\n};" % (n, c_bytes(data)))
        out.append("static const unsigned char kGzip%d[] = {\n%s\n};" % (n, c_bytes(packed)))
        rows.append('    {"%s", "%s", kPlain%d, %d, kGzip%d, %d},'
                    % (url, TYPES[ext], n, len(data), n, len(packed)))
    out.append("")
    out.append("const ConsoleAsset kConsoleAssets[] = {\n%s\n};" % "\n".join(rows))
    out.append("const size_t kConsoleAssetCount = %d;" % len(rows))
    text = "\n".join(out) + "\n"
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
