"""What `make run` and `make test` install, and how: scripts/install-deps run as make runs it,
with apt-get, sudo, dpkg-query, systemctl, id, node and npm replaced by stand-ins that record
their arguments, on a folder of the test's own (HALCYRA_DEPS_ROOT). A stand-in apt-get's install
does what a server package's set-up does: it asks policy-rc.d whether it may start the service
and enables the service."""
import functools
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVERS = {"mariadb-server": "mariadb.service", "postgresql": "postgresql.service",
           "redis-server": "redis-server.service", "openssh-server": "ssh.service",
           "nginx-light": "nginx.service", "mitmproxy": None}
TEST_TOOLS = ["xvfb", "xdotool", "openbox", "wrk", "netcat-openbsd", "mariadb-client"]
WANTS = "etc/systemd/system/multi-user.target.wants"
# The real programs the script and the stand-ins use; PATH holds these and the stand-ins only,
# so that whether npm is there is the test's choice.
REAL_TOOLS = ["bash", "sh", "grep", "sed", "find", "sort", "comm", "dirname", "mkdir", "mv", "rm",
              "tee", "chmod", "cmp", "cp", "ln"]

STAND_INS = {
    "sudo": """
        echo "sudo $*" >> "$FAKE_LOG"
        exec "$@"
    """,
    "id": """
        if [ "$1" = -u ]; then echo "$FAKE_UID"; else exec /usr/bin/id "$@"; fi
    """,
    "dpkg-query": """
        # dpkg-query -W -f=FORMAT PACKAGE: installed when the package is in FAKE_INSTALLED.
        for last; do :; done
        grep -qx -- "$last" "$FAKE_INSTALLED" && printf 'install ok installed'
        exit 0
    """,
    "apt-get": """
        policy="$HALCYRA_DEPS_ROOT/usr/sbin/policy-rc.d"
        if [ -x "$policy" ]; then "$policy" ssh.service start; answer=$?; else answer=absent; fi
        echo "apt-get $* | policy-rc.d: $answer" >> "$FAKE_LOG"
        [ "$1" = install ] || exit 0
        for p; do
          case "$p" in -*) continue ;; esac
          echo "$p" >> "$FAKE_INSTALLED"
          case "$p" in
            npm) cp "$FAKE_STASH/npm" "$(dirname "$0")/npm"; continue ;;
            mariadb-server) unit=mariadb.service ;; postgresql) unit=postgresql.service ;;
            redis-server) unit=redis-server.service ;; openssh-server) unit=ssh.service ;;
            nginx-light) unit=nginx.service ;; *) continue ;;
          esac
          mkdir -p "$HALCYRA_DEPS_ROOT/%(wants)s"
          ln -sf "/lib/systemd/system/$unit" "$HALCYRA_DEPS_ROOT/%(wants)s/$unit"
          if [ "$answer" != 101 ]; then echo "started $unit" >> "$FAKE_LOG"; fi
        done
        exit "${FAKE_APT_STATUS:-0}"
    """ % {"wants": WANTS},
    "systemctl": """
        echo "systemctl $*" >> "$FAKE_LOG"
    """,
    "npm": """
        echo "npm $*" >> "$FAKE_LOG"
    """,
    "node": """
        case "$2" in
          *globalPaths*) echo "$HALCYRA_DEPS_ROOT/usr/lib/node_modules" ;;
          *dependencies*) echo mammoth ;;
        esac
    """,
}


