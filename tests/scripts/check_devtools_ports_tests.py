"""The DevTools-port check on the real tree, and on copies of it with a browser started on a
port past the reviewed list."""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support


def run_check(root):
    return check_support.run_check("check-devtools-ports", root)


SAID = "starts a browser with a DevTools port"


class DevtoolsPortCheck(unittest.TestCase):
    def test_the_tree_starts_no_browser_on_a_port_the_user_did_not_set(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_port_fails_naming_its_file_and_line(self):
        # (file, text added at its end)
        cases = [
            # The export's browser back on a port the system picks.
            ("src/features/office/html_export_render.cpp",
             'const char* planted[] = {"--remote-debugging-address=127.0.0.1", "--headless=new"};'),
            ("src/features/office/html_export_render.cpp",
             'std::string planted() { return "--remote-debugging-port=" + std::to_string(0); }'),
            # A puppeteer launch of the diagram renderer with a port of its own.
            ("src/features/agent_tools/diagram.cpp",
             'const char* planted = R"({"debuggingPort": 9222, "args": []})";'),
            # A workflow browser's argv, in a file the list does not name.
            ("src/features/rpa/web_scripts.cpp",
             'std::vector<std::string> planted{"chromium", "--remote-debugging-port=9222"};'),
            # A use past the reviewed number of a listed file.
            ("src/features/browser_cdp/endpoint.cpp",
             'std::string planted(int p) { return "--remote-debugging-port=" + std::to_string(p); }'),
        ]
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            for path, text in cases:
                with self.subTest(path=path, text=text):
                    assert_planted_fails(self, "check-devtools-ports", work, path, text, SAID)

    def test_comments_and_the_pipe_pass(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            assert_allowed_pass(self, "check-devtools-ports", work, [
                ("src/features/office/html_export_render.cpp",
                 "// never --remote-debugging-port here: the pipe"),
                ("src/features/office/html_export_render.cpp",
                 " * a block comment's line about --remote-debugging-address"),
                ("src/features/office/html_export_render.cpp",
                 'const char* planted = "--remote-debugging-pipe";'),
            ])

    def test_a_reviewed_entry_that_matches_nothing_is_reported(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            path = os.path.join(work, "src/features/agent_tools/registry/gui_tools.cpp")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("--remote-debugging-port=9222", "a debugging port"))
            code, out = run_check(work)
            self.assertEqual(code, 1, out)
            self.assertIn("src/features/agent_tools/registry/gui_tools.cpp:1: listed in REVIEWED",
                          out)


if __name__ == "__main__":
    unittest.main()
