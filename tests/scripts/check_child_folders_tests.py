"""The child folder check on the real tree, and on copies of it with a child given its
temporary folder or settings past the run folder."""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support

NAME = "check-child-folders"
SAID = "gives a child "


class ChildFolderCheck(unittest.TestCase):
    def test_the_tree_gives_children_their_folders_through_the_run_folder(self):
        code, out = check_support.run_check(NAME, ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_bypass_fails_naming_its_file_and_line(self):
        # (file, text added at its end, the variable the report names)
        cases = [
            # The loop the exports once had: the names, then the body that sets each.
            ("src/features/agent_tools/diagram.cpp",
             "void planted(platform::ChildOptions& options, const std::string& t) {\n"
             "  for (const char* name : {\"TMPDIR\", \"TMP\", \"TEMP\"})\n"
             "    options.env.emplace_back(name, t);\n}", "TMPDIR"),
            ("src/features/office/libreoffice.cpp",
             "void planted(platform::ChildOptions& o) { o.env = {{\"HOME\", \"/x\"}}; }", "HOME"),
            # An initializer over several lines, the name on a later one.
            ("src/features/office/libreoffice.cpp",
             "void planted(platform::ChildOptions& o) {\n  o.env = {{\"LANG\", \"C\"},\n"
             "           {\"XDG_CACHE_HOME\", \"/x\"}};\n}", "XDG_CACHE_HOME"),
            ("src/features/crawler/browser.cpp",
             "void planted(platform::ChildOptions& o, std::string p) { "
             "o.env.push_back({\"XDG_RUNTIME_DIR\", p}); }", "XDG_RUNTIME_DIR"),
            ("src/features/zulk_git/suite/runner.cpp",
             "void planted(GitEnv& env) { env.emplace_back(\"XDG_CONFIG_HOME\", \"/x\"); }",
             "XDG_CONFIG_HOME"),
            ("src/features/rpa/nodes_script.cpp",
             "void planted(const char* p) { ::setenv(\"TMP\", p, 1); }", "TMP"),
            ("src/features/media/tools.cpp",
             "auto planted() { return platform::environment_with({{\"TEMP\", \"/x\"}}); }", "TEMP"),
            # An entry written out, for `env` or an envp.
            ("src/features/library/tts_speech.cpp",
             "std::vector<std::string> planted() { return {\"env\", \"TMPDIR=/x\", \"say\"}; }",
             "TMPDIR"),
        ]
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            for path, text, variable in cases:
                if not os.path.exists(os.path.join(work, path)):
                    self.fail(f"{path} is gone: pick another file for the case")
                with self.subTest(path=path, text=text):
                    first = text.split("\n")
                    shift = next(i for i, line in enumerate(first) if f'"{variable}' in line)
                    assert_planted_fails(self, NAME, work, path, text, SAID + variable, shift)

    def test_the_facility_reads_and_look_alikes_pass(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            assert_allowed_pass(self, NAME, work, [
                ("src/platform/process/child_folder.cpp",
                 "void planted(ChildOptions& o) { o.env.emplace_back(\"HOME\", \"/x\"); }"),
                # Reading the user's folders is no child's setting.
                ("src/features/rpa/paths.cpp",
                 "const char* planted() { return std::getenv(\"XDG_DATA_HOME\"); }"),
                ("src/features/rpa/paths.cpp",
                 "std::string planted2() {\n  for (const char* name : {\"HOME\", \"USERPROFILE\"})\n"
                 "    if (const char* v = std::getenv(name)) return v;\n  return {};\n}"),
                # A key of the keyboard of that name, and a comment.
                ("src/platform/desktop/global_shortcut.cpp", "// options.env.emplace_back(\"HOME\", h);"),
                ("src/features/crawler/browser.cpp",
                 "constexpr const char* kPlantedKeys[] = {\"HOME\", \"END\"};"),
            ])

    def test_a_waiting_file_that_sets_none_is_named(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            for path in waiting():
                target = os.path.join(work, path)
                if not os.path.exists(target):
                    continue
                with self.subTest(path=path):
                    with open(target, "w") as f:
                        f.write("// nothing here\n")
                    code, out = check_support.run_check(NAME, work)
                    self.assertEqual(code, 1, out)
                    self.assertIn(f"{path}:1: sets no child's", out)


def waiting():
    """The files the check lists as waiting."""
    namespace = {}
    with open(os.path.join(ROOT, "scripts", NAME)) as f:
        source = f.read()
    start = source.index("WAITING = ")
    exec(source[start:source.index("\n", start)], namespace)
    return sorted(namespace["WAITING"])


if __name__ == "__main__":
    unittest.main()
