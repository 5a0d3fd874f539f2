"""What scripts/real-material fetches and when: run on a cache and a machine folder of the test's own
(HALCYRA_REAL_MATERIAL, HALCYRA_DEPS_ROOT), with apt-get, sudo and id replaced by stand-ins that
record their arguments. The stand-in apt-get's `source` copies a small source package of the
test's own into its working folder, or fails as apt-get does when the archive cannot be reached."""
import io
import os
import shutil
import stat
import subprocess
import tarfile
import tempfile
import textwrap
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "real-material")
SOURCES = "etc/apt/sources.list.d/halcyra-real-material.sources"

STAND_INS = {
    "sudo": """
        echo "sudo $*" >> "$FAKE_LOG"
        exec "$@"
    """,
    "id": """
        if [ "$1" = -u ]; then echo "$FAKE_UID"; else exec /usr/bin/id "$@"; fi
    """,
    "apt-get": """
        echo "apt-get $* | in $(pwd)" >> "$FAKE_LOG"
        for last; do :; done
        case " $* " in
          *" update "*) exit 0 ;;
          *" source "*)
            if [ -n "$FAKE_UNREACHABLE" ]; then
              echo "W: Download is performed unsandboxed as root" >&2
              echo "E: Failed to fetch http://deb.debian.org/debian/pool/main/g/git/git_2.39.5.orig.tar.xz  Temporary failure resolving 'deb.debian.org'" >&2
              echo "E: Failed to fetch some archives." >&2
              exit 100
            fi
            cp "$FAKE_ARCHIVE/$last"_* . ;;
        esac
    """,
}


def add_file(archive, name, text):
    data = text.encode()
    info = tarfile.TarInfo(name)
    info.size = len(data)
    archive.addfile(info, io.BytesIO(data))


class Machine:
    """A machine folder with Debian's deb line only, an empty cache and an archive holding git."""

    def __init__(self, test):
        self.work = tempfile.mkdtemp(prefix="real-material-")
        test.addCleanup(shutil.rmtree, self.work)
        self.bin, self.root, self.archive, self.cache = (
            os.path.join(self.work, name) for name in ("bin", "root", "archive", "cache"))
        for folder in (self.bin, self.archive, os.path.join(self.root, "etc/apt/sources.list.d")):
            os.makedirs(folder)
        self.write("etc/os-release", "ID=debian\nVERSION_CODENAME=trixie\n")
        self.write("etc/apt/sources.list.d/debian.sources",
                   "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie\n")
        for name, body in STAND_INS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + textwrap.dedent(body).lstrip())
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        # The source package as the archive has it: its .dsc, the upstream tarball (one top
        # folder, the test data beside code the cache must not hold) and Debian's changes.
        with tarfile.open(os.path.join(self.archive, "git_2.39.5.orig.tar.xz"), "w:xz") as tar:
            add_file(tar, "git-2.39.5/t/t0000-basic.sh", "test_expect_success\n")
            add_file(tar, "git-2.39.5/t/lib-git.sh", "# helpers\n")
            add_file(tar, "git-2.39.5/builtin/add.c", "int main;\n")
        for name in ("git_2.39.5-0+deb12u3.dsc", "git_2.39.5-0+deb12u3.debian.tar.xz"):
            with open(os.path.join(self.archive, name), "w") as f:
                f.write("stand-in\n")
        self.log = os.path.join(self.work, "log")

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def run(self, *packages, uid="1000", **env):
        """The script's exit code, its output and the stand-ins' log."""
        open(self.log, "w").close()
        environment = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                           FAKE_LOG=self.log, FAKE_UID=uid, FAKE_ARCHIVE=self.archive,
                           HALCYRA_DEPS_ROOT=self.root, HALCYRA_REAL_MATERIAL=self.cache, **env)
        done = subprocess.run([SCRIPT, *packages], env=environment, capture_output=True,
                              text=True, timeout=60)
        with open(self.log) as f:
            return done.returncode, done.stdout + done.stderr, f.read().splitlines()

    def files(self, relative):
        top = os.path.join(self.cache, relative)
        return sorted(os.path.relpath(os.path.join(d, n), top)
                      for d, _, names in os.walk(top) for n in names)


