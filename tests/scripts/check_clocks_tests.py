"""The check for waits on a fixed clock, on the real tree and on small trees of planted lines."""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT
import check_support


def run_check(root):
    return check_support.run_check("check-clocks", root)


def plant(root, path, body):
    target = os.path.join(root, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w", encoding="utf-8") as f:
        f.write("#include <poll.h>\nnamespace halcyra::x {\nvoid f(int fd, int wake) {\n" +
                body + "\n}\n}  // namespace halcyra::x\n")


class ClockCheck(unittest.TestCase):
    def test_the_tree_has_no_wait_on_a_clock_beyond_its_listed_exceptions(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_planted_waits(self):
        # (body of a function, reported)
        cases = [
            # Constant time-outs, however spelled.
            ("pollfd p{fd, POLLIN, 0};\n::poll(&p, 1, 250);", True),
            ("constexpr int kPollMillis = 20;\n::poll(nullptr, 0, kPollMillis);", True),
            ("const int wait_ms = 2 * 500;\n::epoll_wait(fd, nullptr, 8,\n    wait_ms);", True),
            ("::poll(nullptr, 0, static_cast<int>(std::chrono::milliseconds(250).count()));",
             True),
            ("timeval limit{0, 500000};\n"
             "::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);", True),
            ("int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 20);", True),
            ("set_read_timeout(fd, 20s);", True),
            ("while (true) {\n  work();\n  std::this_thread::sleep_for(std::chrono::milliseconds(50));\n}",
             True),
            ("while (!stopped) std::this_thread::sleep_for(100ms);", True),
            ("do {\n  usleep(1000);\n} while (!done);", True),
            # Waits cut into slices of a constant, to look at a stop between them.
            ("auto read = socket.read(std::min(deadline, now + std::chrono::milliseconds(400)));",
             True),
            ("constexpr auto kReadSlice = std::chrono::milliseconds(100);\n"
             "pump(std::min(Clock::now() + kReadSlice, deadline));", True),
            # Waits on descriptors, or until a computed due time.
            ("::poll(nullptr, 0, -1);\n::epoll_wait(fd, nullptr, 8, 0);", False),
            ("auto left = deadline - now;\n::poll(nullptr, 0, static_cast<int>(left.count()));",
             False),
            ("::epoll_wait(fd, nullptr, 8, sleep_ms());", False),
            ("timeval tv{};\ntv.tv_sec = limit.count();\n"
             "::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);", False),
            ("timeval none{0, 0};\n"
             "::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);", False),
            ("set_read_timeout(fd, 0ms);\nssh_channel_read_timeout(ch, b, 4, 0, left_ms);", False),
            ("bool set_read_timeout(int fd, std::chrono::milliseconds limit);", False),
            # Sleeps that are pauses between a bounded number of tries, or outside a loop.
            ("std::this_thread::sleep_for(std::chrono::milliseconds(150));", False),
            ("for (int i = 0; i < 8; ++i) std::this_thread::sleep_for(150ms);", False),
            ("for (;;) {\n  if (Clock::now() >= deadline) throw 1;\n"
             "  std::this_thread::sleep_for(200ms);\n}", False),
            ("while (!done) std::this_thread::sleep_for(until - Clock::now());", False),
            ("deadline = std::min(deadline, Clock::now() + bound);\n"
             "pump(std::min(deadline, last_activity + std::chrono::milliseconds(500)));", False),
            # A condition variable's wait in a loop with a fixed step.
            ("auto next_tick = std::chrono::steady_clock::now();\nwhile (true) {\n"
             "  std::unique_lock<std::mutex> lock(m);\n"
             "  if (wake.wait_until(lock, next_tick, [&] { return stopped; })) break;\n"
             "  next_tick += std::chrono::milliseconds(200);\n}", True),
            ("for (;;) {\n  std::unique_lock<std::mutex> guard(m);\n"
             "  cv.wait_for(guard, std::chrono::seconds(1), [&] { return done; });\n  tick();\n}",
             True),
            ("constexpr auto kStep = std::chrono::milliseconds(50);\nwhile (!done) {\n"
             "  std::unique_lock<std::mutex> lock(m);\n  due = due + kStep;\n"
             "  state_.wake.wait_until(lock, due);\n}", True),
            ("while (!done) {\n  std::unique_lock<std::mutex> lock(m);\n"
             "  cv.wait_until(lock, std::chrono::steady_clock::now() + 250ms);\n}", True),
            ("for (;;) {\n  std::unique_lock lock(m);\n"
             "  cv.wait_for(lock, stop_token, std::chrono::milliseconds(200), [] { return f; });\n}",
             True),
            # Condition waits told of what changed, or until a computed due time, or outside a loop.
            ("while (true) {\n  std::unique_lock<std::mutex> lock(m);\n"
             "  wake.wait(lock, [&] { return stopped || told; });\n  look();\n}", False),
            ("for (;;) {\n  std::unique_lock<std::mutex> lock(m);\n"
             "  wake.wait_until(lock, pending.deadline, [&] { return stopping; });\n}", False),
            ("while (!done) {\n  std::unique_lock<std::mutex> lock(m);\n  due = next_due();\n"
             "  cv.wait_until(lock, due);\n}", False),
            ("std::unique_lock<std::mutex> lock(m);\n"
             "cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; });", False),
            # A library's fixed poll, and its waits until a due time it gives.
            ("curl_multi_poll(multi, nullptr, 0, 1000, nullptr);", True),
            ("constexpr int kCurlWait = 500;\ncurl_multi_wait(m, nullptr, 0, kCurlWait, &n);", True),
            ("CURLcode code = curl_easy_perform(handle);", True),
            ("long due = -1;\ncurl_multi_timeout(m, &due);\n"
             "curl_multi_poll(m, nullptr, 0, due < 0 ? kNothingDue : int(due), nullptr);", False),
            ("CURLcode curl_easy_perform(CURL* handle) { return forward(handle); }", False),
            # Words in comments and strings are not code.
            ("// ::poll(&p, 1, 250) once woke on a clock\nconst char* t = \"poll(p, 1, 9)\";",
             False),
        ]
        for body, reported in cases:
            with self.subTest(body=body), tempfile.TemporaryDirectory() as work:
                path = "src/features/x/waits.cpp"
                plant(work, path, body)
                code, out = run_check(work)
                if reported:
                    self.assertEqual(code, 1, out)
                    self.assertTrue(out.startswith(path + ":"), out)
                    self.assertEqual(len(out.strip().splitlines()), 1, out)
                else:
                    self.assertEqual((code, out), (0, ""))

    def test_the_line_named_is_the_call_and_a_listed_exception_passes(self):
        with tempfile.TemporaryDirectory() as work:
            plant(work, "src/features/x/waits.cpp", "int a = 0;\n\n::poll(nullptr, 0, 1000);")
            code, out = run_check(work)
            self.assertEqual(code, 1, out)
            self.assertTrue(out.startswith("src/features/x/waits.cpp:6: a poll with a constant"),
                            out)
            # The same kind of call in a file the list names (a device's answer to a probe).
            plant(work, "src/features/scrcpy_link/actions.cpp",
                  "pollfd p{fd, POLLOUT, 0};\nif (::poll(&p, 1, 1000) == 1) return;")
            os.remove(os.path.join(work, "src/features/x/waits.cpp"))
            self.assertEqual(run_check(work), (0, ""))


if __name__ == "__main__":
    unittest.main()