@functools.lru_cache(maxsize=None)
def make_install_commands(target):
    """The install-deps command lines make runs for a target, from its dry run."""
    done = subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", target],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return tuple(line.split() for line in done.stdout.splitlines() if "scripts/install-deps" in line)


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.fresh()

    def fresh(self):
        """A new machine: nothing installed, no npm, no services enabled."""
        self.work = tempfile.mkdtemp(prefix="install-deps-")
        self.addCleanup(shutil.rmtree, self.work)
        self.bin = os.path.join(self.work, "bin")
        self.stash = os.path.join(self.work, "stash")
        self.root = os.path.join(self.work, "root")
        for folder in (self.bin, self.stash, self.root):
            os.makedirs(folder)
        for tool in REAL_TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        for name, body in STAND_INS.items():
            # npm comes with its package: apt-get's stand-in puts it on PATH.
            path = os.path.join(self.stash if name == "npm" else self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + textwrap.dedent(body).lstrip())
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        self.log = os.path.join(self.work, "log")
        self.installed = os.path.join(self.work, "installed")
        open(self.installed, "w").close()

    def run_target(self, target, uid="1000", **env):
        """Runs what make runs to install for the target; its exit code and the stand-ins' log."""
        open(self.log, "w").close()
        environment = dict(os.environ, PATH=self.bin, FAKE_STASH=self.stash, FAKE_LOG=self.log,
                           FAKE_UID=uid, FAKE_INSTALLED=self.installed,
                           HALCYRA_DEPS_ROOT=self.root, **env)
        status = 0
        for command in make_install_commands(target):
            done = subprocess.run(command, cwd=ROOT, env=environment, capture_output=True,
                                  text=True, timeout=60)
            status = status or done.returncode
        with open(self.log) as f:
            return status, f.read().splitlines()

    def installed_packages(self, log):
        packages = set()
        for line in log:
            if line.startswith("apt-get install"):
                packages.update(p for p in line.split(" | ")[0].split()[2:] if not p.startswith("-"))
        return packages

    def enabled(self):
        folder = os.path.join(self.root, WANTS)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_make_run_installs_no_server_and_make_test_adds_them(self):
        cases = [("run", False), ("build", False), ("test", True), ("bench", True)]
        for target, with_servers in cases:
            with self.subTest(target=target):
                self.fresh()
                status, log = self.run_target(target)
                self.assertEqual(status, 0, log)
                packages = self.installed_packages(log)
                self.assertIn("cmake", packages)
                self.assertIn("libwebkit2gtk-4.1-dev", packages)
                self.assertIn("npm", packages)
                for package in list(SERVERS) + TEST_TOOLS:
                    self.assertEqual(package in packages, with_servers, package)

    def test_no_service_starts_or_stays_enabled(self):
        # A unit the machine had enabled before stays so; ssh.service, enabled by the install, goes.
        os.makedirs(os.path.join(self.root, WANTS))
        os.symlink("/lib/systemd/system/cron.service", os.path.join(self.root, WANTS, "cron.service"))
        status, log = self.run_target("test")
        self.assertEqual(status, 0, log)
        install = [line for line in log if line.startswith("apt-get install")]
        self.assertEqual(len(install), 1, log)
        self.assertTrue(install[0].endswith("| policy-rc.d: 101"), install[0])
        self.assertFalse([line for line in log if line.startswith("started")], log)
        self.assertFalse(os.path.lexists(os.path.join(self.root, "usr/sbin/policy-rc.d")))
        self.assertEqual(self.enabled(), ["cron.service"])
        self.assertFalse([line for line in log if line.startswith("systemctl")], log)

    def test_under_a_running_systemd_the_new_units_are_disabled_through_it(self):
        os.makedirs(os.path.join(self.root, "run/systemd/system"))
        status, log = self.run_target("test")
        self.assertEqual(status, 0, log)
        disable = [line for line in log if line.startswith("systemctl")]
        units = sorted(unit for unit in SERVERS.values() if unit)
        self.assertEqual(disable, ["systemctl disable --quiet " + " ".join(units)], log)

    def test_a_policy_already_there_is_put_back_and_a_failed_install_cleans_up(self):
        cases = [("an install that fails", "100", True), ("an install that succeeds", "0", True),
                 ("no policy before", "100", False)]
        for name, apt_status, had_policy in cases:
            with self.subTest(name):
                self.fresh()
                policy = os.path.join(self.root, "usr/sbin/policy-rc.d")
                if had_policy:
                    os.makedirs(os.path.dirname(policy), exist_ok=True)
                    with open(policy, "w") as f:
                        f.write("#!/bin/sh\n# the machine's own\nexit 0\n")
                    os.chmod(policy, 0o755)
                status, log = self.run_target("test", FAKE_APT_STATUS=apt_status)
                self.assertEqual(status != 0, apt_status != "0", log)
                self.assertTrue([line for line in log if line.startswith("apt-get install") and
                                 line.endswith("policy-rc.d: 101")], log)
                if had_policy:
                    with open(policy) as f:
                        self.assertIn("the machine's own", f.read())
                else:
                    self.assertFalse(os.path.lexists(policy))
                self.assertFalse(os.path.lexists(policy + ".halcyra-saved"))
                self.assertEqual(self.enabled(), [])

    def test_the_package_tools_run_through_sudo_only_when_not_root(self):
        for uid, through_sudo in [("1000", True), ("0", False)]:
            with self.subTest(uid=uid):
                self.fresh()
                status, log = self.run_target("run", uid=uid)
                self.assertEqual(status, 0, log)
                apt = [line for line in log if line.startswith("apt-get")]
                sudo = [line for line in log if line.startswith("sudo apt-get")]
                self.assertEqual([line.split()[1] for line in apt], ["update", "install"], log)
                self.assertEqual(len(sudo), 2 if through_sudo else 0, log)
                self.assertEqual(any(line.startswith("sudo npm ci") for line in log), through_sudo, log)

    def test_what_is_installed_is_not_asked_for_again(self):
        # Every package dpkg-query reports installed, and npm on PATH: apt-get is not run.
        done = subprocess.run(["bash", "-c", "source <(sed -n '/^run_packages=(/,/^)/p;"
                               "/^test_packages=(/,/^)/p' scripts/install-deps); "
                               "printf '%s\\n' \"${run_packages[@]}\" \"${test_packages[@]}\""],
                              cwd=ROOT, capture_output=True, text=True, timeout=60)
        with open(self.installed, "w") as f:
            f.write(done.stdout)
        shutil.copy(os.path.join(self.stash, "npm"), self.bin)
        self.assertGreater(len(done.stdout.splitlines()), 50)
        for target in ["run", "test"]:
            with self.subTest(target=target):
                status, log = self.run_target(target)
                self.assertEqual(status, 0, log)
                self.assertFalse([line for line in log if "apt-get" in line], log)
        # One package missing: that one alone is installed.
        with open(self.installed, "w") as f:
            f.write("\n".join(p for p in done.stdout.splitlines() if p != "ripgrep") + "\n")
        status, log = self.run_target("run")
        self.assertEqual(self.installed_packages(log), {"ripgrep"}, log)


if __name__ == "__main__":
    unittest.main()
