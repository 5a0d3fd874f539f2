"""What `make run`, `make serve` and `make test` start, read from make's dry run (nothing is built or
run)."""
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

    def test_make_test_fetches_the_real_material_before_any_test_and_runs_its_tests_apart(self):
        done = subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", "test",
                               "BUILD_DIR=build"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        fetch = lines.index("scripts/real-material")
        ctest = [i for i, line in enumerate(lines) if "ctest " in line]
        self.assertEqual(len(ctest), 2, lines)
        # Fetched after the build and before the first test, outside every test's limit.
        self.assertLess(max(i for i, line in enumerate(lines) if "cmake --build" in line), fetch)
        self.assertLess(fetch, ctest[0])
        self.assertIn("-LE real-material", lines[ctest[0]] + lines[ctest[0] + 1])
        self.assertIn("-L real-material", lines[ctest[1]] + lines[ctest[1] + 1])
        self.assertTrue(any("grep -h '^real-material: '" in line for line in lines[ctest[1]:]))


if __name__ == "__main__":
    unittest.main()
