"""The git-runner check on the real tree, and on copies of it with a git started past the
runner planted."""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support


def run_check(root):
    return check_support.run_check("check-git-runner", root)


STARTS = "starts git other than through the git runner"
RUNNER_ONLY = "belongs to the git runner alone"
PATTERNS = "gives git patterns (pathspec_patterns_env) where PATTERN_RUNS does not list it"


class GitRunnerCheck(unittest.TestCase):
    def test_the_tree_starts_git_only_through_the_runner(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_bypass_fails_naming_its_file_and_line(self):
        # (file, text added at its end, what the report says)
        cases = [
            # The cleanup's probe back on a child of its own.
            ("src/features/cleanup/git_probe.cpp",
             'void planted(platform::ChildOptions& o) { o.argv = {"git", "status"}; }', STARTS),
            # A program path of git's, in another area.
            ("src/features/project/commands.cpp",
             'const char* planted = "/usr/bin/git";', STARTS),
            # A shell command line that runs git.
            ("src/features/zulk_fs/media.cpp",
             'std::string planted(const std::string& d) { return "git -C " + d + " add -A"; }',
             STARTS),
            # The runner's program picked up to start git past it.
            ("src/features/zulk_git/suite/diff.cpp",
             'std::string planted() { return git_program(); }', RUNNER_ONLY),
            ("src/features/cleanup/git_probe.cpp",
             'const char* planted = std::getenv("QUENTARO_GIT_PATH");', RUNNER_ONLY),
            # Literal names turned off, or git's global pathspec options, past the runner.
            ("src/features/zulk_git/suite/diff.cpp",
             'GitEnv planted{{"GIT_LITERAL_PATHSPECS", "0"}};', RUNNER_ONLY),
            ("src/features/zulk_git/ops/stage.cpp",
             'GitArgs planted{"--glob-pathspecs", "add"};', RUNNER_ONLY),
            # Patterns asked for in a file that is not listed, and past a listed file's number.
            ("src/features/zulk_git/suite/diff.cpp",
             'void planted(const std::filesystem::path& r) { run_git_command(r, {"add", "--", "*"},'
             ' std::nullopt, pathspec_patterns_env()); }', PATTERNS),
            ("src/features/zulk_git/suite/lfs.cpp",
             'const GitEnv& planted() { return pathspec_patterns_env(); }', PATTERNS),
        ]
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            for path, text, said in cases:
                with self.subTest(path=path, text=text):
                    assert_planted_fails(self, "check-git-runner", work, path, text, said)

    def test_a_reviewed_entry_that_matches_nothing_is_reported(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            path = os.path.join(work, "src/features/zulk_git/ops/commit.cpp")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("suite::pathspec_patterns_env()", "{}"))
            code, out = run_check(work)
            self.assertEqual(code, 1, out)
            self.assertIn("src/features/zulk_git/ops/commit.cpp:1: listed in PATTERN_RUNS", out)

    def test_comments_and_texts_that_start_nothing_pass(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            assert_allowed_pass(self, "check-git-runner", work, [
                ("src/features/cleanup/git_probe.cpp", '// never "git" started here: the runner'),
                ("src/features/cleanup/git_probe.cpp",
                 '/* a block comment about "git status" and\n   GIT_LITERAL_PATHSPECS */'),
                ("src/features/cleanup/git_probe.cpp", 'const char* planted = "gitignore";'),
                ("src/features/cleanup/git_probe.cpp", 'const char* planted2 = ".git";'),
                ("src/features/cleanup/git_probe.cpp",
                 'const char* planted3 = "a \\"git\\" quoted inside";'),
            ])


if __name__ == "__main__":
    unittest.main()
