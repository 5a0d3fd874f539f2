"""The path-argument check on the real tree, and on small trees with a read planted."""
import os
import tempfile
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-path-args", root)


class PathArgumentCheck(unittest.TestCase):
    def test_the_tree_declares_every_path_argument(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_reads(self):
        # (file under src/, source, line reported or None when it passes)
        bind = "features/x/commands.cpp"
        cases = [
            # A key whose name says path, and keys that are paths by their place in a pair.
            (bind, 'void f(T& t) {\n  t.bind("a", ipc::reads<std::string>("filePath"), g);\n}\n', 2),
            (bind, 'using Text = std::string;\nvoid f(T& t) {\n  t.bind("ssh_local_rename", ipc::reads<Text, Text>("from", "to"), g);\n}\n', 3),
            (bind, 'void f(T& t) {\n  using ipc::reads;\n  t.bind("a", reads<std::optional<std::string>>("target"), g);\n}\n', 3),
            (bind, 'void f(T& t) {\n  t.bind("a",\n         ipc::reads<std::int64_t, std::vector<std::string>>("id",\n                                                      "paths"), g);\n}\n', 3),
            (bind, 'void f(T& t) {\n  t.bind("a", ipc::reads<std::string>("newName"), g);\n}\n', 2),
            # Code reading its own arguments; a key not written out.
            ("features/plugins/fs.cpp", 'Json f(Call& call) {\n  auto p = call.args.get<std::string>("path");\n}\n', 2),
            ("features/plugins/fs.cpp", 'Json f(Call& call, std::string key) {\n  auto p = call.args.get<std::string>(key);\n}\n', 2),
            # A workflow node reading a path setting as text.
            ("features/rpa/nodes_x.cpp", 'void f() {\n  auto s = rpa_text_param(context, node, "target");\n}\n', 2),
            # A text setting handed to the home expansion, by its read or through a name (a
            # trim after the placeholders would make "d.txt " another file); a path setting
            # passes, and so does a name whose nearest declaration holds a path.
            ("features/rpa/nodes_x.cpp", 'void f() {\n  auto p = rpa_expand_home_path(rpa_required_text_param(context, node, key, "L"));\n}\n', 2),
            ("features/rpa_triggers/x.cpp", 'void f() {\n  std::string p = rpa::rpa_text_param(context, node, "image");\n  x = rpa::rpa_expand_home_path(p);\n}\n', 3),
            ("features/rpa/nodes_x.cpp", 'void f() {\n  std::string p = rpa_text_param(context, node, "input");\n}\nvoid g() {\n  std::string p = rpa_path_param(context, node, key);\n  x = rpa_expand_home_path(p);\n}\n', None),
            # Declared as paths, or not paths at all.
            (bind, 'using Text = std::string;\nvoid f(T& t) {\n  t.bind("a", ipc::reads<ipc::Path, ipc::Path, Text>("from", "to", "name"), g);\n}\n', None),
            (bind, 'void f(T& t) {\n  t.bind("a", ipc::reads<std::optional<ipc::Path>, std::vector<ipc::Path>, std::string>("cwd", "paths", "content"), g);\n}\n', None),
            ("features/plugins/fs.cpp", 'Json f(Call& call) {\n  std::string p = call.args.get<ipc::Path>("path");\n  auto n = call.args.get<std::int64_t>(key);\n}\n', None),
            ("features/rpa/nodes_x.cpp", 'void f() {\n  auto s = rpa_path_param(context, node, "target");\n  auto t = rpa_text_param(context, node, "input");\n}\n', None),
            # A reviewed key in its own file passes; the same key elsewhere does not.
            ("features/zulk_git/suite/ref_commands.cpp", 'void f(T& t) {\n  t.bind("a", ipc::reads<std::string>("newName"), g);\n}\n', None),
            ("features/zulk_git/suite/other.cpp", 'void f(T& t) {\n  t.bind("a", ipc::reads<std::string>("newName"), g);\n}\n', 2),
            (bind, '// t.bind("a", ipc::reads<std::string>("filePath"), g);\n', None),
        ]
        for path, body, line in cases:
            with self.subTest(body=body), tempfile.TemporaryDirectory() as work:
                target = os.path.join(work, "src", path)
                os.makedirs(os.path.dirname(target))
                with open(target, "w") as f:
                    f.write(body)
                code, out = run_check(work)
                if line is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(f"src/{path}:{line}: ", out)
                    self.assertEqual(len(out.strip().splitlines()), 1 if "ssh" not in body else 2, out)


if __name__ == "__main__":
    unittest.main()
