"""The include check on the real tree, and on copies of it with a rule broken on purpose."""
import os
import shutil
import tempfile
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support


def run_check(root):
    return check_support.run_check("check-includes", root)


class IncludeCheck(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_include_fails_naming_its_file_and_line(self):
        # (file, line added, what the report must say); each planted alone in a fresh copy.
        cases = [
            ("src/ipc/invoke.cpp", '#include "program/register.hpp"', 'ipc may not include "program/register.hpp"'),
            ("src/app/app.hpp", '#include "features/rpa/runner.hpp"', 'app may not include "features/rpa/runner.hpp"'),
            ("src/util/text.cpp", '#include "json/json.hpp"', 'util may not include "json/json.hpp"'),
            ("src/net/local_file.cpp", '#include "db/database.hpp"', 'net may not include "db/database.hpp"'),
            ("src/features/rpa/runner.cpp", '#include "program/cli.hpp"', 'features may not include "program/cli.hpp"'),
            ("src/util/ids.cpp", '#include "text.hpp"', '"text.hpp" is spelled from the including file\'s folder'),
            ("src/util/ids.cpp", '#include "tests/support/temp_dir.hpp"', "the program includes"),
            ("tests/support/file_fixture.cpp", '#include "temp_dir.hpp"', '"temp_dir.hpp" is spelled from the including file\'s folder'),
            # The platform's rooms: one that uses a room above it, and one that reaches a layer above.
            ("src/platform/process/pty.cpp", '#include "platform/desktop/tray.hpp"',
             'platform/process may not include "platform/desktop/tray.hpp"'),
            ("src/platform/serve/send_all.cpp", '#include "platform/image/image_codec.hpp"',
             'platform/serve may not include "platform/image/image_codec.hpp"'),
            ("src/platform/image/resample.cpp", '#include "app/app.hpp"',
             'platform/image may not include "app/app.hpp"'),
            # Two areas that include each other, and a circle through a third.
            ("src/features/office/files.cpp", '#include "features/rpa/runner.hpp"',
             "the areas office → rpa → office include one another in a circle (rpa includes office at src/features/rpa/nodes_word.cpp:"),
            ("src/features/db_client/query.cpp", '#include "features/rpa/runner.hpp"',
             "the areas db_client → rpa → db_client include one another in a circle (rpa includes db_client at src/features/rpa/"),
            # State kept in a function or a file instead of on the application.
            ("src/features/store/commands.cpp", "void f() { static std::mutex lock; }", "a static lock"),
            ("src/features/store/commands.cpp", "  static std::mutex lock;", "a static lock"),
            ("src/util/text.cpp", "static std::shared_mutex lock;", "a static lock"),
            ("src/features/store/commands.cpp", "  static app::PoisonMutex<int> lock;", "a static lock"),
        ]
        with tempfile.TemporaryDirectory() as work:
            for top in ("src", "tests", "bench"):
                shutil.copytree(os.path.join(ROOT, top), os.path.join(work, top))
            for path, line, said in cases:
                with self.subTest(path=path, line=line):
                    assert_planted_fails(self, "check-includes", work, path, line, said)

    def test_allowed_includes_pass(self):
        # A feature calling a sibling feature, the top using a feature, a test helper from the root.
        cases = [
            ("src/features/rpa/runner.cpp", '#include "features/db_client/servers.hpp"'),
            ("src/program/cli.cpp", '#include "features/rpa/runner.hpp"'),
            ("tests/support/file_fixture.cpp", '#include "tests/support/temp_dir.hpp"'),
            ("src/util/ids.cpp", '#include "stb_image.h"'),
            # A room of the platform using one below it.
            ("src/platform/desktop/tray.cpp", '#include "platform/serve/send_all.hpp"'),
            ("src/platform/image/resample.cpp", '#include "platform/libraries/lazy_library.hpp"'),
            # A lock that is a member, or one the application owns, is no static lock.
            ("src/features/store/commands.cpp", "struct Registry { std::mutex mutex_; };"),
            ("src/features/store/commands.cpp", "  static Registry& of(app::App& app);"),
        ]
        with tempfile.TemporaryDirectory() as work:
            for top in ("src", "tests", "bench"):
                shutil.copytree(os.path.join(ROOT, top), os.path.join(work, top))
            assert_allowed_pass(self, "check-includes", work, cases)

    def test_a_file_at_the_top_of_the_platform_fails(self):
        with tempfile.TemporaryDirectory() as work:
            for top in ("src", "tests", "bench"):
                shutil.copytree(os.path.join(ROOT, top), os.path.join(work, top))
            with open(os.path.join(work, "src/platform/README.md"), "w") as f:
                f.write("the rooms\n")
            code, out = run_check(work)
            self.assertEqual(code, 0, out)
            with open(os.path.join(work, "src/platform/stray.hpp"), "w") as f:
                f.write("#pragma once\n")
            code, out = run_check(work)
            self.assertEqual(code, 1, out)
            self.assertIn("src/platform/stray.hpp: a file at the top of src/platform", out)


if __name__ == "__main__":
    unittest.main()
