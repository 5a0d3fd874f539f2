// The plug-ins that reach the desktop beyond the windows: images kept as resources, the
// clipboard (xclip on an Xvfb of the test's own), and the tray and menus, which answer why
// they are not there.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace halcyra {
namespace {

using json::Json;

// Sets (or, with none, removes) an environment variable for the life of the object.
class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvScope() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class DesktopPlugins : public ::testing::Test {
 protected:
  testing::InvokeResult call(const std::string& command, Json args = Json::object()) {
    ipc::Request request;
    request.command = command;
    request.payload = ipc::Payload::from_json(std::move(args));
    return testing::to_result(t_.invoker().invoke_and_wait(std::move(request)));
  }
  testing::TestApp t_{false};
};

// A 2 × 1 picture in the portable pixmap format: red, then blue.
const std::string kPixmap = std::string("P6\n2 1\n255\n") + std::string("\xff\x00\x00\x00\x00\xff", 6);

TEST_F(DesktopPlugins, ImagesAreDecodedKeptAndClosedByResourceId) {
  Json rgba = Json::array({1, 2, 3, 4, 5, 6, 7, 8});
  auto made = call("plugin:image|new", {{"rgba", rgba}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(call("plugin:image|size", {{"rid", made.value}}).value, (Json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", made.value}}).value, rgba);

  auto decoded = call("plugin:image|from_bytes",
                      {{"bytes", Json::array({'P', '6', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n',
                                              255, 0, 0, 0, 0, 255})}});
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_NE(decoded.value, made.value);
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", decoded.value}}).value,
            Json::array({255, 0, 0, 255, 0, 0, 255, 255}));

  testing::TempDir dir;
  std::ofstream(dir.path() / "two.ppm", std::ios::binary) << kPixmap;
  auto from_file = call("plugin:image|from_path", {{"path", (dir.path() / "two.ppm").string()}});
  ASSERT_TRUE(from_file.ok) << from_file.error;
  EXPECT_EQ(call("plugin:image|size", {{"rid", from_file.value}}).value, (Json{{"width", 2}, {"height", 1}}));

  // Wrong input is refused with a text, and nothing is kept.
  struct Bad {
    const char* command;
    Json args;
    const char* starts;
  };
  const Bad bad[] = {
      {"new", {{"rgba", Json::array({1, 2, 3})}, {"width", 2}, {"height", 1}},
       "the RGBA data does not match the size: expected 8 bytes, got 3"},
      {"new", {{"rgba", Json::array({256, 0, 0, 0})}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: expected a list of bytes"},
      {"from_bytes", {{"bytes", Json::array({1, 2, 3})}}, "failed to decode the image: "},
      {"from_path", {{"path", (dir.path() / "missing.png").string()}}, "failed to read the image "},
      {"size", {{"rid", 999}}, "resource id 999 is invalid"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.command);
    auto result = call(std::string("plugin:image|") + b.command, b.args);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind(b.starts, 0), 0u) << result.error;
  }

  EXPECT_TRUE(call("plugin:resources|close", {{"rid", made.value}}).ok);
  std::string gone = "resource id " + made.value.dump() + " is invalid";
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", made.value}}).error, gone);
  EXPECT_EQ(call("plugin:resources|close", {{"rid", made.value}}).error, gone);
  EXPECT_TRUE(call("plugin:image|size", {{"rid", decoded.value}}).ok);
}

TEST_F(DesktopPlugins, TheClipboardManagerWritesAndReadsTheDesktopClipboard) {
  {
    EnvScope no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(call("plugin:clipboard-manager|read_text").error,
              "The clipboard cannot be read: there is no X display (DISPLAY is not set)");
    EXPECT_EQ(call("plugin:clipboard-manager|write_text", {{"text", "x"}}).error,
              "The clipboard cannot be written: there is no X display (DISPLAY is not set)");
  }
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running());
  EXPECT_EQ(call("plugin:clipboard-manager|read_text").error,
            "The clipboard contents were not available in the requested format or the clipboard "
            "is empty.");
  ASSERT_TRUE(call("plugin:clipboard-manager|write_text", {{"text", "héllo\nworld"}}).ok);
  EXPECT_EQ(call("plugin:clipboard-manager|read_text").value, "héllo\nworld");
  EXPECT_EQ(testing::x_tool_output({"xclip", "-selection", "clipboard", "-o"}), "héllo\nworld");

  ASSERT_TRUE(call("plugin:clipboard-manager|write_html", {{"html", "<b>bold</b>"}, {"altText", "bold"}}).ok);
  EXPECT_EQ(testing::x_tool_output({"xclip", "-selection", "clipboard", "-o", "-t", "text/html"}),
            "<b>bold</b>");
  EXPECT_FALSE(call("plugin:clipboard-manager|write_text", Json::object()).ok);
}

TEST_F(DesktopPlugins, TrayAndMenusSayWhyTheyAreNotThere) {
  {
    EnvScope no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(call("plugin:tray|new", {{"options", Json::object()}}).error,
              "a tray icon is not available: a tray icon needs a StatusNotifier host, and there is "
              "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
  // A session bus of the test's own, on which nothing watches for status notifier items.
  platform::ChildOptions options;
  options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  auto bus = platform::ChildProcess::spawn(options);
  std::string address;
  char c;
  while (::read(bus.stdout_fd(), &c, 1) == 1 && c != '\n') address += c;
  ASSERT_FALSE(address.empty());
  {
    EnvScope session("DBUS_SESSION_BUS_ADDRESS", address);
    EXPECT_EQ(call("plugin:tray|new").error,
              "a tray icon is not available: a tray icon needs a StatusNotifier host: nothing on "
              "the session bus watches for status notifier items (org.kde.StatusNotifierWatcher)");
    EXPECT_EQ(call("plugin:tray|set_title", {{"rid", 1}, {"title", "x"}}).error, "resource id 1 is invalid");
  }
  bus.kill_group(SIGTERM);
  bus.wait();
  EXPECT_EQ(call("plugin:menu|new").error,
            "plugin:menu|new: native menus are not available: the application's windows draw their "
            "own menus");
  // What only a real window has answers why without one.
  for (const char* command : {"available_monitors", "cursor_position", "start_dragging", "set_position"}) {
    SCOPED_TRACE(command);
    auto result = call(std::string("plugin:window|") + command, {{"value", {{"x", 1}, {"y", 2}}}});
    EXPECT_NE(result.error.find("not available"), std::string::npos) << result.error;
  }
  EXPECT_EQ(call("plugin:window|theme").value, "light");
  EXPECT_EQ(call("plugin:window|is_always_on_top").value, false);
}

}  // namespace
}  // namespace halcyra
