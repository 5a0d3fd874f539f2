"""What the tests of the tree checks share: running a check on a tree, and planting text at the
end of one file of a copy to see the check name that file and line."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run_check(name, root):
    """The check scripts/NAME on root: its exit code and what it printed."""
    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", name), "--root", root],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


def assert_planted_fails(test, name, work, path, text, said, line_shift=0):
    """Adds text at the end of work/path, runs the check and asserts it fails with exactly one
    report, "PATH:LINE: SAID...", LINE being the text's first line (plus line_shift); the file
    is put back as it was whatever happens."""
    target = os.path.join(work, path)
    with open(target, encoding="utf-8") as f:
        original = f.read()
    number = original.count("\n") + 1 + line_shift
    try:
        with open(target, "w", encoding="utf-8") as f:
            f.write(original + text + "\n")
        code, out = run_check(name, work)
        test.assertEqual(code, 1, out)
        test.assertIn(f"{path}:{number}: {said}", out)
        test.assertEqual(len(out.strip().splitlines()), 1, out)
    finally:
        with open(target, "w", encoding="utf-8") as f:
            f.write(original)


def assert_allowed_pass(test, name, work, cases):
    """Adds every (path, text) of cases at the end of its file in work and asserts the check
    still passes on the whole."""
    for path, text in cases:
        with open(os.path.join(work, path), "a", encoding="utf-8") as f:
            f.write(text + "\n")
    code, out = run_check(name, work)
    test.assertEqual(code, 0, out)


def assert_small_trees(test, name, cases, said):
    """Each (file under src/, source, line or None) of cases alone in a tree of its own: the
    check passes where the line is None, else fails with exactly one report,
    "src/FILE:LINE: SAID..."."""
    for path, body, line in cases:
        with test.subTest(body=body), tempfile.TemporaryDirectory() as work:
            target = os.path.join(work, "src", path)
            os.makedirs(os.path.dirname(target))
            with open(target, "w") as f:
                f.write(body)
            code, out = run_check(name, work)
            if line is None:
                test.assertEqual(code, 0, out)
            else:
                test.assertEqual(code, 1, out)
                test.assertIn(f"src/{path}:{line}: {said}", out)
                test.assertEqual(len(out.strip().splitlines()), 1, out)


def assert_planted_files(test, name, cases):
    """Each (path from the tree's top, source, (line, reason) or None) of cases alone in a tree
    of its own: the check passes where it is None, else fails with exactly one report,
    "PATH:LINE: REASON...", reasons differing from case to case."""
    for path, body, reported in cases:
        with test.subTest(path=path, body=body), tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
            with open(os.path.join(work, path), "w") as f:
                f.write(body)
            code, out = run_check(name, work)
            if reported is None:
                test.assertEqual((code, out), (0, ""))
            else:
                line, why = reported
                test.assertEqual(code, 1, out)
                test.assertIn(f"{path}:{line}: {why}", out)
                test.assertEqual(len(out.strip().splitlines()), 1, out)
