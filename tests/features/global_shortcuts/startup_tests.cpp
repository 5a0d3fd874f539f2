// The built program: start-up migrates and registers the screenshot shortcuts, and a press
// reaches the front end's event stream; without a display start-up logs why and goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/event_stream.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/global_shortcuts/xvfb_display.hpp"

namespace halcyra::global_shortcuts {
namespace {

namespace fs = std::filesystem;

// `ferrowind serve` over a data folder of its own, on the given display (none when empty).
class Server : public testing::ServedProgram {
 public:
  Server(const fs::path& scratch, const std::string& display)
      : ServedProgram(FERROWIND_EXE, scratch,
                      display.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"DISPLAY=" + display}) {}
};

TEST(ScreenshotShortcutStartup, WithoutDisplayStartUpLogsTheFailureAndGoesOn) {
  testing::TempDir scratch;
  Server server(scratch.path(), "");
  ASSERT_TRUE(server.bridge());
  EXPECT_TRUE(server.log_contains(
      "[WARN] register screenshot global shortcuts failed: 注册全局截图快捷键 Control+Alt+"))
      << server.log();
  EXPECT_TRUE(server.log_contains("global shortcuts initialized"));
}

TEST(ScreenshotShortcutStartup, APressReachesTheEventStream) {
  HALCYRA_REQUIRE_XVFB(x);
  testing::TempDir scratch;
  Server server(scratch.path(), x.name());
  auto bridge = server.bridge();
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(server.log_contains("global shortcuts initialized"));
  EXPECT_EQ(server.log().find("register screenshot global shortcuts failed"),
            std::string::npos);
  testing::EventStreamReader events(bridge->first, bridge->second);
  ASSERT_EQ(events.wait_open(), 200);
  ASSERT_TRUE(x.press("ctrl+alt+a"));
  std::optional<testing::EventStreamReader::Frame> frame;
  while ((frame = events.next()) && frame->event != "screenshot-global-captured") {
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->value()["type"], "region");
  EXPECT_EQ(frame->value()["result"]["success"], false);
}

}  // namespace
}  // namespace halcyra::global_shortcuts