class RealMaterial(unittest.TestCase):
    def test_a_fresh_machine_fetches_once_and_a_second_run_calls_nothing(self):
        machine = Machine(self)
        status, output, log = machine.run("git")
        self.assertEqual(status, 0, output)
        # The deb-src entries for the machine's own release, written with sudo, read once.
        with open(os.path.join(machine.root, SOURCES)) as f:
            sources = f.read()
        self.assertIn("Types: deb-src\n", sources)
        self.assertIn("Suites: trixie trixie-updates\n", sources)
        self.assertIn("Suites: trixie-security\n", sources)
        self.assertEqual([line.split(" | ")[0] for line in log if "apt-get" in line],
                         ["sudo env DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=1 "
                          "-o Acquire::http::Timeout=30 update -qq",
                          "apt-get -o Acquire::Retries=1 -o Acquire::http::Timeout=30 update -qq",
                          "apt-get -o Acquire::Retries=1 -o Acquire::http::Timeout=30 source "
                          "--download-only -qq git"])
        self.assertTrue(log[-1].endswith("| in " + os.path.join(machine.cache, "_downloads")), log)
        # Only the test-data folder, at its path in the source tree, and the version recorded.
        folder = os.path.join(machine.cache, "git-2.39.5")
        self.assertEqual(machine.files("git-2.39.5"), [".complete", "t/lib-git.sh", "t/t0000-basic.sh"])
        with open(os.path.join(folder, ".complete")) as f:
            self.assertEqual(f.read(), "version 2.39.5-0+deb12u3\nfolders t\n")
        self.assertIn("real-material: git in %s (2 files)" % folder, output)

        status, second, log = machine.run("git")
        self.assertEqual((status, log), (0, []), second)
        self.assertIn("real-material: git in %s (2 files)" % folder, second)
        self.assertNotIn("downloading", second)

    def test_an_unreachable_archive_leaves_the_reason_and_the_run_goes_on(self):
        machine = Machine(self)
        status, output, _ = machine.run("git", FAKE_UNREACHABLE="1")
        self.assertEqual(status, 0, output)
        with open(os.path.join(machine.cache, "git.unavailable")) as f:
            reason = f.read()
        self.assertEqual(reason, "apt-get source failed: E: Failed to fetch http://deb.debian.org/"
                         "debian/pool/main/g/git/git_2.39.5.orig.tar.xz  Temporary failure "
                         "resolving 'deb.debian.org'\n")
        self.assertIn("real-material: git unavailable: " + reason, output)
        self.assertFalse(os.path.exists(os.path.join(machine.cache, "git-2.39.5")))
        # Once the archive answers, the package is fetched and the reason goes.
        status, output, _ = machine.run("git")
        self.assertEqual(status, 0, output)
        self.assertFalse(os.path.exists(os.path.join(machine.cache, "git.unavailable")))
        self.assertTrue(os.path.exists(os.path.join(machine.cache, "git-2.39.5/.complete")))

    def test_what_the_machine_already_has_is_used_as_it_is(self):
        cases = {
            # A deb-src entry of the machine's own (deb822 or one-line): no entry added, no update.
            "deb822 deb-src": ("etc/apt/sources.list.d/debian.sources",
                               "Types: deb deb-src\nURIs: http://deb.debian.org/debian\n"),
            "one-line deb-src": ("etc/apt/sources.list",
                                 "deb-src http://deb.debian.org/debian bookworm main\n"),
            # The downloads of an earlier fetch: extracted again without the network.
            "downloads kept": None,
            # A folder cut by hand, with an empty ".complete": taken as it is.
            "folder cut by hand": None,
        }
        for case, source in cases.items():
            with self.subTest(case):
                machine = Machine(self)
                if source:
                    machine.write(*source)
                if case == "downloads kept":
                    shutil.copytree(machine.archive, os.path.join(machine.cache, "_downloads"))
                if case == "folder cut by hand":
                    os.makedirs(os.path.join(machine.cache, "git-2.39.5/t"))
                    open(os.path.join(machine.cache, "git-2.39.5/.complete"), "w").close()
                status, output, log = machine.run("git", uid="0")
                self.assertEqual(status, 0, output)
                self.assertFalse(os.path.exists(os.path.join(machine.root, SOURCES)))
                self.assertFalse([line for line in log if " update " in line or "sudo" in line], log)
                calls = [line for line in log if "apt-get" in line]
                self.assertEqual(len(calls), 1 if source else 0, log)
                self.assertIn("real-material: git in " + os.path.join(machine.cache, "git-2.39.5"),
                              output)

    def test_a_folder_missing_from_the_cache_is_extracted_again(self):
        # A folder added to the package's list (here: the hand-cut folder lacks "t") is taken
        # from the kept downloads.
        machine = Machine(self)
        shutil.copytree(machine.archive, os.path.join(machine.cache, "_downloads"))
        os.makedirs(os.path.join(machine.cache, "git-2.39.5/other"))
        open(os.path.join(machine.cache, "git-2.39.5/.complete"), "w").close()
        status, output, log = machine.run("git")
        self.assertEqual((status, log), (0, []), output)
        self.assertEqual(machine.files("git-2.39.5"), [".complete", "t/lib-git.sh", "t/t0000-basic.sh"])

    def test_an_unknown_package_is_refused(self):
        status, output, log = Machine(self).run("git", "nonesuch")
        self.assertEqual((status, log), (2, []))
        self.assertIn("unknown package 'nonesuch'", output)


if __name__ == "__main__":
    unittest.main()
