"""The check that programs are started only through the child-process facility, on the real tree
and on small trees with a start of its own planted (refused, or passed where it is the facility's
or the reviewed list's)."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-child-starts", root)


class ChildStartCheck(unittest.TestCase):
    def test_the_tree_starts_programs_through_the_facility(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_starts(self):
        # (path, source, line reported and the start of its reason, or None when it passes)
        bypass = "starts a program past the child-process facility"
        own_start = "a start of the facility's own that never calls refuse_nul_in_start"
        uncontained = "a child started with contain false outlives its job"
        kept_left = "keep_left_running lets what the child leaves running outlive its job"
        own_handle = "a child run on a handle of its own waits on it its own way"
        # The runner the media nodes once had: the drain's end, then a wait without a limit.
        pipes_then_child = ("MediaRun run_media_child() {\n"
                            "  platform::ChildProcess child = platform::ChildProcess::spawn(o);\n"
                            "  platform::OutputDrain drain(child);\n  drain.wait();\n"
                            "  run.exit_code = child.wait();\n}\n")
        cases = [
            ("src/features/x/run.cpp", "void f() {\n  ::execvp(argv[0], argv);\n}\n", (2, "execvp " + bypass)),
            ("src/features/x/run.cpp", "void f() { execve(p, a, e); }\n", (1, "execve " + bypass)),
            ("src/features/x/run.cpp", "void f() { execl(\"/bin/sh\", \"sh\", nullptr); }\n", (1, "execl " + bypass)),
            ("src/features/x/run.cpp", "void f() { posix_spawnp(&pid, p, 0, 0, a, e); }\n", (1, "posix_spawnp " + bypass)),
            ("src/features/x/run.cpp", "void f() {\n\n  pid_t pid = ::fork();\n}\n", (3, "fork " + bypass)),
            ("src/features/x/run.cpp", "void f() { vfork(); }\n", (1, "vfork " + bypass)),
            ("src/features/x/run.cpp", "void f() { FILE* p = popen(text.c_str(), \"r\"); }\n", (1, "popen " + bypass)),
            ("src/features/x/run.cpp", "void f() { std::system(text.c_str()); }\n", (1, "system " + bypass)),
            ("src/features/x/run.cpp", "void f() { ::system(text.c_str()); }\n", (1, "system " + bypass)),
            ("src/features/x/run.cpp", "void f() { g_spawn_async(0, a, 0, 0, 0, 0, 0, 0); }\n", (1, "g_spawn_async " + bypass)),
            ("src/features/x/run.cpp", "void f() { syscall(SYS_execve, p, a, e); }\n", (1, "a raw exec system call " + bypass)),
            ("src/platform/desktop/x.cpp", "void f() { forkpty(&m, 0, 0, 0); }\n", (1, "forkpty " + bypass)),
            ("src/platform/process/other.cpp", "void f() {\n  ::execve(p, a, e);\n}\n", (2, own_start)),
            # The facility with its refusal, the reviewed helper, and what only looks like a start.
            ("src/platform/process/other.cpp",
             "void f() { refuse_nul_in_start(argv, cwd, env); ::fork(); ::execve(p, a, e); }\n", None),
            ("src/platform/process/other.cpp", "void f() { pid = ::fork(); execute(job); }\n", None),
            ("src/helpers/git_ssh/main.cpp", "int main() { ::execvp(program, args.data()); }\n", None),
            ("src/features/x/run.cpp", "void f() { runner.system(); obj->fork(); util::system(1); }\n", None),
            ("src/features/x/run.cpp", "void f() { throw std::system_error(e, std::generic_category()); }\n", None),
            ("src/features/x/run.cpp", "void f() { voice_clone(a); prefork(1); execute(x); }\n", None),
            ("src/features/x/run.cpp", "// ::execvp(a, b); system(x)\nconst char* t = \"popen(x)\";\n", None),
            ("src/features/x/run.cpp", "/* fork();\n   execve(p, a, e) */ int a;\n", None),
            # A child that outlives its job: refused but in the facility and the reviewed list.
            ("src/features/x/run.cpp", "void f() {\n  options.contain = false;\n}\n", (2, uncontained)),
            ("src/features/x/run.cpp", "void f() { o->contain=false; }\n", (1, uncontained)),
            ("src/features/x/run.cpp", "void f() { options.contain = true; }\n", None),
            ("src/features/x/run.cpp", "// options.contain = false;\nint a;\n", None),
            ("src/platform/process/other.cpp", "void f() { options.contain = false; }\n", None),
            ("src/platform/desktop/clipboard.cpp", "void f() { options.contain = false; }\n", None),
            ("src/features/x/run.cpp", "void f() {\n  o.keep_left_running = true;\n}\n", (2, kept_left)),
            ("src/features/shell/shell_runner.cpp", "void f() { o.keep_left_running = true; }\n", None),
            # A one-shot run on a handle of its own, refused but in the facility and the reviewed
            # keepers of their children.
            ("src/features/media/tools.cpp", pipes_then_child, (2, own_handle)),
            ("src/features/adb/adb.cpp",
             "AdbRun run_reading() {\n  child.emplace(platform::ChildProcess::spawn(options));\n"
             "  while (fds[0] >= 0) ::poll(polls, 2, 1000);\n}\n", (2, own_handle)),
            ("src/features/x/run.cpp", "auto c = ChildProcess :: spawn(o);\n", (1, own_handle)),
            ("src/features/x/run.cpp",
             "auto r = platform::run_child_to_end(o, std::nullopt, 5s, stop.get());\n", None),
            ("src/platform/process/other.cpp", "auto c = ChildProcess::spawn(o);\n", None),
            ("src/features/lsp/servers.cpp", "auto c = platform::ChildProcess::spawn(o);\n", None),
        ]
        # Every run bounded, and ended where its caller can leave.
        limitless = "runs a program without a time limit"
        stopless = "runs a program with no stop"
        lines = ("void f() {{\n  {}\n  auto r = platform::run_child_lines(\n      o, [&](std::string_view l) {{ return g(l, 1); }},\n"
                 "      1 << 20, std::nullopt, false{});\n}}\n")
        cases += [
            ("src/features/x/run.cpp", "auto r = platform::run_child_to_end(o, input);\n",
             (1, "run_child_to_end " + limitless)),
            ("src/features/x/run.cpp", "void f() {\n  run_child_to_end(f(a, b), std::nullopt, std::nullopt, s);\n}\n",
             (2, "run_child_to_end " + limitless)),
            ("src/features/x/run.cpp", "auto r = run_child_to_end(o, std::nullopt, kLimit);\n",
             (1, "run_child_to_end " + stopless)),
            ("src/features/x/run.cpp", "auto r = platform::run_capture({\"xdg-open\", t});\n",
             (1, "run_capture " + limitless)),
            ("src/features/x/run.cpp", lines.format("", ""), (3, "run_child_lines " + limitless)),
            ("src/features/x/run.cpp", lines.format("", ", kLimit"), (3, "run_child_lines " + stopless)),
            ("src/features/x/run.cpp", lines.format("o.stop_fd = stop.get();", ", kLimit"), None),
            ("src/features/x/run.cpp",
             "void f() {\n  o.stop_fd = s;\n  run_child_records(o, kNul, on_name, 1 << 20);\n}\n",
             (3, "run_child_records " + limitless)),
            ("src/features/x/run.cpp",
             "auto r = run_child_records(o, kNul, on_name, 1 << 20, kLimit);\n",
             (1, "run_child_records " + stopless)),
            # The reviewed places: zenity waits for the user; a short limit alone.
            ("src/platform/desktop/dialogs.cpp", "auto r = run_capture(argv);\n", None),
            ("src/platform/desktop/tray.cpp", "auto r = run_child_to_end(o, std::nullopt, 3s);\n", None),
        ]
        check_support.assert_planted_files(self, "check-child-starts", cases)


if __name__ == "__main__":
    unittest.main()
