// The desktop recorder's commands on an Xvfb display: start, a second start, pause and
// resume, poll and stop, and the texts while nothing records.
#include <gtest/gtest.h>

#include <optional>

#include <X11/Xatom.h>
#include <unistd.h>

#include <thread>

#include "platform/x11_connection.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb.hpp"

namespace halcyra::rpa_triggers {
namespace {

using json::Json;

TEST(DesktopRecorderCommands, StartPauseAndStopAnswerTheirTexts) {
  // The display outlives the application, whose end stops the last recording.
  std::optional<halcyra::testing::Xvfb> x;
  halcyra::testing::TestApp app(false);
  auto error_of = [&](const std::string& command, const Json& args = Json::object()) {
    auto r = app.invoke(command, args);
    EXPECT_FALSE(r.ok) << command << " " << r.dump();
    return r.error;
  };
  auto value_of = [&](const std::string& command, const Json& args = Json::object()) {
    auto r = app.invoke(command, args);
    EXPECT_TRUE(r.ok) << command << " " << r.error;
    return r.value;
  };
  // Nothing records yet.
  EXPECT_EQ(error_of("rpa_set_desktop_recorder_paused", {{"paused", true}}), "桌面录制还没有开始");
  EXPECT_EQ(value_of("rpa_poll_desktop_recorder"), Json::array());
  EXPECT_EQ(value_of("rpa_stop_desktop_recorder"), Json::array());
  EXPECT_FALSE(app.invoke("rpa_set_desktop_recorder_paused", {{"paused", "yes"}}).ok);

  x.emplace();
  ASSERT_TRUE(x->running()) << "Xvfb could not start";
  EXPECT_EQ(value_of("rpa_start_desktop_recorder"), Json());
  EXPECT_EQ(error_of("rpa_start_desktop_recorder"), "桌面录制已经在进行");
  EXPECT_EQ(value_of("rpa_set_desktop_recorder_paused", {{"paused", true}}), Json());
  EXPECT_EQ(value_of("rpa_set_desktop_recorder_paused", {{"paused", false}}), Json());
  EXPECT_TRUE(value_of("rpa_poll_desktop_recorder").is_array());
  EXPECT_TRUE(value_of("rpa_stop_desktop_recorder").is_array());
  EXPECT_EQ(error_of("rpa_set_desktop_recorder_paused", {{"paused", false}}), "桌面录制还没有开始");
  // A new recording can start at once, and the app's end stops it.
  EXPECT_EQ(value_of("rpa_start_desktop_recorder"), Json());
}

TEST(DesktopRecorderCommands, ClicksElsewhereAreRecordedAndOnOurOwnWindowNot) {
  std::optional<halcyra::testing::Xvfb> x;
  x.emplace();
  ASSERT_TRUE(x->running()) << "Xvfb could not start";
  halcyra::testing::TestApp app(false);
  // A window of this process at 100,100, 200 × 200, named by its _NET_WM_PID.
  platform::X11Connection own;
  Display* d = own.display();
  Window w = HALCYRA_X(XCreateSimpleWindow)(d, own.root(), 100, 100, 200, 200, 0, 0, 0);
  unsigned long pid = static_cast<unsigned long>(::getpid());
  HALCYRA_X(XChangeProperty)(d, w, HALCYRA_X(XInternAtom)(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                             PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  HALCYRA_X(XMapWindow)(d, w);
  HALCYRA_X(XSync)(d, False);

  ASSERT_TRUE(app.invoke("rpa_start_desktop_recorder").ok);
  auto xdotool = [](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return halcyra::testing::x_tool_output(args);
  };
  xdotool({"mousemove", "150", "150", "click", "1"});
  xdotool({"mousemove", "600", "500", "click", "3"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopped = app.invoke("rpa_stop_desktop_recorder");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  ASSERT_EQ(stopped.value.size(), 1u) << stopped.dump();
  EXPECT_EQ(stopped.value[0]["kind"], "desktop-click");
  EXPECT_EQ(stopped.value[0]["selector"], "600,500");
  EXPECT_EQ(stopped.value[0]["text"], "right:1");
}

TEST(DesktopRecorderCommands, WithoutADisplayTheStartFailsAndLeavesNothingRunning) {
  halcyra::testing::TestApp app(false);
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":9997", 1);
  auto r = app.invoke("rpa_start_desktop_recorder");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("安装鼠标钩子失败（")) << r.error;
  EXPECT_EQ(app.invoke("rpa_set_desktop_recorder_paused", {{"paused", true}}).error,
            "桌面录制还没有开始");
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace halcyra::rpa_triggers
