"""What `make run` and `make test` install, and how: scripts/install-deps run as make runs it,
with apt-get, sudo, dpkg-query, systemctl, id, node and npm replaced by stand-ins that record
their arguments, on a folder of the test's own (HALCYRA_DEPS_ROOT). A stand-in apt-get's install
does what a server package's set-up does: it asks policy-rc.d whether it may start the service
and enables the service."""
import concurrent.futures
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
REAL_TOOLS = ["bash", "sh", "env", "grep", "sed", "find", "sort", "comm", "dirname", "mkdir", "mv", "rm",
              "tee", "chmod", "cmp", "cp", "ln"]

STAND_INS = {
    "sudo": """
        # Clears the environment as sudo does, but for what the stand-ins themselves read.
        echo "sudo $*" >> "$FAKE_LOG"
        exec env -i PATH="$PATH" FAKE_LOG="$FAKE_LOG" FAKE_UID="$FAKE_UID" \\
          FAKE_INSTALLED="$FAKE_INSTALLED" FAKE_STASH="$FAKE_STASH" \\
          FAKE_APT_STATUS="$FAKE_APT_STATUS" HALCYRA_DEPS_ROOT="$HALCYRA_DEPS_ROOT" "$@"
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
        echo "apt-get $* | policy-rc.d: $answer | DEBIAN_FRONTEND=$DEBIAN_FRONTEND" >> "$FAKE_LOG"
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
          # ssh.service comes with an alias, as Debian's does.
          [ "$unit" != ssh.service ] || ln -sf /lib/systemd/system/ssh.service "$HALCYRA_DEPS_ROOT/etc/systemd/system/sshd.service"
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


class Machine:
    """A new machine of stand-ins: nothing installed, no npm, no service enabled."""

    def __init__(self, test):
        self.work = tempfile.mkdtemp(prefix="install-deps-")
        test.addCleanup(shutil.rmtree, self.work)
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
        self.policy = os.path.join(self.root, "usr/sbin/policy-rc.d")

    def run(self, target, uid="1000", **env):
        """Runs what make runs to install for the target; its exit code and the stand-ins' log."""
        open(self.log, "w").close()
        environment = {k: v for k, v in os.environ.items() if k != "DEBIAN_FRONTEND"}
        environment.update(PATH=self.bin, FAKE_STASH=self.stash, FAKE_LOG=self.log,
                           FAKE_UID=uid, FAKE_INSTALLED=self.installed,
                           HALCYRA_DEPS_ROOT=self.root, **env)
        status = 0
        for command in make_install_commands(target):
            done = subprocess.run(command, cwd=ROOT, env=environment, capture_output=True,
                                  text=True, timeout=60)
            status = status or done.returncode
        with open(self.log) as f:
            return status, f.read().splitlines()

    def enabled(self):
        folder = os.path.join(self.root, WANTS)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def installed_packages(log):
    packages = set()
    for line in log:
        if line.startswith("apt-get install"):
            packages.update(p for p in line.split(" | ")[0].split()[2:] if not p.startswith("-"))
    return packages


def each_at_once(cases, run):
    """run(case) for every case, side by side (each on a machine of its own); their results."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        return list(pool.map(run, cases))


class InstallDeps(unittest.TestCase):
    def test_make_run_installs_no_server_and_make_test_adds_them(self):
        # make build and make serve install as make run does, make bench as make test does.
        self.assertEqual(make_install_commands("run"), (["scripts/install-deps"],))
        for target in ["build", "serve"]:
            self.assertEqual(make_install_commands(target), make_install_commands("run"))
        self.assertEqual(make_install_commands("test"),
                         (["scripts/install-deps", "--tests"], ["scripts/install-deps"]))
        self.assertEqual(make_install_commands("bench"), make_install_commands("test"))
        cases = [("run", False), ("test", True)]
        results = each_at_once(cases, lambda case: Machine(self).run(case[0]))
        for (target, with_servers), (status, log) in zip(cases, results):
            with self.subTest(target=target):
                self.assertEqual(status, 0, log)
                packages = installed_packages(log)
                self.assertIn("cmake", packages)
                self.assertIn("libwebkit2gtk-4.1-dev", packages)
                self.assertIn("npm", packages)
                for package in list(SERVERS) + TEST_TOOLS:
                    self.assertEqual(package in packages, with_servers, package)

    def test_no_service_starts_or_stays_enabled(self):
        # Units the machine had enabled (or masked) before stay so; those the install enabled go,
        # with the links themselves where no systemd runs, else through systemctl.
        cases = ["no systemd running", "systemd running"]

        def run(case):
            machine = Machine(self)
            os.makedirs(os.path.join(machine.root, WANTS))
            os.symlink("/lib/systemd/system/cron.service",
                       os.path.join(machine.root, WANTS, "cron.service"))
            os.symlink("/dev/null", os.path.join(machine.root, "etc/systemd/system/masked.service"))
            if case == "systemd running":
                os.makedirs(os.path.join(machine.root, "run/systemd/system"))
            return machine, machine.run("test")

        for case, (machine, (status, log)) in zip(cases, each_at_once(cases, run)):
            with self.subTest(case):
                self.assertEqual(status, 0, log)
                install = [line for line in log if line.startswith("apt-get install")]
                self.assertEqual(len(install), 1, log)
                self.assertIn("| policy-rc.d: 101 |", install[0])
                self.assertFalse([line for line in log if line.startswith("started")], log)
                self.assertFalse(os.path.lexists(machine.policy))
                disable = [line for line in log if line.startswith("systemctl")]
                if case == "systemd running":
                    units = sorted(unit for unit in SERVERS.values() if unit)
                    self.assertEqual(disable, ["systemctl disable --quiet " + " ".join(units)], log)
                    continue
                self.assertEqual(disable, [], log)
                self.assertEqual(machine.enabled(), ["cron.service"])
                self.assertEqual(sorted(os.listdir(os.path.join(machine.root, "etc/systemd/system"))),
                                 ["masked.service", "multi-user.target.wants"])

    def test_a_policy_already_there_is_put_back_and_a_failed_install_cleans_up(self):
        # The last two: an earlier run killed during its install left its own policy-rc.d (and
        # the machine's, saved aside) behind.
        cases = [("an install that fails", "100", True, False),
                 ("an install that succeeds", "0", True, False),
                 ("a failure, no policy before", "100", False, False),
                 ("after a killed run, the machine's own saved", "0", True, True),
                 ("after a killed run, none before", "0", False, True)]

        def run(case):
            _, apt_status, had_policy, killed_before = case
            machine = Machine(self)
            own = "#!/bin/sh\n# the machine's own\nexit 0\n"
            if had_policy or killed_before:
                os.makedirs(os.path.dirname(machine.policy))
            if had_policy:
                with open(machine.policy + (".halcyra-saved" if killed_before else ""), "w") as f:
                    f.write(own)
            if killed_before:
                with open(machine.policy, "w") as f:
                    f.write("#!/bin/sh\n# Set by scripts/install-deps while it installs: "
                            "no service starts.\nexit 101\n")
            if os.path.exists(machine.policy):
                os.chmod(machine.policy, 0o755)
            return machine, machine.run("test", FAKE_APT_STATUS=apt_status)

        for case, (machine, (status, log)) in zip(cases, each_at_once(cases, run)):
            name, apt_status, had_policy, _ = case
            with self.subTest(name):
                self.assertEqual(status != 0, apt_status != "0", log)
                self.assertTrue([line for line in log if line.startswith("apt-get install") and
                                 "| policy-rc.d: 101 |" in line], log)
                if had_policy:
                    with open(machine.policy) as f:
                        self.assertIn("the machine's own", f.read())
                else:
                    self.assertFalse(os.path.lexists(machine.policy))
                self.assertFalse(os.path.lexists(machine.policy + ".halcyra-saved"))
                self.assertEqual(machine.enabled(), [])

    def test_the_package_tools_run_through_sudo_only_when_not_root(self):
        cases = [("1000", True), ("0", False)]
        results = each_at_once(cases, lambda case: Machine(self).run("run", uid=case[0]))
        for (uid, through_sudo), (status, log) in zip(cases, results):
            with self.subTest(uid=uid):
                self.assertEqual(status, 0, log)
                apt = [line for line in log if line.startswith("apt-get")]
                sudo = [line for line in log if line.startswith("sudo ") and " apt-get " in line]
                self.assertEqual([line.split()[1] for line in apt], ["update", "install"], log)
                # Its questions are never asked, through sudo (which clears the environment) too.
                for line in apt:
                    self.assertTrue(line.endswith("| DEBIAN_FRONTEND=noninteractive"), line)
                self.assertEqual(len(sudo), 2 if through_sudo else 0, log)
                self.assertEqual(any(line.startswith("sudo npm ci") for line in log), through_sudo, log)

    def test_what_is_installed_is_not_asked_for_again(self):
        # Every package dpkg-query reports installed, and npm on PATH: apt-get is not run; with
        # one package missing, that one alone is installed.
        done = subprocess.run(["bash", "-c", "source <(sed -n '/^run_packages=(/,/^)/p;"
                               "/^test_packages=(/,/^)/p' scripts/install-deps); "
                               "printf '%s\\n' \"${run_packages[@]}\" \"${test_packages[@]}\""],
                              cwd=ROOT, capture_output=True, text=True, timeout=60)
        every = done.stdout.splitlines()
        self.assertGreater(len(every), 50)
        cases = [("run", every, set()), ("test", every, set()),
                 ("run", [p for p in every if p != "ripgrep"], {"ripgrep"})]

        def run(case):
            target, installed, _ = case
            machine = Machine(self)
            with open(machine.installed, "w") as f:
                f.write("\n".join(installed) + "\n")
            shutil.copy(os.path.join(machine.stash, "npm"), machine.bin)
            return machine.run(target)

        for (target, _, missing), (status, log) in zip(cases, each_at_once(cases, run)):
            with self.subTest(target=target, missing=missing):
                self.assertEqual(status, 0, log)
                self.assertEqual(installed_packages(log), missing, log)
                self.assertEqual(bool([line for line in log if "apt-get" in line]), bool(missing), log)


if __name__ == "__main__":
    unittest.main()
