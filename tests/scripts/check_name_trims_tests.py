"""The check that no path a command acts on is trimmed, on the real tree and on copies of it
with a trim planted."""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support

TRIMS = "trims the path"


class NameTrimCheck(unittest.TestCase):
    def test_the_tree_trims_no_path_acted_on(self):
        code, out = check_support.run_check("check-name-trims", ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_trim_fails_naming_its_file_and_line(self):
        # (file, text added at its end)
        cases = [
            ("src/features/zulk_fs/paths.cpp",
             "std::string planted(const std::string& dir_path) { "
             "return std::string(util::trim_unicode(dir_path)); }"),
            ("src/features/crawler/sources.cpp",
             "std::string planted(const CrawlerRequest& request) { "
             "return std::string(util::trim_unicode(request.output_dir)); }"),
            ("src/features/scrcpy/record.cpp",
             "auto planted(const std::optional<std::string>& save_path) { "
             "return util::trim_unicode(save_path.value_or(\"\")); }"),
            ("src/features/system_utils/clipboard.cpp",
             "auto planted(const std::string* image) { return util::trim_unicode(image->file); }"),
            # A file listed for another argument is no pass for a new one.
            ("src/features/agent_tools/write_tool.cpp",
             "auto planted(const std::string& file_path) { return util::trim_unicode(file_path); }"),
        ]
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            for path, text in cases:
                with self.subTest(path=path, text=text):
                    assert_planted_fails(self, "check-name-trims", work, path, text, TRIMS)

    def test_blank_tests_other_fields_and_comments_pass(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            assert_allowed_pass(self, "check-name-trims", work, [
                ("src/features/zulk_fs/paths.cpp",
                 "bool planted(const std::string& dir_path) { "
                 "return util::trim_unicode(dir_path).empty(); }"),
                ("src/features/zulk_fs/paths.cpp",
                 "auto planted2(const std::string& mode) { return util::trim_unicode(mode); }"),
                ("src/features/zulk_fs/paths.cpp", "// util::trim_unicode(file_path) was the fault"),
                ("src/util/text.cpp",
                 "namespace { auto planted(std::string_view path) { "
                 "return halcyra::util::trim_unicode(path); } }"),
            ])

    def test_a_reviewed_entry_that_matches_nothing_is_reported(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            path = os.path.join(work, "src/features/agent_tools/glob_tool.cpp")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("util::trim_unicode(search_path_text)",
                                     "util::name_as_given(search_path_text)"))
            code, out = check_support.run_check("check-name-trims", work)
            self.assertEqual(code, 1, out)
            self.assertIn("src/features/agent_tools/glob_tool.cpp:1: listed in REVIEWED", out)


def run_on_tree(files):
    """The check on a tree of only these files ({path under the top: source}): its exit code
    and what it printed."""
    with tempfile.TemporaryDirectory() as work:
        for path, source in files.items():
            target = os.path.join(work, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(source)
        return check_support.run_check("check-name-trims", work)


# A command table's binding of a handler whose second argument the table reads as a path.
BOUND = ("namespace x {\n"
         "void bind_all(ipc::CommandTable& table) {\n"
         "  table.bind(\"cmd\", ipc::reads<std::string, ipc::Path>(\"mode\", \"path\"), handler);\n"
         "}\n"
         "}\n")


class TrimsFoundByType(unittest.TestCase):
    """A path trimmed whatever its variable is called: found by where its value comes from."""

    def test_a_path_by_its_type_fails_whatever_its_name(self):
        # (source of src/features/x/a.cpp, the line reported or None when it passes)
        cases = [
            # A handler's argument the command table reads as ipc::Path.
            ("Json handler(Call& call, const std::string& mode, const std::string& text) {\n"
             "  return std::string(util::trim_unicode(text));\n}\n" + BOUND, 2),
            # The mode beside it is no path.
            ("Json handler(Call& call, const std::string& mode, const std::string& text) {\n"
             "  return std::string(util::trim_unicode(mode));\n}\n" + BOUND, None),
            # A parameter declared ipc::Path, trimmed at its end only.
            ("void f(const ipc::Path& requested) {\n  auto t = util::trim_unicode_end(requested);\n}\n",
             2),
            # The value read from the arguments as a path, through a copy.
            ("void f(Call& call) {\n  std::string raw = call.args.get<ipc::Path>(\"p\");\n"
             "  std::string copy = std::string(raw);\n"
             "  use(util::trim_unicode(copy));\n}\n", 4),
            # A node's path setting.
            ("void f(Context& context, const Node& node) {\n"
             "  std::string prefix = rpa_path_param(context, node, \"p\");\n"
             "  use(util::trim_unicode(prefix));\n}\n", 3),
            # An optional path handed to a helper of the file, which trims what it is given.
            ("std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {\n"
             "  return std::string(util::trim_unicode(*value));\n}\n"
             "void f(const std::optional<ipc::Path>& given) { use(trimmed_or_none(given)); }\n", 2),
            # A blank test of a path keeps it whole.
            ("void f(const ipc::Path& text) {\n  if (util::trim_unicode(text).empty()) return;\n}\n",
             None),
            # The content read from a path is no path.
            ("void f(const ipc::Path& text) {\n  std::string body = util::read_file(text);\n"
             "  use(util::trim_unicode(body));\n}\n", None),
        ]
        for source, line in cases:
            with self.subTest(source=source):
                code, out = run_on_tree({"src/features/x/a.cpp": source})
                if line is None:
                    self.assertEqual((code, out), (0, ""))
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(f"src/features/x/a.cpp:{line}: {TRIMS}", out)
                    self.assertEqual(len(out.strip().splitlines()), 1, out)

    def test_a_helper_of_another_file_that_trims_the_path_it_is_given_fails_where_it_trims(self):
        helper_header = "std::string strip_extended_path_prefix(std::string_view text);\n"
        helper = ("std::string strip_extended_path_prefix(std::string_view text) {\n"
                  "  std::string_view t = util::trim_unicode(text);\n"
                  "  return std::string(t);\n}\n")
        caller = ('#include "features/y/repo.hpp"\n'
                  "std::string open_repo(const std::string& repo_path) {\n"
                  "  return strip_extended_path_prefix(repo_path);\n}\n")
        code, out = run_on_tree({"src/features/y/repo.hpp": helper_header,
                                 "src/features/y/repo.cpp": helper,
                                 "src/features/x/open.cpp": caller})
        self.assertEqual(code, 1, out)
        self.assertIn(f"src/features/y/repo.cpp:2: {TRIMS} text", out)
        self.assertEqual(len(out.strip().splitlines()), 1, out)
        # Handed no path, or a helper of that name that the caller's headers do not declare
        # (one in another file's unnamed namespace), it passes.
        for files in ({"src/features/y/repo.hpp": helper_header, "src/features/y/repo.cpp": helper,
                       "src/features/x/open.cpp": caller.replace("repo_path);", "mode);")
                       .replace("& repo_path", "& mode")},
                      {"src/features/y/repo.cpp": helper,
                       "src/features/x/open.cpp": caller.replace('#include "features/y/repo.hpp"\n',
                                                                 "")}):
            with self.subTest(files=sorted(files)):
                self.assertEqual(run_on_tree(files), (0, ""))


if __name__ == "__main__":
    unittest.main()
