// The plug-ins that reach the desktop beyond the windows: images kept as resources, the
// clipboard (xclip on an Xvfb of the test's own), menus kept as resources, and the tray and
// menus' showing, which answer why they are not there.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process/child_process.hpp"
#include "tests/support/picture_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb.hpp"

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
  // Every byte value comes back as the number it is (the answer's text is written digit by digit).
  Json every = Json::array();
  for (int value = 0; value < 256; ++value) every.push_back(value);
  auto all_values = call("plugin:image|new", {{"rgba", every}, {"width", 64}, {"height", 1}});
  ASSERT_TRUE(all_values.ok) << all_values.error;
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", all_values.value}}).value, every);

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

Json byte_list(const std::string& bytes) {
  Json list = Json::array();
  for (unsigned char c : bytes) list.push_back(c);
  return list;
}

// A GIF whose screen is side × side pixels and whose one image is a single pixel.
std::string gif_of_screen(std::uint32_t side) {
  std::string g = "GIF89a";
  for (int i = 0; i < 2; ++i) g += std::string{char(side & 0xff), char(side >> 8 & 0xff)};
  g += std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff", 9);  // two colours
  g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
  g += std::string("\x02\x02\x44\x01\x00\x3b", 6);  // clear, index 0, end; the trailer
  return g;
}

