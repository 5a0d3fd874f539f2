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
            path = os.path.join(work, "src/features/cleanup/scan.cpp")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("util::trim_unicode(request.root)",
                                     "util::name_as_given(request.root)"))
            code, out = check_support.run_check("check-name-trims", work)
            self.assertEqual(code, 1, out)
            self.assertIn("src/features/cleanup/scan.cpp:1: listed in REVIEWED", out)


if __name__ == "__main__":
    unittest.main()
