"""The check of what a test run left in its temporary folder, on planted leftovers and records
as tests/support/temp_dir.cpp writes them."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT

CHECK = os.path.join(ROOT, "scripts", "check-suite-temporaries")


def run(*args):
    env = {k: v for k, v in os.environ.items()
           if k not in ("HALCYRA_SUITE_TMPDIR", "HALCYRA_TEST_TEMPORARIES_LOG")}
    done = subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True,
                          timeout=60, env=env)
    return done.returncode, done.stdout


def line(kind, what, pid, program, test):
    return "\t".join([kind, str(what), str(pid), program, test]) + "\n"


class SuiteTemporaries(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.base.name, "run")
        self.log = os.path.join(self.base.name, "record.log")

    def tearDown(self):
        self.base.cleanup()

    def test_each_entry_left_is_named_with_its_maker(self):
        self.assertEqual(run("--clear", "--log", self.log, self.folder), (0, ""))
        now = time.time()
        recorded = os.path.join(self.folder, "halcyra-test-AbC123")
        os.makedirs(os.path.join(recorded, "database"))
        browser = os.path.join(self.folder, "org.chromium.Chromium.x1y2z3")
        os.mkdir(browser)
        stray = os.path.join(self.folder, "stray.pdf")
        open(stray, "w").close()
        os.utime(stray, (now - 3600, now - 3600))  # long before any test of the record
        with open(self.log, "a") as f:
            f.write(line("start", now - 5, 11, "app_tests", "Store.Reads"))
            f.write(line("made", recorded, 11, "app_tests", "Store.Reads"))
            f.write(line("end", now - 4, 11, "app_tests", "Store.Reads"))
            f.write(line("start", now - 1, 12, "browser_cdp_tests", "Pipe.Tabs"))
            f.write(line("end", now + 1, 12, "browser_cdp_tests", "Pipe.Tabs"))
            f.write(line("start", now - 1, 13, "crawler_tests", "Login.Kept"))  # killed: no end
        code, out = run("--log", self.log, self.folder)
        self.assertEqual(code, 1)
        lines = out.splitlines()
        self.assertEqual(lines[:3], [
            f"{recorded}: made by app_tests Store.Reads",
            f"{browser}: last changed while these ran: browser_cdp_tests Pipe.Tabs, "
            "crawler_tests Login.Kept (which did not end)",
            f"{stray}: made by no recorded test (a script, or a program the run started)",
        ])
        self.assertIn("3 entries left", lines[3])
        # Kept for a look; the next run's start empties it, narrowed folders too.
        self.assertTrue(os.path.isdir(recorded))
        os.chmod(os.path.join(recorded, "database"), 0o500)
        os.chmod(recorded, 0o500)
        self.assertEqual(run("--clear", "--log", self.log, self.folder), (0, ""))
        self.assertEqual(os.listdir(self.folder), [])
        self.assertEqual(os.path.getsize(self.log), 0)
        self.assertEqual(os.stat(self.folder).st_mode & 0o7777, 0o1777)

    def test_a_clean_run_removes_its_folder_and_record(self):
        self.assertEqual(run("--clear", "--log", self.log, self.folder), (0, ""))
        with open(self.log, "a") as f:
            f.write(line("start", time.time(), 11, "app_tests", "Store.Reads"))
        self.assertEqual(run("--log", self.log, self.folder), (0, ""))
        self.assertFalse(os.path.exists(self.folder))
        self.assertFalse(os.path.exists(self.log))
        # A run that never made its folder left nothing either.
        self.assertEqual(run("--log", self.log, self.folder), (0, ""))

    def test_no_folder_named_is_refused(self):
        code, out = run()
        self.assertEqual(code, 2)
        self.assertIn("HALCYRA_SUITE_TMPDIR", out)


if __name__ == "__main__":
    unittest.main()
