"""The argument-read check on the real tree, and on small trees with a statement planted."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-arg-reads", root)


class ArgReadCheck(unittest.TestCase):
    def test_the_tree_reads_one_argument_per_statement(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_statements(self):
        # (source body, line reported or None when it passes)
        cases = [
            ('void f(Call& call) {\n  g(call.args.get<std::string>("a"),\n    call.args.get<bool>("b"));\n}\n', 2),
            ('Json f(Call& call) {\n  return h(call.app,\n           call.args.get<int>("a"), call.args.get<int>("b"));\n}\n', 3),
            ('void f(Call& call) {\n  Query q{call.args.get<std::string>("a"),\n          call.args.get<std::string>("b")};\n}\n', 2),
            ('void f(const Args& args) { g(args.get<int>("a"), args.get<int>("b")); }\n', 1),
            ('void f(Call& call) {\n  auto a = call.args.get<std::string>("a");\n  auto b = call.args.get<bool>("b");\n  g(a, b);\n}\n', None),
            ('void f(Call& call) {\n  auto [a, b] = call.args.read<std::string, bool>("a", "b");\n  g(a, b);\n}\n', None),
            ('// g(call.args.get<int>("a"), call.args.get<int>("b"));\nvoid f() { g("args.get<x>(1); args.get<y>(2)"); }\n', None),
        ]
        check_support.assert_small_trees(
            self, "check-arg-reads", [("features/x/commands.cpp", body, line) for body, line in cases],
            "reads several arguments")

if __name__ == "__main__":
    unittest.main()
