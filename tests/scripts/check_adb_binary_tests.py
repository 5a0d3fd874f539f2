"""The check that adb's binary output goes through the runner's binary run, on the real tree and
on small trees with an exec-out run of another kind planted."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_small_trees
import check_support


class AdbBinaryCheck(unittest.TestCase):
    def test_the_tree_reads_binary_output_through_the_binary_run(self):
        code, out = check_support.run_check("check-adb-binary", ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_runs(self):
        said = "runs adb exec-out outside the binary run"
        assert_small_trees(self, "check-adb-binary", [
            # Through the text runner: capped at its text limit.
            ("features/x/capture.cpp",
             'auto r = adb::adb_runner(app, h, p, {"-s", d, "exec-out", "screencap", "-p"});\n', 1),
            ("features/x/capture.cpp",
             'void f() {\n  auto t = adb::run_adb_on_server(adb, server,\n'
             '      {"-s", serial, "exec-out", "cat", path});\n}\n', 3),
            # A child run of the caller's own.
            ("features/x/mobile.cpp",
             'void f(platform::ChildOptions& o) {\n  o.argv = {adb.string()};\n'
             '  for (const char* a : {"exec-out", "screencap", "-p"}) o.argv.push_back(a);\n}\n', 3),
            # The binary run, a comment, another word.
            ("features/x/capture.cpp",
             'auto r = adb::adb_binary_runner(app, h, p,\n    {"-s", d, "exec-out", "screencap", "-p"});\n',
             None),
            ("features/x/mobile.cpp",
             'auto r = adb_binary_runner_with(adb, s, {"exec-out", "cat", f}, kLimit);\n', None),
            ("features/x/notes.cpp", '// adb_runner(app, h, p, {"exec-out"}) reads text only\n', None),
            ("features/x/shell.cpp", 'auto r = adb::adb_shell(app, h, p, d, "exec-output");\n', None),
            ("features/adb/adb.cpp", 'auto r = run_reading(adb, s, {"exec-out"}, l, {});\n', None),
        ], said)


if __name__ == "__main__":
    unittest.main()
