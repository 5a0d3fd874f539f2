"""The file-open check on the real tree, and on small trees with an open planted."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-file-opens", root)


class FileOpenCheck(unittest.TestCase):
    def test_the_tree_opens_users_files_through_the_file_layer(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_opens(self):
        # (file under src/, source, line reported or None when it passes)
        cases = [
            ("features/x/a.cpp", "void f() {\n  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  int fd = ::openat(dir, name,\n                    O_WRONLY | O_CREAT, 0600);\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  std::ifstream in(path, std::ios::binary);\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  std::ofstream(path) << text;\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  FILE* f = std::fopen(path.c_str(), \"rb\");\n}\n", 2),
            ("program/a.cpp", "void f() {\n  FILE* f = fopen(path, \"w\");\n}\n", 2),
            # The file layer, a folder, an unnamed file, a method of that name, a comment.
            ("util/files_open.cpp", "void f() {\n  int fd = ::open(path.c_str(), O_RDONLY);\n}\n", None),
            ("features/x/a.cpp", "void f() {\n  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);\n}\n", None),
            ("features/x/a.cpp", "void f() {\n  int fd = ::openat(dir, \".\",\n      O_TMPFILE | O_WRONLY, 0600);\n}\n", None),
            ("features/x/a.cpp", "void f() {\n  auto s = CdpSocket::open(url);\n  window.open(o);\n}\n", None),
            ("features/x/a.cpp", "// std::ifstream in(path);\n", None),
            ("features/x/a.cpp", "void f() {\n  util::UniqueFd fd = util::open_regular_file(p, O_RDONLY);\n}\n", None),
            # A reviewed open in its own file passes; the same line elsewhere does not.
            ("features/system_utils/system.cpp", "void f() {\n  std::ifstream in(\"/proc/meminfo\");\n}\n", None),
            ("features/system_utils/other.cpp", "void f() {\n  std::ifstream in(\"/proc/meminfo\");\n}\n", 2),
        ]
        check_support.assert_small_trees(self, "check-file-opens", cases, "a file opened by itself")


if __name__ == "__main__":
    unittest.main()
