"""The namespace check on the real tree, and on copies of it with a rule broken on purpose."""
import os
import shutil
import tempfile
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support


def run_check(root):
    return check_support.run_check("check-namespaces", root)


def copy_of_src(work):
    shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))


class NamespaceCheck(unittest.TestCase):
    def test_the_tree_follows_its_folders(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_namespace_fails_naming_its_file_and_line(self):
        # (file, text added at its end, what the report must say after "FILE:LINE: "); each
        # planted alone in a fresh copy; the line is that of the text's first line.
        cases = [
            # A feature file in another area's namespace, spelled at once or nested.
            ("src/features/store/commands.cpp", "namespace halcyra::rpa {\nvoid planted();\n}",
             "opens halcyra::rpa, but src/features/store/ opens halcyra::store or a namespace nested in it"),
            ("src/features/store/commands.cpp", "namespace halcyra {\nnamespace rpa {\nvoid planted();\n}\n}",
             "opens halcyra::rpa, but src/features/store/"),
            # The namespace the feature areas shared before they had their own.
            ("src/features/store/commands.hpp", "namespace halcyra::commands::store {\nvoid planted();\n}",
             "opens halcyra::commands::store, but src/features/store/"),
            # A program file in the namespace of the layer below it.
            ("src/program/cli.hpp", "namespace halcyra::ipc {\nint planted();\n}",
             "opens halcyra::ipc, but src/program/ opens halcyra::program or a namespace nested in it"),
            # A layer file in a feature's namespace, and one defining a name in a lower layer's.
            ("src/util/text.cpp", "namespace halcyra::rpa {\nint planted = 0;\n}",
             "opens halcyra::rpa, but src/util/ opens halcyra::util"),
            ("src/net/local_file.cpp", "namespace halcyra::util {\nvoid planted() {}\n}",
             "opens halcyra::util, but src/net/ opens halcyra::net"),
            # A block that forward-declares and also declares a name of its own.
            ("src/features/rpa/runner.hpp", "namespace halcyra::app {\nclass App;\nusing Planted = int;\n}",
             "opens halcyra::app, but src/features/rpa/"),
            # A function of its own in a lower layer's namespace, though its type is a template's.
            ("src/features/rpa/runner.cpp",
             "namespace halcyra::json {\nstd::vector<int>::size_type planted();\n}",
             "opens halcyra::json, but src/features/rpa/"),
            # A nested namespace of another area, and a feature's name in a library's namespace.
            ("src/features/office/files.cpp", "namespace halcyra::rpa::detail {\nstruct Planted {};\n}",
             "opens halcyra::rpa::detail, but src/features/office/"),
            ("src/features/rpa/regex.hpp", "namespace re2 {\nclass RE2;\nint planted();\n}",
             "opens re2, but src/features/rpa/"),
            # The entry opens halcyra or none, nothing nested.
            ("src/main.cpp", "namespace halcyra::program {\nint planted();\n}",
             "opens halcyra::program, but src/main.cpp opens halcyra or none"),
            ("src/main.cpp", "namespace halcyra {\nnamespace app {\nint planted();\n}\n}",
             "opens halcyra::app, but src/main.cpp opens halcyra or none"),
        ]
        with tempfile.TemporaryDirectory() as work:
            copy_of_src(work)
            for path, text, said in cases:
                with self.subTest(path=path, text=text):
                    # The block reported: the first one that leaves the folder's namespace.
                    inner = text.startswith("namespace halcyra {\n")
                    assert_planted_fails(self, "check-namespaces", work, path, text, said,
                                         line_shift=1 if inner else 0)

    def test_an_area_named_like_a_layer_fails(self):
        with tempfile.TemporaryDirectory() as work:
            copy_of_src(work)
            os.rename(os.path.join(work, "src", "features", "net_commands"),
                      os.path.join(work, "src", "features", "net"))
            code, out = run_check(work)
            self.assertEqual(code, 1, out)
            self.assertIn("src/features/net: the area shares its namespace halcyra::net with src/net", out)

    def test_allowed_forms_pass(self):
        cases = [
            # Nested in the folder's namespace, spelled at once or inside `namespace halcyra {`.
            ("src/features/store/commands.cpp", "namespace halcyra::store::detail {\nint allowed();\n}"),
            ("src/features/store/commands.cpp", "namespace halcyra {\nnamespace store {\nint allowed();\n}\n}"),
            ("src/features/zulk_git/ops/commit.cpp", "namespace halcyra::zulk_git::ops {\nint allowed();\n}"),
            # Anonymous, at the top and inside.
            ("src/util/text.cpp", "namespace {\nint allowed() { return 1; }\n}"),
            ("src/util/text.cpp", "namespace halcyra::util {\nnamespace {\nint allowed2();\n}\n}"),
            # Forward declarations of another layer's and a library's names.
            ("src/features/rpa/runner.hpp",
             "namespace halcyra::app {\nclass App;\nstruct WindowState;\n}  // namespace halcyra::app\n"
             "namespace halcyra::db {\nenum class Planted : int;\ntemplate <class T>\nclass Later;\n}"),
            ("src/features/rpa/runner.hpp", "namespace boost::asio::ssl {\nclass context;\n}"),
            # A specialisation of a lower layer's template, with a member defined out of line.
            ("src/features/rpa/runner.hpp",
             "namespace halcyra::json {\ntemplate <>\nstruct Decoder<int*> {\n  static int* decode(const Json&);\n};\n}"),
            ("src/features/rpa/runner.cpp",
             "namespace halcyra::json {\nint* Decoder<int*>::decode(const Json& value) { return nullptr; }\n}"),
            # An alias and a using-directive are no blocks; a namespace in a macro is the macro's.
            ("src/features/store/commands.cpp", "namespace lib = halcyra::rpa;\nusing namespace halcyra::util;"),
            ("src/features/store/commands.cpp", "#define PLANTED \\\n  namespace halcyra::rpa { int x; }"),
            # Braces and the word namespace in comments and texts.
            ("src/features/store/commands.cpp",
             "// namespace halcyra::rpa {\nconst char* kAllowed = \"namespace halcyra::rpa {\";\n"
             "const char* kRaw = R\"(namespace x { })\";"),
            # The entry in halcyra or none.
            ("src/main.cpp", "namespace halcyra {\nint allowed();\nnamespace {\nint inner();\n}\n}"),
        ]
        with tempfile.TemporaryDirectory() as work:
            copy_of_src(work)
            assert_allowed_pass(self, "check-namespaces", work, cases)


if __name__ == "__main__":
    unittest.main()
