"""The file-length check on the real tree, and on small trees with files at and past the limit."""
import os
import tempfile
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-lengths", root)


def write(root, path, text):
    target = os.path.join(root, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


class LengthCheck(unittest.TestCase):
    def test_the_tree_keeps_every_source_file_under_the_limit(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_files(self):
        # (path, text, reported)
        cases = [
            ("src/features/x/long.cpp", "int a;\n" * 1001, True),
            ("tests/features/x/long_tests.cpp", "int a;\n" * 1000 + "int b;", True),  # no end line feed
            ("bench/x/long.hpp", "\n" * 1200, True),
            ("src/features/x/at_limit.cpp", "int a;\n" * 1000, False),
            ("src/features/x/notes.md", "line\n" * 2000, False),  # not a source file
            ("docs/long.cpp", "int a;\n" * 2000, False),  # outside the source folders
        ]
        for path, text, reported in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as work:
                write(work, path, text)
                code, out = run_check(work)
                if reported:
                    self.assertEqual(code, 1, out)
                    self.assertTrue(out.startswith(f"{path}:1001: "), out)
                    self.assertEqual(len(out.strip().splitlines()), 1, out)
                else:
                    self.assertEqual((code, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
