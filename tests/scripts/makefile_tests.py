"""What `make run` and `make serve` start, read from make's dry run (nothing is built or run)."""
import os
import subprocess
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def last_command(target, *variables):
    done = subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", target, *variables],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


class MakeTargets(unittest.TestCase):
    def test_run_starts_the_desktop_entry_and_serve_the_headless_form(self):
        cases = [
            ("run", [], "build/ferrowind"),
            ("run", ["DATA_DIR=/tmp/d"], "build/ferrowind --data-dir /tmp/d"),
            ("serve", [], "build/ferrowind serve"),
            ("serve", ["DATA_DIR=/tmp/d"], "build/ferrowind serve --data-dir /tmp/d"),
        ]
        for target, variables, expected in cases:
            with self.subTest(target=target, variables=variables):
                self.assertEqual(last_command(target, "BUILD_DIR=build", *variables), expected)


if __name__ == "__main__":
    unittest.main()
