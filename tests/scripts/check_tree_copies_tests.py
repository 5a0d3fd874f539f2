"""The tree-copy check on the real tree, and on small trees holding copies of their own."""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-tree-copies", root)


def write(root, path, text):
    target = os.path.join(root, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


# A walk that copies each file as it goes: the explorer's copy before trees were published whole.
OWN_WALK = """#include <filesystem>
namespace fs = std::filesystem;
void copy_tree_into(const fs::path& source, const fs::path& target) {
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.is_directory()) {
      make_folder(target / entry.path().filename());
      copy_tree_into(entry.path(), target / entry.path().filename());
    } else {
      copy_one_file(entry.path(), target / entry.path().filename());
    }
  }
}
"""


class TreeCopyCheck(unittest.TestCase):
    def test_the_tree_copies_folders_only_through_the_facility(self):
        code, out = run_check(ROOT)
        self.assertEqual((code, out), (0, ""))

    def test_planted_copies(self):
        # (path, text, the line reported or None)
        cases = [
            ("src/features/x/a.cpp",
             "void f() {\n  fs::copy(a, b, fs::copy_options::recursive);\n}\n", 2),
            ("src/features/x/b.cpp", "void f() { std::filesystem::copy(a, b); }\n", 1),
            ("src/features/x/c.cpp", OWN_WALK, 9),
            # Listing and copying in one function, the copy through the atomic file copy.
            ("src/features/x/d.cpp",
             "void f(const P& s, const P& t) {\n  for (auto& e : fs::directory_iterator(s))\n"
             "    [&] { util::copy_file_atomically(e.path(), t / e.path().filename()); }();\n}\n", 3),
            # A listing and a copy in different functions; a folder made beside a listing without
            # recursion; another machine's mkdir in a recursive upload; a copy in a comment.
            ("src/features/x/e.cpp",
             "void list(const P& s) { for (auto& e : fs::directory_iterator(s)) use(e); }\n"
             "void copy(const P& s, const P& t) { util::copy_file_atomically(s, t); }\n"
             "void unpack(const P& s) {\n  fs::create_directories(s);\n"
             "  for (auto& e : fs::directory_iterator(s)) use(e);\n}\n"
             "void up(const P& s, R r) {\n  r.mkdir(s);\n  for (auto& e : fs::directory_iterator(s))"
             " up(e.path(), r);\n}\n"
             "// fs::copy(a, b, fs::copy_options::recursive) is refused\n"
             "const char* text = \"copy_options::recursive\";\n", None),
            # The facility itself.
            ("src/util/files_tree.cpp", OWN_WALK, None),
        ]
        for path, text, line in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as work:
                write(work, path, text)
                code, out = run_check(work)
                if line is None:
                    self.assertEqual((code, out), (0, ""))
                else:
                    self.assertEqual(code, 1, out)
                    self.assertTrue(out.startswith(f"{path}:{line}: "), out)
                    self.assertEqual(len(out.strip().splitlines()), 1, out)


if __name__ == "__main__":
    unittest.main()
