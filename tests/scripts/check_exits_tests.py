"""The check of the one way to end the back end on the real tree, and on small trees with an
end planted in a file (refused, or passed where the reviewed list lets it stand)."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-exits", root)


class ExitCheck(unittest.TestCase):
    def test_the_tree_ends_the_back_end_one_way(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_ends(self):
        # (path, source, line reported and the start of its reason, or None when it passes)
        refused_raise = "raise() of a signal"
        self_signal = "a signal to the process's own id"
        exit_call = "an exit call"
        cases = [
            ("src/features/x/commands.cpp", "void f() {\n  ::raise(SIGTERM);\n}\n", (2, refused_raise)),
            ("src/features/x/commands.cpp", "void f() { raise( SIGINT ); }\n", (1, refused_raise)),
            ("src/program/cli.cpp", "void f() { std::raise(SIGTERM); }\n", (1, refused_raise)),
            ("src/features/x/commands.cpp", "void f() {\n\n  ::kill(::getpid(), SIGTERM);\n}\n", (3, self_signal)),
            ("src/program/native_windows.cpp", "void f() { kill(getpid(), SIGHUP); }\n", (1, self_signal)),
            ("src/features/x/commands.cpp", "void f() { sigqueue(getpid(), SIGTERM, v); }\n", (1, self_signal)),
            ("src/features/x/commands.cpp", "void f() { std::exit(0); }\n", (1, exit_call)),
            ("src/features/x/commands.cpp", "void f() { ::_exit(0); }\n", (1, exit_call)),
            ("src/app/app.cpp", "void f() { std::_Exit(1); }\n", (1, exit_call)),
            ("src/features/x/commands.cpp", "void f() { quick_exit(2); }\n", (1, exit_call)),
            ("src/platform/process/other.cpp", "void f() { _exit(127); }\n", (1, exit_call)),
            # The reviewed places, and what only looks like an end.
            ("src/program/cli.cpp", "void f() { ::kill(::getpid(), SIGTERM); ::_exit(0); }\n", None),
            ("src/platform/process/child_process.cpp", "void f() { ::_exit(127); }\n", None),
            ("src/features/x/commands.cpp", "void f() { app::request_exit(app, 0); }\n", None),
            ("src/features/x/commands.cpp", "void f() { child.kill(pid, SIGTERM); loop.exit(); on_exit(); }\n", None),
            ("src/features/x/commands.cpp", "void f() { ::kill(child_pid, SIGTERM); failure.raise(1); }\n", None),
            ("src/features/x/commands.cpp", "void f() { loop::exit(1); Session::raise(SIGTERM); }\n", None),
            ("src/features/x/commands.cpp", "// ::raise(SIGTERM); exit(0);\nconst char* t = \"kill(getpid(), 9)\";\n", None),
            ("src/features/x/commands.cpp", "/* std::exit(1);\n   raise(SIGTERM) */ int a;\n", None),
        ]
        check_support.assert_planted_files(self, "check-exits", cases)


if __name__ == "__main__":
    unittest.main()
