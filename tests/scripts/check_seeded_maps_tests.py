"""The seeded-table check on the real tree, and on small trees with a table planted."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-seeded-maps", root)


class SeededMapCheck(unittest.TestCase):
    def test_the_tree_seeds_every_table_of_outside_keys(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_tables(self):
        # (file under src/, source, line reported or None when it passes)
        cases = [
            ("features/x/a.cpp", "void f() {\n  std::unordered_map<std::string, int> column;\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  std::unordered_set<std::string> seen;\n}\n", 2),
            ("features/x/a.cpp", "void f() {\n  std::unordered_map<std::string_view,\n                     std::vector<int>> ids;\n}\n", 2),
            ("features/x/a.hpp", "struct S {\n  std::unordered_multimap<std::string, int, std::hash<std::string>> m;\n};\n", 2),
            ("features/x/a.cpp", "void f() {\n  std::unordered_map<const std::string, int> m;\n}\n", 2),
            # Seeded, keyed by something else, or with a hash of its own.
            ("features/x/a.cpp", "void f() {\n  json::SeededStringMap<int> column;\n  json::SeededStringSet seen;\n}\n", None),
            ("features/x/a.cpp", "void f() {\n  std::unordered_map<std::int64_t, std::string> by_id;\n  std::unordered_map<std::string, int, MyHash> own;\n}\n", None),
            ("features/x/a.cpp", "// std::unordered_map<std::string, int> column;\n", None),
            # A reviewed table in its own file passes; the same name elsewhere does not.
            ("net/http/registry.hpp", "struct R {\n  std::unordered_map<std::string, int> entries_;\n};\n", None),
            ("net/http/other.hpp", "struct R {\n  std::unordered_map<std::string, int> entries_;\n};\n", 2),
        ]
        check_support.assert_small_trees(self, "check-seeded-maps", cases, "a table of strings with the standard hash")


if __name__ == "__main__":
    unittest.main()
