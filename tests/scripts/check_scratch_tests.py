"""The scratch check on the real tree, and on copies of it with a temporary made or found past
the scratch facility."""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support


def run_check(root):
    return check_support.run_check("check-scratch", root)


class ScratchCheck(unittest.TestCase):
    def test_the_tree_makes_its_temporaries_through_the_facility(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_temporary_fails_naming_its_file_and_line(self):
        # (file, text added at its end, what the report must say after "FILE:LINE: ")
        cases = [
            ("src/features/office/libreoffice.cpp",
             "std::string planted() { char p[] = \"/tmp/x-XXXXXX\"; return ::mkdtemp(p); }",
             "calls mkdtemp"),
            ("src/features/tables/xlsx_writer.cpp",
             "auto planted() { return std::filesystem::temp_directory_path() / \"book.xlsx\"; }",
             "calls temp_directory_path"),
            ("src/features/rpa/web_download.cpp",
             "int planted() { char p[] = \"/tmp/d-XXXXXX\"; return ::mkstemp(p); }",
             "calls mkstemp"),
            ("src/platform/serve/connection_server.cpp",
             "int planted() { char p[] = \"/tmp/a-XXXXXX\"; return ::mkostemp(p, 0); }",
             "calls mkostemp"),
            ("src/features/media/workflow_ops.cpp", "FILE* planted() { return std::tmpfile(); }",
             "calls tmpfile"),
            ("src/features/office/html_export.cpp",
             "const char* planted() { return std::getenv(\"TMPDIR\"); }", "reads TMPDIR"),
            # A name of its own in the shared folder, made past the facility.
            ("src/features/agent_tools/diagram.cpp",
             "void planted() { std::filesystem::create_directories("
             "util::system_temporary_folder() / \"quentaro\"); }",
             "uses the system's temporary folder itself"),
            ("src/features/plugins/path.cpp",
             "std::filesystem::path planted() { return util::system_temporary_folder(); }",
             "uses the system's temporary folder itself"),
            # A second use in a file allowed one listing.
            ("src/features/rpa/nodes_script.cpp",
             "auto planted() { return util::system_temporary_folder() / \"ferrowind-x\"; }",
             "uses the system's temporary folder itself"),
            ("src/features/crawler/sources.cpp",
             "void planted() { ::mkdir(\"/tmp/ferrowind-crawler-browser\", 0700); }",
             "names /tmp"),
            ("src/features/crawler/browser.cpp",
             "std::string planted() { return \"/var/tmp/profile\"; }", "names /tmp"),
        ]
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            for path, text, said in cases:
                with self.subTest(path=path, text=text):
                    assert_planted_fails(self, "check-scratch", work, path, text, said)

    def test_the_facility_itself_and_comments_pass(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            assert_allowed_pass(self, "check-scratch", work, [
                ("src/util/files_scratch.cpp",
                 "int planted() { char p[] = \"/tmp/a-XXXXXX\"; return ::mkstemp(p); }"),
                # The child's run folder picks among the shared places.
                ("src/platform/process/child_folder.cpp",
                 "std::filesystem::path planted() { return util::system_temporary_folder() / \"x\"; }"),
                ("src/features/office/html_export.cpp", "// never mkdtemp( here: a ScratchFolder"),
                # A name of our own that ends like one of them.
                ("src/features/office/html_export.cpp", "int planted_mkdtemp_count();"),
                # A fresh folder in the shared folder, in each form the tree writes it.
                ("src/features/office/libreoffice.cpp",
                 "void planted() { util::ScratchFolder f(util::system_temporary_folder(), \"x-\"); }"),
                ("src/features/office/libreoffice.cpp",
                 "auto planted2() { return std::make_shared<const util::ScratchFolder>("
                 "util::system_temporary_folder(), \"x-\"); }"),
                ("src/features/office/libreoffice.cpp",
                 "void planted3(std::optional<util::ScratchFolder>& f) { "
                 "f.emplace(util::system_temporary_folder(), \"x-\"); }"),
                ("src/features/office/libreoffice.cpp",
                 "// util::system_temporary_folder() / \"name\" is refused; \"/tmp/x\" too"),
                ("src/features/office/libreoffice.cpp", "const char* planted4 = \"/tmpfs\";"),
                # The X server's own sockets, which the program only connects to.
                ("src/platform/desktop/window_host.cpp",
                 "const std::string planted5 = \"/tmp/.X11-unix/X\" + std::to_string(1);"),
            ])


if __name__ == "__main__":
    unittest.main()
