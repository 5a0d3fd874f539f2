"""The file-name check on the real tree, and on small trees with a name put together planted."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-file-names", root)


class FileNameCheck(unittest.TestCase):
    def test_the_tree_makes_every_name_of_data_through_the_one_function(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_names(self):
        # (file under src/, source, line reported or None when it passes)
        cases = [
            ("features/x/a.cpp", "void f() {\n  auto p = folder / (subject + \".md\");\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  auto p = folder / (name + \"_\" + stamp + \".md\");\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  target += \"/\" + sanitize_file_name(*r.tab_name);\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  std::string p = dir + \"/\" + sheet_name;\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  fs::path p = dir / sanitize_base_name(title);\n}\n", 2),
            # Through the one function, or no name at all.
            ("features/x/a.cpp", "void f() {\n  auto p = folder / util::file_name_from_data(subject, \".md\");\n}\n", None),
            ("features/x/a.cpp", "void f() {\n  auto p = folder / \"fixed.md\";\n  auto q = a / b;\n}\n", None),
            ("features/x/a.cpp", "// auto p = folder / (subject + \".md\");\n", None),
            ("util/file_names.cpp", "void f() {\n  auto p = folder / (subject + \".md\");\n}\n", None),
            # A reviewed name in its own file passes; the same line elsewhere does not.
            ("features/rpa/workflow.cpp", "void f() {\n  return d / (std::string(id) + \".json\");\n}\n", None),
            ("features/rpa/other.cpp", "void f() {\n  return d / (std::string(id) + \".json\");\n}\n", 2),
        ]
        check_support.assert_small_trees(self, "check-file-names", cases, "a file name put together in place")


if __name__ == "__main__":
    unittest.main()
