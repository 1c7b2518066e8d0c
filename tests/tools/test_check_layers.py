"""tools/check-layers.py on small made-up source trees: the circle check
(files of one area that include each other round) and what it leaves alone."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                    "check-layers.py")


def run(tree):
    """Writes {relative path: include targets} under a fresh src/ and runs
    the checker on it: (exit code, output lines)."""
    with tempfile.TemporaryDirectory() as root:
        for rel, targets in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                if rel.endswith(".cpp"):
                    f.write('#include "%s"\n' % (os.path.splitext(rel)[0] + ".h"))
                else:
                    f.write("#pragma once\n")
                for t in targets:
                    f.write('#include "%s"\n' % t)
        p = subprocess.run([sys.executable, TOOL, root], capture_output=True, text=True)
        return p.returncode, p.stdout.splitlines()


def unit(name, cpp_includes=(), h_includes=()):
    """A header and its .cpp with the given include lines."""
    return {name + ".h": list(h_includes), name + ".cpp": list(cpp_includes)}


class Circles(unittest.TestCase):
    def test_trees(self):
        cases = [
            # (what, tree, the circle's lines that must be reported, or None)
            ("two units through their .cpp files",
             {**unit("engine/a_win32", ["engine/b_win32.h"]),
              **unit("engine/b_win32", ["engine/a_win32.h"])},
             "engine/a_win32.cpp:2 -> engine/b_win32.h; engine/b_win32.cpp:2 -> engine/a_win32.h"),
            ("three units, one through a header alone",
             {**unit("detect/x", ["detect/inner.h"]),
              "detect/inner.h": ["detect/y.h"],
              **unit("detect/y", ["detect/x.h"])},
             "detect/inner.h:2 -> detect/y.h; detect/y.cpp:2 -> detect/x.h; "
             "detect/x.cpp:2 -> detect/inner.h"),
            ("a chain that does not come back",
             {**unit("ui/a_win32", ["ui/b_win32.h"]), **unit("ui/b_win32", ["ui/c_win32.h"]),
              **unit("ui/c_win32")},
             None),
            ("a file and its own header are one unit",
             {**unit("guard/g_win32", h_includes=["guard/leaf_win32.h"]),
              **unit("guard/leaf_win32")},
             None),
            ("includes across areas are the layers' business, not a circle",
             {**unit("common/c", []), **unit("detect/d", ["common/c.h"])},
             None),
        ]
        for what, tree, circle in cases:
            with self.subTest(what):
                code, lines = run(tree)
                found = [l for l in lines if "in a circle" in l]
                if circle is None:
                    self.assertEqual(code, 0, lines)
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(code, 1, lines)
                    self.assertEqual(len(found), 1, lines)
                    self.assertIn(circle, found[0])


if __name__ == "__main__":
    unittest.main()
