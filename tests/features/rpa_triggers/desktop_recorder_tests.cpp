// The desktop recorder's commands on an Xvfb display: start, a second start, pause and
// resume, poll and stop, and the texts while nothing records.
#include <gtest/gtest.h>

#include <optional>

#include <X11/Xatom.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/x11_connection.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb.hpp"

namespace halcyra::rpa_triggers {
namespace {

using json::Json;

#define TEST_XI(name) HALCYRA_LAZY_FUNCTION(::halcyra::platform::xi_library(), name)
#define TEST_XTST(name) HALCYRA_LAZY_FUNCTION(::halcyra::platform::xtst_library(), name)

// Input as the user's own devices give it: XTest's device requests through Xvfb's mouse and
// keyboard, whose events carry those devices as their source. XTest's core requests (what
// xdotool and the workflows send) come from XTest's own devices instead.
class DeviceInput {
 public:
  DeviceInput() {
    int count = 0;
    XDeviceInfo* devices = TEST_XI(XListInputDevices)(display(), &count);
    for (int i = 0; i < count; ++i) {
      const std::string name = devices[i].name ? devices[i].name : "";
      if (name == "Xvfb mouse") mouse_ = TEST_XI(XOpenDevice)(display(), devices[i].id);
      if (name == "Xvfb keyboard") keyboard_ = TEST_XI(XOpenDevice)(display(), devices[i].id);
    }
    if (devices) TEST_XI(XFreeDeviceList)(devices);
  }
  ~DeviceInput() {
    if (mouse_) TEST_XI(XCloseDevice)(display(), mouse_);
    if (keyboard_) TEST_XI(XCloseDevice)(display(), keyboard_);
  }
  DeviceInput(const DeviceInput&) = delete;
  DeviceInput& operator=(const DeviceInput&) = delete;
  bool ready() const { return mouse_ && keyboard_; }

  void click(int x, int y, unsigned button) {
    int axes[2] = {x, y};
    TEST_XTST(XTestFakeDeviceMotionEvent)(display(), mouse_, False, 0, axes, 2, CurrentTime);
    TEST_XTST(XTestFakeDeviceButtonEvent)(display(), mouse_, button, True, nullptr, 0, CurrentTime);
    TEST_XTST(XTestFakeDeviceButtonEvent)(display(), mouse_, button, False, nullptr, 0, CurrentTime);
    HALCYRA_X(XSync)(display(), False);
    // Raw events carry no position: the recorder asks for the pointer's as it handles a
    // click, so the next click waits as long as a person's would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void key(KeySym sym) {
    const unsigned code = HALCYRA_X(XKeysymToKeycode)(display(), sym);
    TEST_XTST(XTestFakeDeviceKeyEvent)(display(), keyboard_, code, True, nullptr, 0, CurrentTime);
    TEST_XTST(XTestFakeDeviceKeyEvent)(display(), keyboard_, code, False, nullptr, 0, CurrentTime);
    HALCYRA_X(XSync)(display(), False);
  }

 private:
  Display* display() const { return connection_.display(); }
  platform::X11Connection connection_;
  XDevice* mouse_ = nullptr;
  XDevice* keyboard_ = nullptr;
};

std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return halcyra::testing::x_tool_output(args);
}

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

  DeviceInput user;
  ASSERT_TRUE(user.ready()) << "Xvfb offers no mouse and keyboard devices";
  ASSERT_TRUE(app.invoke("rpa_start_desktop_recorder").ok);
  user.click(150, 150, 1);
  user.click(600, 500, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopped = app.invoke("rpa_stop_desktop_recorder");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  ASSERT_EQ(stopped.value.size(), 1u) << stopped.dump();
  EXPECT_EQ(stopped.value[0]["kind"], "desktop-click");
  EXPECT_EQ(stopped.value[0]["selector"], "600,500");
  EXPECT_EQ(stopped.value[0]["text"], "right:1");
}

// Clicks, keys and wheel turns that programs inject through XTest (xdotool here, the
// workflows' own real-mouse nodes alike) are not recorded; the user's devices are.
TEST(DesktopRecorderCommands, InjectedInputIsNotRecorded) {
  std::optional<halcyra::testing::Xvfb> x;
  x.emplace();
  ASSERT_TRUE(x->running()) << "Xvfb could not start";
  halcyra::testing::TestApp app(false);
  DeviceInput user;
  ASSERT_TRUE(user.ready()) << "Xvfb offers no mouse and keyboard devices";
  ASSERT_TRUE(app.invoke("rpa_start_desktop_recorder").ok);
  xdotool({"mousemove", "300", "300", "click", "1"});
  xdotool({"click", "5", "click", "7"});
  xdotool({"key", "Escape", "type", "abc"});
  xdotool({"mousemove", "10", "10", "mousedown", "1", "mousemove", "200", "200", "mouseup", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto polled = app.invoke("rpa_poll_desktop_recorder");
  ASSERT_TRUE(polled.ok) << polled.error;
  auto stopped = app.invoke("rpa_stop_desktop_recorder");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(polled.value, Json::array());
  EXPECT_EQ(stopped.value, Json::array());

  // The same kinds of input from the user's devices are.
  ASSERT_TRUE(app.invoke("rpa_start_desktop_recorder").ok);
  user.click(400, 410, 1);
  user.key(XK_Escape);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stopped = app.invoke("rpa_stop_desktop_recorder");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  ASSERT_EQ(stopped.value.size(), 2u) << stopped.dump();
  EXPECT_EQ(stopped.value[0]["selector"], "400,410");
  EXPECT_EQ(stopped.value[1]["kind"], "desktop-key");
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
