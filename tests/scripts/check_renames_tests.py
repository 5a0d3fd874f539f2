"""The check that a rename after a look at its destination never replaces, on the real tree and
on small trees with such a rename planted (refused, or passed where the rename cannot replace,
looks at nothing first or is a reviewed one)."""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-renames", root)


class RenameCheck(unittest.TestCase):
    def test_the_tree_never_renames_over_a_name_it_looked_at(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_renames(self):
        said = "a plain rename after a look at a path's existence"
        cases = [
            ("features/x/ops.cpp",
             "Result f(const std::string& a, const std::string& b) {\n"
             "  if (exists(b)) return taken();\n"
             "  if (::rename(a.c_str(), b.c_str()) != 0) return failed();\n"
             "  return ok();\n}\n", 3),
            ("features/x/ops.cpp",
             "void f(const fs::path& a, const fs::path& b) {\n  std::error_code ec;\n"
             "  if (fs::exists(b, ec)) return;\n  fs::rename(a, b, ec);\n}\n", 4),
            ("features/x/ops.cpp",
             "void f() {\n  struct stat st {};\n  if (::stat(b, &st) == 0) return;\n"
             "  std::filesystem::rename(a, b);\n}\n", 4),
            ("features/x/ops.cpp",
             "void f() { if (access(b, F_OK) == 0) return; std::rename(a, b); }\n", 1),
            ("features/x/ops.cpp",
             "void f() {\n  if (fstatat(d, n, &st, 0) == 0) return;\n  renameat(d, m, d, n);\n}\n", 3),
            ("features/x/ops.cpp",
             "void f() {\n  if (fs::is_directory(b)) return;\n"
             "  ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);\n}\n", 3),
            ("features/x/ops.cpp",
             "struct S { void move(const fs::path& a, const fs::path& b) {\n"
             "  if (fs::symlink_status(b).type() != fs::file_type::not_found) return;\n"
             "  fs::rename(a, b);\n} };\n", 3),
            # Renames that cannot replace, that looked at nothing first, another machine's,
            # a look in another function, the reviewed ones, and what only looks like one.
            ("features/x/ops.cpp",
             "void f() { if (exists(b)) return; ::renameat2(AT_FDCWD, a, AT_FDCWD, b,\n"
             "    RENAME_NOREPLACE); }\n", None),
            ("features/x/ops.cpp",
             "void f() { if (exists(b)) return; util::rename_without_replacing(a, b); }\n", None),
            ("features/x/ops.cpp", "void commit() { ::rename(temporary, target); }\n", None),
            ("features/x/ops.cpp",
             "void f() { if (local.exists(b)) return; sftp.rename(a, b); client->rename(a, b); }\n",
             None),
            ("features/x/ops.cpp",
             "bool taken(const char* b) { struct stat st; return ::stat(b, &st) == 0; }\n"
             "void g() { ::rename(a, b); }\n", None),
            ("features/x/ops.cpp",
             "void f() {\n  ::rename(a, b);\n  if (exists(b)) log();\n}\n", None),
            ("util/files_tree.cpp",
             "void put_link_over(const fs::path& f, const fs::path& t) {\n"
             "  if (::lstat(t.c_str(), &st) != 0) throw 1;\n  ::rename(h.c_str(), t.c_str());\n}\n",
             None),
            ("features/x/ops.cpp",
             "void f() {\n  // if (exists(b)) ::rename(a, b);\n"
             "  const char* t = \"stat(b); rename(a, b)\";\n}\n", None),
        ]
        check_support.assert_small_trees(self, "check-renames", cases, said)


if __name__ == "__main__":
    unittest.main()