// Pictures go through the shared codec's budget, and the images held together through the
// plug-in's: a small file claiming a huge picture is refused, copies of a picture of a large
// screen are held up to 512 MiB and refused past it, a file of gigabytes refused by its size.
TEST_F(DesktopPlugins, ImagesAreDecodedAndHeldWithinBudgets) {
  // A JPEG of 205 bytes whose frame claims 20000 × 20000.
  std::string jpeg = std::string("\xff\xd8\xff\xc0\x00\x11\x08\x4e\x20\x4e\x20\x03"
                                 "\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21);
  jpeg += std::string("\xff\xfe\x00\xb6", 4) + std::string(180, 'x');
  ASSERT_EQ(jpeg.size(), 205u);
  auto refused = call("plugin:image|from_bytes", {{"bytes", byte_list(jpeg)}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("failed to decode the image: JPEG decoding failed: 20000x20000 "
                                "pixels need ", 0), 0u) << refused.error;

  const std::string gif = gif_of_screen(6000);
  const std::uint64_t before = testing::resident_kib();
  int kept = 0;
  std::string refusal;
  for (int i = 0; i < 18; ++i) {
    auto result = call("plugin:image|from_bytes", {{"bytes", byte_list(gif)}});
    if (result.ok) {
      ++kept;
      EXPECT_EQ(call("plugin:image|size", {{"rid", result.value}}).value,
                (Json{{"width", 6000}, {"height", 6000}}));
    } else {
      refusal = result.error;
    }
  }
  const std::uint64_t held_mib = (testing::resident_kib() - std::min(before, testing::resident_kib())) >> 10;
  std::printf("18 from_bytes of a %zu-byte GIF of a 6000x6000 screen: %d kept, %llu MiB more "
              "resident\n", gif.size(), kept, static_cast<unsigned long long>(held_mib));
  EXPECT_EQ(kept, 3);  // 137 MiB each
  EXPECT_EQ(refusal.rfind("the image plug-in already holds 412 MiB of images and this one needs "
                          "138 MiB, more than the 512 MiB it may hold", 0), 0u) << refusal;
  EXPECT_LT(held_mib, 1024u);

  testing::TempDir dir;
  const auto big = dir.path() / "big.png";
  testing::write_sparse_file(big, 3ull << 30);
  testing::InvokeResult read;
  const auto mib = testing::added_peak_mib([&] {
    read = call("plugin:image|from_path", {{"path", big.string()}});
  });
  EXPECT_EQ(read.error, "failed to read the image " + big.string() +
                            ": the file holds 3072 MiB, more than the 512 MiB decode budget");
  EXPECT_LT(mib, 200u);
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

// Menus and items built from options and from existing items, changed, read and taken apart.
TEST_F(DesktopPlugins, MenusAreBuiltReadAndChangedByResourceId) {
  auto M = [&](const char* command, Json args) { return call(std::string("plugin:menu|") + command, args); };
  auto open = M("new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}}}});
  ASSERT_TRUE(open.ok) << open.error;
  EXPECT_EQ(open.value[1], "open");
  auto open_rid = open.value[0];
  // A submenu made of an existing item, a check item and a separator given by their options.
  auto file = M("new", {{"kind", "Submenu"},
                        {"options", {{"id", "file"}, {"text", "File"},
                                     {"items", Json::array({Json::array({open_rid, "MenuItem"}),
                                                            {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}},
                                                            {{"item", "Separator"}}})}}}});
  ASSERT_TRUE(file.ok) << file.error;
  auto file_rid = file.value[0];
  auto items = M("items", {{"rid", file_rid}, {"kind", "Submenu"}});
  ASSERT_TRUE(items.ok) << items.error;
  ASSERT_EQ(items.value.size(), 3u) << items.value.dump();
  EXPECT_EQ(items.value[0], Json::array({open_rid, "open", "MenuItem"}));
  EXPECT_EQ(items.value[1][1], "wrap");
  EXPECT_EQ(items.value[1][2], "Check");
  EXPECT_EQ(items.value[2][2], "Predefined");
  auto wrap_rid = items.value[1][0];

  auto menu = M("new", {{"kind", "Menu"}, {"options", {{"items", Json::array({Json::array({file_rid, "Submenu"})})}}}});
  ASSERT_TRUE(menu.ok) << menu.error;
  auto menu_rid = menu.value[0];
  // get finds items in submenus too; an unknown id is null.
  EXPECT_EQ(M("get", {{"rid", menu_rid}, {"kind", "Menu"}, {"id", "wrap"}}).value, items.value[1]);
  EXPECT_TRUE(M("get", {{"rid", menu_rid}, {"kind", "Menu"}, {"id", "nope"}}).value.is_null());

  // Text, enabled and checked round-trip.
  EXPECT_EQ(M("text", {{"rid", open_rid}, {"kind", "MenuItem"}}).value, "Open");
  EXPECT_TRUE(M("set_text", {{"rid", open_rid}, {"kind", "MenuItem"}, {"text", "Open…"}}).ok);
  EXPECT_EQ(M("text", {{"rid", open_rid}, {"kind", "MenuItem"}}).value, "Open…");
  EXPECT_EQ(M("is_enabled", {{"rid", open_rid}, {"kind", "MenuItem"}}).value, true);
  EXPECT_TRUE(M("set_enabled", {{"rid", open_rid}, {"kind", "MenuItem"}, {"enabled", false}}).ok);
  EXPECT_EQ(M("is_enabled", {{"rid", open_rid}, {"kind", "MenuItem"}}).value, false);
  EXPECT_EQ(M("is_checked", {{"rid", wrap_rid}, {"kind", "Check"}}).value, true);
  EXPECT_TRUE(M("set_checked", {{"rid", wrap_rid}, {"kind", "Check"}, {"checked", false}}).ok);
  EXPECT_EQ(M("is_checked", {{"rid", wrap_rid}, {"kind", "Check"}}).value, false);
  EXPECT_TRUE(M("set_accelerator", {{"rid", open_rid}, {"kind", "MenuItem"}, {"accelerator", nullptr}}).ok);

  // Inserting, prepending and removing keep the order the page asked for.
  auto save = M("new", {{"kind", "MenuItem"}, {"options", {{"id", "save"}, {"text", "Save"}}}});
  auto quit = M("new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}});
  ASSERT_TRUE(quit.ok) << quit.error;
  EXPECT_EQ(M("text", {{"rid", quit.value[0]}, {"kind", "Predefined"}}).value, "Quit");
  EXPECT_TRUE(M("insert", {{"rid", file_rid}, {"kind", "Submenu"}, {"items", Json::array({save.value[0], "MenuItem"})}, {"position", 1}}).ok);
  EXPECT_TRUE(M("prepend", {{"rid", file_rid}, {"kind", "Submenu"}, {"items", Json::array({Json::array({quit.value[0], "Predefined"})})}}).ok);
  auto ids = [&] {
    Json out = Json::array();
    for (const auto& item : M("items", {{"rid", file_rid}, {"kind", "Submenu"}}).value) out.push_back(item[1]);
    return out;
  };
  auto listed = ids();
  EXPECT_EQ(listed[1], "open");
  EXPECT_EQ(listed[2], "save");
  EXPECT_EQ(listed[3], "wrap");
  EXPECT_EQ(M("remove_at", {{"rid", file_rid}, {"kind", "Submenu"}, {"position", 2}}).value,
            Json::array({save.value[0], "save", "MenuItem"}));
  EXPECT_TRUE(M("remove_at", {{"rid", file_rid}, {"kind", "Submenu"}, {"position", 99}}).value.is_null());
  EXPECT_TRUE(M("remove", {{"rid", file_rid}, {"kind", "Submenu"}, {"item", Json::array({open_rid, "MenuItem"})}}).ok);
  listed = ids();
  EXPECT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_EQ(listed[1], "wrap");

  auto standard = M("create_default", Json::object());
  ASSERT_TRUE(standard.ok) << standard.error;
  auto top = M("items", {{"rid", standard.value[0]}, {"kind", "Menu"}}).value;
  ASSERT_EQ(top.size(), 4u) << top.dump();
  EXPECT_EQ(M("text", {{"rid", top[1][0]}, {"kind", "Submenu"}}).value, "Edit");

  // What makes no menu is refused with a text and changes nothing.
  struct Bad {
    const char* command;
    Json args;
    std::string error;
  };
  std::string file_id = std::to_string(file_rid.get<int>()), menu_id = std::to_string(menu_rid.get<int>());
  const Bad bad[] = {
      {"new", {{"kind", "Window"}}, "invalid args `kind` for command `new`: unknown menu kind Window"},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
       "invalid args `options` for command `new`: unknown predefined menu item Teleport"},
      {"text", {{"rid", menu_rid}, {"kind", "Check"}}, "resource id " + menu_id + " is not a Check"},
      {"set_checked", {{"rid", open_rid}, {"checked", true}},
       "resource id " + std::to_string(open_rid.get<int>()) + " is not a Check"},
      {"append", {{"rid", file_rid}, {"kind", "Submenu"}, {"items", Json::array({file_rid, "Submenu"})}},
       "a submenu cannot contain itself"},
      {"append", {{"rid", file_rid}, {"kind", "Submenu"}, {"items", Json::array({menu_rid, "Menu"})}},
       "a menu cannot be an item of another menu"},
      {"append", {{"rid", open_rid}, {"kind", "MenuItem"}, {"items", Json::array({save.value[0], "MenuItem"})}},
       "resource id " + std::to_string(open_rid.get<int>()) + " is not a menu or submenu"},
      {"items", {{"rid", 9999}, {"kind", "Menu"}}, "resource id 9999 is invalid"},
      {"set_as_help_menu_for_nsapp", {{"rid", menu_rid}}, "set_as_help_menu_for_nsapp is only available on macOS"},
      {"set_as_windows_menu_for_nsapp", {{"rid", file_rid}},
       "set_as_windows_menu_for_nsapp is only available on macOS"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.command);
    EXPECT_EQ(M(b.command, b.args).error, b.error);
  }
  EXPECT_EQ(ids(), listed);
  // A closed menu is gone for the page.
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", menu_rid}}).ok);
  EXPECT_EQ(M("items", {{"rid", menu_rid}, {"kind", "Menu"}}).error, "resource id " + menu_id + " is invalid");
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
  // Menus are built without windows; showing one needs them.
  auto menu = call("plugin:menu|new", {{"kind", "Menu"}});
  ASSERT_TRUE(menu.ok) << menu.error;
  const std::string no_windows =
      "native menus are shown in the desktop entry's windows (ferrowind with a display), and there "
      "are none here";
  EXPECT_EQ(call("plugin:menu|set_as_window_menu", {{"rid", menu.value[0]}}).error, no_windows);
  EXPECT_EQ(call("plugin:menu|set_as_app_menu", {{"rid", menu.value[0]}}).error, no_windows);
  EXPECT_EQ(call("plugin:menu|popup", {{"rid", menu.value[0]}, {"kind", "Menu"}}).error, no_windows);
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
