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


# The extraction's sweep before its staging folders went by their record only.
SWEEP_BY_NAME = """void sweep(const fs::path& destination, DIR* dir) {
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    if (is_staging_name(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    std::error_code ignored;
    std::filesystem::remove_all(destination / name, ignored);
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
            # A move of its own: the workflow's move before it removed only what it copied.
            ("src/features/x/f.cpp",
             "void move(const P& s, const P& t) {\n  rpa_copy_path_recursive(s, t);\n"
             "  rpa_delete_path(s);\n}\n", 3),
            # A sweep by name: the staging folders found by their name form, removed whole.
            ("src/features/x/g.cpp", SWEEP_BY_NAME, 9),
            # A recursive removal of its own.
            ("src/features/x/h.cpp",
             "void wipe(const P& f) {\n  for (auto& e : fs::directory_iterator(f)) {\n"
             "    if (e.is_directory()) wipe(e.path());\n    else ::unlink(e.path().c_str());\n"
             "  }\n  ::rmdir(f.c_str());\n}\n", 4),
            # A folder of the program's own removed beside a listing of something else; the
            # user's deletion and the records' sweep, which are the facility.
            ("src/features/x/i.cpp",
             "void clear(const P& data) {\n  fs::remove_all(data / \"scripts\");\n"
             "  for (fs::directory_iterator it(tmp), end; it != end; ++it) fs::remove(it->path());\n}\n",
             None),
            ("src/features/cleanup/removal.cpp",
             "void remove_tree_at(int fd) {\n  for (auto& e : fs::directory_iterator(p)) "
             "{ remove_tree_at(e); ::unlinkat(fd, n, 0); }\n}\n", None),
            ("src/util/files_temporary_records.cpp", SWEEP_BY_NAME, None),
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
