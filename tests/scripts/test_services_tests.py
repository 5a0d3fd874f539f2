"""A second set of test servers (scripts/test-services with a folder of its own) keeps every file
it makes under that folder, and starting and stopping it leaves the suite's own servers running."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "test-services")


def read_env(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def sshd_pid(config_path):
    with open(config_path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("PidFile "):
                with open(line.split(" ", 1)[1].strip(), encoding="utf-8") as pid_file:
                    return int(pid_file.read().strip())
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; it only waits for its parent.
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(") ", 1)[1][:1] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class SecondSetOfServers(unittest.TestCase):
    def setUp(self):
        suite_env = os.environ.get("TEST_SERVICES_ENV", "")
        if not shutil.which("sshd", path="/usr/sbin:" + os.environ.get("PATH", "")):
            self.skipTest("no sshd")
        if not suite_env or not os.path.isfile(suite_env):
            self.skipTest("the suite's test servers are not running")
        self.suite = read_env(suite_env)
        if "SSH_TEST_SSHD_CONFIG" not in self.suite:
            self.skipTest("the suite's sshd is not running")
        # Reachable by the accounts the servers run as under root (PostgreSQL's, the SSH users).
        self.top = tempfile.mkdtemp(prefix="halcyra-services-")
        os.chmod(self.top, 0o755)
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)

    def run_script(self, verb, folder, env_file):
        env = dict(os.environ, TEST_SERVICES_DIR=folder, TEST_SERVICES_ENV=env_file)
        done = subprocess.run([SCRIPT, verb], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_second_set_lives_under_its_folder_and_leaves_the_first_running(self):
        first_sshd = sshd_pid(self.suite["SSH_TEST_SSHD_CONFIG"])
        self.assertIsNotNone(first_sshd)
        self.assertTrue(alive(first_sshd))

        folder = os.path.join(self.top, "set")
        env_file = os.path.join(self.top, "set.env")
        self.addCleanup(lambda: subprocess.run(
            [SCRIPT, "stop"], env=dict(os.environ, TEST_SERVICES_DIR=folder, TEST_SERVICES_ENV=env_file),
            capture_output=True, timeout=120))
        self.run_script("start", folder, env_file)
        second = read_env(env_file)

        # Every file the second set names lies under its own folder.
        for key, value in second.items():
            path = value[len("unix:path="):] if value.startswith("unix:path=") else value
            if path.startswith("/"):
                with self.subTest(key=key):
                    self.assertTrue(os.path.realpath(path).startswith(os.path.realpath(folder) + os.sep), path)
        self.assertIn("SSH_TEST_SSHD_CONFIG", second)
        second_sshd = sshd_pid(second["SSH_TEST_SSHD_CONFIG"])
        self.assertNotEqual(second_sshd, first_sshd)

        self.run_script("stop", folder, env_file)
        self.assertTrue(alive(first_sshd), "stopping the second set stopped the suite's sshd")
        # The stop waits for each server it ends: the second sshd is gone once it answers, and
        # nothing listens on its port any more.
        self.assertFalse(alive(second_sshd), "the second set's sshd outlived its stop")
        self.assertFalse(answers(int(second["SSH_TEST_PORT"])), "the second set's port still answers")


if __name__ == "__main__":
    unittest.main()
