// Every end of the desktop entry under a display goes through the back end's orderly exit: its
// window destroyed by another X client (as `xdotool windowclose` does), and the X server gone (a
// crashed display, a logout). Each time bridge.json goes, the database is checkpointed (no
// write-ahead log or shared memory left) and the log's last line says the process ended. A
// display that takes connections and never answers is given up at the start, with a text that
// says so, and the bridge is served as without a display.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/program/support/program_process.hpp"
#include "tests/support/sanitizer.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/xvfb.hpp"

namespace halcyra::program {
namespace {

using Clock = std::chrono::steady_clock;

// The ids of the windows of that name on the test's display.
std::vector<std::string> window_ids(const std::string& name) {
  return lines_of(testing::x_tool_output({"xdotool", "search", "--name", "^" + name + "$"}));
}

class DesktopExit : public ProcessTest {
 protected:
  // What shows that the back end's end ran its course, whatever ended it.
  static void expect_orderly_end(Child& child, const fs::path& data) {
    EXPECT_EQ(child.err().find("shutdown took too long"), std::string::npos)
        << "the watchdog ended the process: " << child.err();
    EXPECT_FALSE(fs::exists(data / "bridge.json"));
    EXPECT_FALSE(fs::exists(data / "database" / "Halcyra.db-wal"));
    EXPECT_FALSE(fs::exists(data / "database" / "Halcyra.db-shm"));
    auto lines = lines_of(read_file(data / "logs" / "ferrowind.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Ferrowind ended on SIGTERM, exit code"), std::string::npos)
        << lines.back();
  }
};

TEST_F(DesktopExit, TheWindowDestroyedOrTheDisplayGoneEndsByTheOrderlyExit) {
  struct Way {
    const char* name;
    int code;
    std::function<void(testing::Xvfb&, const std::string& window)> end;
  };
  const std::vector<Way> ways = {
      {"window destroyed by another client", 0,
       [](testing::Xvfb&, const std::string& window) {
         testing::x_tool_output({"xdotool", "windowclose", window});
       }},
      {"X server killed", 1, [](testing::Xvfb& xvfb, const std::string&) { xvfb.kill(); }},
  };
  // LeakSanitizer's check at the end cannot stop the threads of a process with a display open
  // (its tracer faults there) and then ends the program with 1: the ends are looked at without it.
  if (halcyra::testing::running_under_sanitizer()) {
    const char* given = std::getenv("ASAN_OPTIONS");
    set_env("ASAN_OPTIONS", std::string(given ? given : "") + ":detect_leaks=0");
  }
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
    set_env("DISPLAY", xvfb.display());
    const fs::path data = root() / ("data-" + std::to_string(++n));
    auto child = start({"--data-dir", data.string()});
    ASSERT_TRUE(wait_for_bridge(data)) << child->err();
    std::vector<std::string> ids;
    ASSERT_TRUE(wait_until([&] { return (ids = window_ids("Halcyra")).size() == 1; }, 60s))
        << child->err();
    // The database is in use in write-ahead mode while the back end runs.
    ASSERT_TRUE(fs::exists(data / "database" / "Halcyra.db-wal"));

    way.end(xvfb, ids[0]);
    EXPECT_EQ(child->wait_exit(20s), way.code) << child->err();
    expect_orderly_end(*child, data);
  }
}

TEST_F(DesktopExit, ADisplayThatNeverAnswersIsGivenUpAndTheBridgeServed) {
  // Xlib reaches display N of a host on TCP port 6000 + N; the listener's backlog takes the
  // connection, and nothing ever answers it.
  std::uint16_t port = 0;
  const int listener = testing::listen_on_free_loopback_port(port);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_listener{listener};
  if (port <= 6000) GTEST_SKIP() << "the free port " << port << " is below X's range";
  set_env("DISPLAY", "127.0.0.1:" + std::to_string(port - 6000));
  const fs::path data = root() / "data";
  const auto begun = Clock::now();
  auto child = start({"--data-dir", data.string()});
  ASSERT_TRUE(wait_for_bridge(data)) << child->err();
  EXPECT_LT(Clock::now() - begun, 25s);
  EXPECT_NE(child->err().find("did not answer within 5 seconds: running without windows, "
                              "serving the bridge"),
            std::string::npos)
      << child->err();
  ASSERT_TRUE(wait_for_log_line(data, "did not answer: running without windows"));
  expect_orderly_exit(*child);
  expect_orderly_end(*child, data);
}

}  // namespace
}  // namespace halcyra::program
