// The desktop and Android node families as the node executor runs them: on an Xvfb screen
// (template search, the real mouse) and against a stand-in adb in the app's SDK folder.
#include <gtest/gtest.h>

#include <X11/extensions/XInput2.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "features/rpa_triggers/device_nodes.hpp"
#include "features/rpa_triggers/screen_match.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/x11_connection.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/features/rpa_triggers/screen_support.hpp"
#include "util/files.hpp"

namespace halcyra::rpa_triggers {
namespace {

namespace fs = std::filesystem;

class DeviceNodes : public rpa::testing::RpaNodeTest {
 protected:
  DeviceNodes() : RpaNodeTest("exec-1", "wf-1") { install_device_node_families(app_.app()); }

  fs::path adb_dir() { return app_.data_dir() / "AndroidSDK" / "platform-tools"; }
  // One online device; each call's arguments go to calls.txt, one line each.
  void stand_in_adb() {
    fs::create_directories(adb_dir());
    util::write_file(adb_dir() / "devices.txt", "List of devices attached\nemulator-5554\tdevice\n");
    util::write_file(adb_dir() / "adb",
                     "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                     "if [ \"$1\" = devices ]; then cat \"$d/devices.txt\"; exit 0; fi\n"
                     "echo \"$*\" >> \"$d/calls.txt\"\n"
                     "case \"$*\" in *screencap*) cat \"$d/screen.png\" ;;"
                     " *dumpsys*) printf 'a\\n  mCurrentFocus=Window{1 u0 com.x/.Main}\\nb\\n' ;;"
                     " *echo*) printf 'hi\\n' ;; esac\n");
    ::chmod((adb_dir() / "adb").c_str(), 0755);
    util::write_file(adb_dir() / "screen.png", screen_png());
  }
  static std::string screen_png() {
    platform::RgbaImage image;
    image.width = 4;
    image.height = 2;
    image.pixels.assign(4 * 2 * 4, '\x7f');
    return platform::encode_png(image);
  }
  std::string take_calls() {
    fs::path file = adb_dir() / "calls.txt";
    if (!fs::exists(file)) return "";
    std::string text = util::read_file(file);
    fs::remove(file);
    return text;
  }
};

TEST_F(DeviceNodes, MobileKindsRunTheirAdbCommands) {
  stand_in_adb();
  struct Case {
    std::string kind;
    json::Json config;
    std::string message;  // "" when not compared
    std::string calls;
  };
  const std::vector<Case> cases = {
      {"mobileTap", {{"x", -5}, {"y", 10}}, "已点击 (-5, 10)",
       "-s emulator-5554 shell input tap -5 10\n"},
      {"mobileLongPress", {{"x", 540}, {"y", 1200}, {"deviceSerial", " emulator-5554 "}}, "",
       "-s emulator-5554 shell input swipe 540 1200 540 1200 800\n"},
      {"mobileSwipe", {{"x1", 1}, {"y1", 2}, {"x2", 3.4}, {"y2", 4.5}, {"durationMs", 0}}, "已滑动",
       "-s emulator-5554 shell input swipe 1 2 3 5 50\n"},
      {"mobileInputText", {{"text", "a b'c"}}, "已输入文本",
       "-s emulator-5554 shell input text 'a%sb'\\''c'\n"},
      {"mobileKeyEvent", {{"keyCode", "KEYCODE_HOME"}}, "", "-s emulator-5554 shell input keyevent KEYCODE_HOME\n"},
      {"mobileKeyEvent", {{"keyCode", "3;reboot"}}, "failed: 按键不合法：3;reboot", ""},
      {"mobileLaunchApp", {{"packageName", "com.x"}}, "已启动应用 com.x",
       "-s emulator-5554 shell monkey -p com.x -c android.intent.category.LAUNCHER 1\n"},
      {"mobileStopApp", {{"packageName", "com.x; reboot"}}, "failed: 包名不合法：com.x; reboot", ""},
      {"mobileStopApp", {{"packageName", "com.x"}}, "", "-s emulator-5554 shell am force-stop com.x\n"},
      {"mobileOpenUrl", {{"url", "https://a/?q=1&b='"}}, "",
       "-s emulator-5554 shell am start -a android.intent.action.VIEW -d 'https://a/?q=1&b='\\'''\n"},
      {"mobileShell", {{"command", "echo hi"}}, "结果：hi\n", "-s emulator-5554 shell echo hi\n"},
      {"mobileCurrentApp", json::Json::object(), "结果：mCurrentFocus=Window{1 u0 com.x/.Main}",
       "-s emulator-5554 shell dumpsys window\n"},
      {"mobileTap", {{"x", 1}, {"y", 1}, {"deviceSerial", "other"}}, "failed: 设备 other 不在线。",
       ""},
      {"mobileClickImage", json::Json::object(),
       "failed: 节点类型 mobileClickImage 所属的功能（Android device）在此版本中尚未提供", ""},
  };
  for (const auto& c : cases) {
    const std::string message = run(c.kind, c.config);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.kind;
    }
    EXPECT_EQ(take_calls(), c.calls) << c.kind << ": " << message;
  }
}

TEST_F(DeviceNodes, AMobileScreenshotLandsInTheRunsFolder) {
  stand_in_adb();
  const json::Json saved = out("mobileScreenshot", json::Json::object());
  ASSERT_TRUE(saved.is_string()) << saved.dump();
  const fs::path file = saved.get<std::string>();
  EXPECT_TRUE(file.filename().string().ends_with("-screen.png")) << file;
  EXPECT_EQ(file.parent_path().filename(), "exec-1");
  EXPECT_EQ(util::read_file(file), screen_png());
}

// An adb that writes the whole picture and ends, leaving a process that holds its output: the
// node has its picture at adb's end, not at the holder's.
TEST_F(DeviceNodes, AScreenshotIsSavedWhenAdbEndsWhateverHoldsItsOutput) {
  stand_in_adb();
  util::write_file(adb_dir() / "adb",
                   "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                   "if [ \"$1\" = devices ]; then cat \"$d/devices.txt\"; exit 0; fi\n"
                   "cat \"$d/screen.png\"\n"
                   "sh -c 'echo $$ > \"$0/holder.pid\"; exec sleep 60' \"$d\" &\nexit 0\n");
  ::chmod((adb_dir() / "adb").c_str(), 0755);
  const auto begun = std::chrono::steady_clock::now();
  const json::Json saved = out("mobileScreenshot", json::Json::object());
  // A bound, not a speed claim: far short of the holder's sleep and of adb's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  ASSERT_TRUE(saved.is_string()) << saved.dump();
  EXPECT_EQ(util::read_file(saved.get<std::string>()), screen_png());
  // adb is not contained (its server serves every client): the holder is this test's to end.
  const pid_t holder = halcyra::testing::written_pid(adb_dir() / "holder.pid");
  if (holder > 0) ::kill(holder, SIGKILL);
}

// The run's stop reaches adb itself, not only the node's wait: an adb that hangs on the device's
// answer is gone soon after the stop, whatever it does to its output.
TEST_F(DeviceNodes, TheStopEndsAHangingAdb) {
  for (const std::string kind : {"mobileScreenshot", "mobileShell"}) {
    SCOPED_TRACE(kind);
    stand_in_adb();
    fs::remove(adb_dir() / "hung.pid");
    util::write_file(adb_dir() / "adb",
                     "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                     "if [ \"$1\" = devices ]; then cat \"$d/devices.txt\"; exit 0; fi\n"
                     "echo $$ > \"$d/hung.pid\"\nexec >&- 2>&-\nexec sleep 60\n");
    ::chmod((adb_dir() / "adb").c_str(), 0755);
    std::string answer;
    std::thread node([&] { answer = run(kind, {{"command", "echo"}}); });
    const pid_t hung = halcyra::testing::written_pid(adb_dir() / "hung.pid");
    EXPECT_GT(hung, 0) << "adb never ran";
    stop_.request_stop();
    node.join();
    EXPECT_EQ(answer, "failed: 流程已停止");
    if (hung > 0) {
      EXPECT_TRUE(halcyra::testing::gone_within(hung, std::chrono::seconds(3)))
          << "adb outlived the run's stop";
      if (halcyra::testing::running(hung)) ::kill(hung, SIGKILL);
    }
    stop_ = std::stop_source();
    ctx_.stop_signal = stop_.get_token();
  }
}

TEST_F(DeviceNodes, AStoppedRunStartsNoDeviceWork) {
  stand_in_adb();
  stop_.request_stop();
  for (const std::string kind : {"mobileTap", "mobileShell", "mobileScreenshot", "realMouseMove"})
    EXPECT_EQ(run(kind, {{"command", "echo"}}), "failed: 流程已停止") << kind;
  EXPECT_EQ(take_calls(), "");
}

TEST_F(DeviceNodes, DesktopParametersAreCheckedBeforeTheScreen) {
  EXPECT_EQ(run("realMouseScroll", {{"delta", 101}}), "failed: 滚轮 delta 必须在 -100 到 100");
  EXPECT_EQ(run("realMouseScroll", {{"delta", -101}}), "failed: 滚轮 delta 必须在 -100 到 100");
  EXPECT_EQ(run("screenImageClick", {{"path", "  "}}), "failed: 模板图片路径不能为空");
  EXPECT_EQ(run("windowActivate", json::Json::object()),
            "failed: 节点类型 windowActivate 所属的功能（real input, windows, UI automation and "
            "screen images）在此版本中尚未提供");
}

#define TEST_XI(name) HALCYRA_LAZY_FUNCTION(::halcyra::platform::xi_library(), name)

// The buttons pressed on the display from now on, by any client, as XInput 2's raw events
// tell them.
class ButtonPresses {
 public:
  ButtonPresses() {
    Display* d = connection_.display();
    int event = 0, error = 0;
    HALCYRA_X(XQueryExtension)(d, "XInputExtension", &opcode_, &event, &error);
    int major = 2, minor = 2;
    TEST_XI(XIQueryVersion)(d, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    TEST_XI(XISelectEvents)(d, DefaultRootWindow(d), &mask, 1);
    HALCYRA_X(XSync)(d, False);
  }
  // The buttons pressed since the last call, in order.
  std::vector<int> take() {
    Display* d = connection_.display();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HALCYRA_X(XSync)(d, False);
    std::vector<int> buttons;
    while (HALCYRA_X(XPending)(d) > 0) {
      XEvent event;
      HALCYRA_X(XNextEvent)(d, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
          !HALCYRA_X(XGetEventData)(d, cookie))
        continue;
      buttons.push_back(static_cast<const XIRawEvent*>(cookie->data)->detail);
      HALCYRA_X(XFreeEventData)(d, cookie);
    }
    return buttons;
  }

 private:
  platform::X11Connection connection_;
  int opcode_ = 0;
};

std::string mouse_at() { return halcyra::testing::x_tool_output({"xdotool", "getmouselocation"}); }

TEST_F(DeviceNodes, DesktopKindsActOnTheScreen) {
  halcyra::testing::Xvfb x;
  ASSERT_TRUE(x.running()) << "Xvfb could not start";
  halcyra::testing::TempDir dir;
  testing::set_random_root(dir.path(), 7);
  util::write_file(dir.path() / "cut.png",
                   platform::encode_png(testing::crop(capture_primary_screen(), 600, 300, 64, 64)));
  platform::RgbaImage flat;
  flat.width = flat.height = 64;
  flat.pixels.assign(64 * 64 * 4, '\xff');
  util::write_file(dir.path() / "flat.png", platform::encode_png(flat));
  const std::string cut = (dir.path() / "cut.png").string();
  const std::string flat_png = (dir.path() / "flat.png").string();

  EXPECT_EQ(run("screenImageExists", {{"path", cut}}), "屏幕图像存在");
  EXPECT_EQ(run("screenImageExists", {{"path", flat_png}, {"confidence", 0.1}}), "屏幕图像不存在");
  EXPECT_EQ(run("screenImageWait", {{"path", flat_png}, {"timeoutMs", 0}}),
            "failed: 等待图像超时：屏幕上未找到模板");
  EXPECT_EQ(run("screenImageHover", {{"path", flat_png}}), "failed: 屏幕上未找到模板图像");

  const json::Json waited = out("screenImageWait", {{"path", cut}, {"timeoutMs", 5000}});
  ASSERT_TRUE(waited.is_object()) << waited.dump();
  EXPECT_NEAR(waited["x"].get<double>(), 600, 2);
  EXPECT_NEAR(waited["y"].get<double>(), 300, 2);
  EXPECT_EQ(waited["width"].get<double>(), 64);

  // Hovering puts the mouse on the match's centre and answers it.
  const json::Json centre = out("screenImageHover", {{"path", cut}});
  ASSERT_TRUE(centre.is_object()) << centre.dump();
  const std::string where = "x:" + std::to_string(centre["x"].get<std::int64_t>()) +
                            " y:" + std::to_string(centre["y"].get<std::int64_t>()) + " ";
  EXPECT_NE(mouse_at().find(where), std::string::npos) << mouse_at();

  // Coordinates are rounded; a drag ends where it was told to.
  EXPECT_EQ(run("realMouseMove", {{"x", 10.6}, {"y", "${py}"}}), "failed: 变量 py 不存在");
  ctx_.variables["py"] = 20;
  EXPECT_EQ(run("realMouseMove", {{"x", 10.6}, {"y", "${py}"}}), "鼠标已移动到 (11, 20)");
  EXPECT_NE(mouse_at().find("x:11 y:20 "), std::string::npos) << mouse_at();
  EXPECT_EQ(run("realMouseDrag", {{"x", 5}, {"y", 5}, {"endX", 300}, {"endY", 200}}),
            "已从 (5, 5) 拖动到 (300, 200)");
  EXPECT_NE(mouse_at().find("x:300 y:200 "), std::string::npos) << mouse_at();
  EXPECT_EQ(run("realMouseClick", {{"x", 40}, {"y", 50}, {"button", "RIGHT"}, {"count", 9}}),
            "已在 (40, 50) 点击鼠标");
  EXPECT_NE(mouse_at().find("x:40 y:50 "), std::string::npos) << mouse_at();
  EXPECT_EQ(run("realMouseScroll", json::Json::object()), "鼠标滚轮已滚动 -3");
  EXPECT_TRUE(run("screenImageDrag", {{"path", cut}, {"x", 900}, {"y", 700}}).starts_with("结果："));
  EXPECT_NE(mouse_at().find("x:900 y:700 "), std::string::npos) << mouse_at();
}

// The wheel turns by whole notches: buttons 4 (away from the user) and 5 (toward), and on
// the sideways wheel 6 (left) and 7 (right).
TEST_F(DeviceNodes, TheWheelTurnsBothWays) {
  halcyra::testing::Xvfb x;
  ASSERT_TRUE(x.running()) << "Xvfb could not start";
  ButtonPresses presses;
  struct Case {
    json::Json params;
    std::string message;
    std::vector<int> buttons;
  };
  const Case cases[] = {
      {json::Json::object(), "鼠标滚轮已滚动 -3", {5, 5, 5}},
      {{{"delta", 2}}, "鼠标滚轮已滚动 2", {4, 4}},
      {{{"delta", 2}, {"horizontal", true}}, "鼠标滚轮已滚动 2", {7, 7}},
      {{{"delta", -3}, {"horizontal", true}}, "鼠标滚轮已滚动 -3", {6, 6, 6}},
      {{{"delta", 0}, {"horizontal", true}}, "鼠标滚轮已滚动 0", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run("realMouseScroll", c.params), c.message) << c.params.dump();
    EXPECT_EQ(presses.take(), c.buttons) << c.params.dump();
  }
}

}  // namespace
}  // namespace halcyra::rpa_triggers
