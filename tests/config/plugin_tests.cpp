// The plug-in commands pages call directly: the opener and shell checks (with a stub desktop
// opener on PATH), the app area, events, window records and path helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "ipc/invoke.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::config {
namespace {

namespace fs = std::filesystem;

TEST(OpenerScope, AdmitsTheFourSchemesAndNothingNamingAnApplication) {
  const AccessScope& scope = app_context().access_table().plugin_scope("opener");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", true}, {"http://x", true},   {"mailto:a@b.c", true},
      {"tel:+4912345", true},              {"mailto:", true},    {"file:///etc/passwd", false},
      {"ftp://example.com/", false},       {"HTTPS://x", false}, {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_allowed(scope, c.url, std::nullopt), c.allowed);
  }
  EXPECT_FALSE(opener_url_allowed(scope, "https://example.com/", std::string("firefox")));
  AccessScope with_deny = scope;
  with_deny.deny.push_back(json::Json{{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(opener_url_allowed(with_deny, "https://blocked.example/x", std::nullopt));
}

TEST(ShellOpenPattern, NeedsAWordCharacterAndOneMoreAfterTheScheme) {
  const json::Json& open = app_config().plugin_settings("shell")["open"];
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com", true}, {"http://ab", true},     {"mailto:ab", true},
      {"tel:12", true},              {"https://a", false},    {"mailto:a", false},
      {"https://-abc", false},       {"file:///tmp/a", false}, {"ftp://host/x", false},
      {"https://a\n", false},        {"/usr/bin/sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(shell_open_allowed(open, c.target), c.allowed);
  }
  EXPECT_FALSE(shell_open_allowed(json::Json(false), "https://example.com"));
  EXPECT_TRUE(shell_open_allowed(json::Json("https://docs\\..*"), "https://docs.rs"));
  EXPECT_FALSE(shell_open_allowed(json::Json("https://docs\\..*"), "xhttps://docs.rs"));
  // A pattern given as text must match the whole target.
  const struct {
    const char* pattern;
    const char* target;
    bool allowed;
  } patterns[] = {
      {"https://docs\\..*", "https://docs.rs\n", false},  // not even before a last line feed
      {"https://docs\\..*", "https://docs.rs/x\ny", false},
      {"a|ab", "ab", true},
      {"a|ab", "abc", false},
      {"tel:\\d+", "tel:123", true},
      {"tel:\\d+", "tel:12a", false},
      {"https://(docs", "https://(docs", false},  // does not compile: nothing is admitted
      {"(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false},
  };
  for (const auto& c : patterns)
    EXPECT_EQ(shell_open_allowed(json::Json(c.pattern), c.target), c.allowed)
        << c.pattern << " on " << c.target;
}

// An application whose desktop opener is a stub that records what it was asked to open.
class PluginCommands : public ::testing::Test {
 protected:
  PluginCommands() : t_(false) {
    opened_ = bin_.path() / "opened.txt";
    fs::path stub = bin_.path() / "xdg-open";
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(stub, fs::perms::owner_all);
    // The dialog stub logs its arguments one per line, prints ZENITY_OUT, exits ZENITY_EXIT.
    fs::path zenity = bin_.path() / "zenity";
    std::ofstream(zenity) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (bin_.path() / "zenity-args.txt").string()
                          << "'\nprintf '%s' \"$ZENITY_OUT\"\nexit ${ZENITY_EXIT:-0}\n";
    fs::permissions(zenity, fs::perms::owner_all);
    std::string path = bin_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
  }

  testing::InvokeResult call(const std::string& command, json::Json args = json::Json::object(),
                             const std::string& label = "main") {
    ipc::Request request;
    request.command = command;
    request.window_label = label;
    request.payload = ipc::Payload::from_json(std::move(args));
    return testing::to_result(t_.invoker().invoke_and_wait(std::move(request)));
  }

  std::string opened() {
    std::ifstream in(opened_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // What the stub was asked to open, sorted, once it holds `count` lines (at most 5 s): the
  // opener is handed to the desktop and answered once started, so the stubs write a moment
  // after the calls and in no fixed order.
  std::vector<std::string> opened_lines(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::istringstream in(opened());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  testing::TempDir bin_;
  testing::StandInDisplay display_;  // for the dialog stub
  fs::path opened_;
  testing::TestApp t_;
};

TEST_F(PluginCommands, OpenerAndShellOpenOnlyWhatTheirChecksAdmit) {
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com/x"}}).ok);
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}).ok);
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error,
            "Not allowed to open url file:///etc/passwd");
  EXPECT_TRUE(call("plugin:shell|open", {{"path", "https://example.org"}}).ok);
  auto refused = call("plugin:shell|open", {{"path", "/bin/sh"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(opened_lines(3), (std::vector<std::string>{"https://example.com/x", "https://example.org",
                                                        "mailto:someone@example.com"}));
  EXPECT_EQ(call("plugin:opener|open_url", json::Json::object()).error,
            "invalid args `url` for command `open_url`: command open_url missing required key url");
}

TEST_F(PluginCommands, DialogsAnswerTheChoiceOrNullWhenCancelled) {
  auto dialog = [&](const std::string& command, json::Json args, const char* out, const char* exit) {
    setenv("ZENITY_OUT", out, 1);
    setenv("ZENITY_EXIT", exit, 1);
    return call("plugin:dialog|" + command, std::move(args));
  };
  auto args_seen = [&] {
    std::ifstream in(bin_.path() / "zenity-args.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  json::Json filters = {{"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}};
  EXPECT_EQ(dialog("open", {{"options", filters}}, "/tmp/a b.txt\n", "0").dump(), R"("/tmp/a b.txt")");
  EXPECT_EQ(args_seen(), "--file-selection\n--file-filter=Text | *.txt *.md\n");
  EXPECT_EQ(dialog("open", {{"options", {{"multiple", true}}}}, "/x\n/y\n", "0").dump(),
            R"(["/x","/y"])");
  EXPECT_EQ(dialog("open", json::Json::object(), "", "1").dump(), "null");
  EXPECT_EQ(dialog("save", {{"options", {{"defaultPath", "/tmp/out.csv"}}}}, "/tmp/out.csv\n", "0").dump(),
            R"("/tmp/out.csv")");
  EXPECT_EQ(dialog("save", json::Json::object(), "", "1").dump(), "null");
  EXPECT_EQ(dialog("message", {{"message", "Sure?"}, {"buttons", "YesNo"}}, "", "1").dump(), R"("No")");
  EXPECT_EQ(args_seen(), "--question\n--cancel-label=No\n--ok-label=Yes\n--text=Sure?\n");
  EXPECT_EQ(dialog("message", {{"message", "Done"}, {"kind", "warning"}}, "", "0").dump(), R"("Ok")");
  EXPECT_EQ(args_seen(), "--warning\n--ok-label=Ok\n--text=Done\n");
  auto broken = dialog("open", json::Json::object(), "", "5");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error.rfind("the dialog failed", 0), 0u) << broken.error;
}

TEST_F(PluginCommands, TheAppAreaAnswersFromTheConfiguration) {
  EXPECT_EQ(call("plugin:app|version").dump(), R"("2.3.0")");
  EXPECT_EQ(call("plugin:app|name").dump(), R"("Halcyra")");
  EXPECT_EQ(call("plugin:app|identifier").dump(), R"("HalcyraProduct")");
  EXPECT_EQ(call("plugin:app|supports_multiple_windows").dump(), "true");
}

TEST_F(PluginCommands, EventsFromThePageReachTheBus) {
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "page-said"}, {"payload", {{"n", 1}}}}).ok);
  auto event = t_.events().wait_for("page-said");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, R"({"n":1})");
  EXPECT_TRUE(call("plugin:event|emit_to", {{"target", "main-2"}, {"event", "to-two"}}).ok);
  auto targeted = t_.events().wait_for("to-two");
  ASSERT_TRUE(targeted);
  EXPECT_EQ(targeted->target, std::optional<std::string>("main-2"));
  EXPECT_FALSE(call("plugin:event|emit", {{"event", "bad name!"}}).ok);
}

TEST_F(PluginCommands, WindowCommandsActOnTheWindowRecords) {
  ASSERT_TRUE(call("plugin:webview|create_webview_window",
                   {{"options", {{"label", "office-1"}, {"url", "office-window/"}, {"title", "Doc"}}}})
                  .ok);
  EXPECT_EQ(call("plugin:window|get_all_windows").dump(), R"(["main","office-1"])");
  EXPECT_TRUE(call("plugin:window|set_title", {{"value", "Renamed"}}, "office-1").ok);
  EXPECT_EQ(call("plugin:window|title", {{"label", "office-1"}}).dump(), R"("Renamed")");
  EXPECT_TRUE(call("plugin:window|hide", json::Json::object(), "office-1").ok);
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "office-1"}}).dump(), "false");
  EXPECT_TRUE(call("plugin:window|show", {{"label", "office-1"}}).ok);
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "office-1"}}).dump(), "true");
  EXPECT_EQ(call("plugin:window|title", {{"label", "gone"}}).error, "window not found");
  // Geometry needs a native window: a clear text, never a silent success.
  auto size = call("plugin:window|inner_size");
  EXPECT_FALSE(size.ok);
  EXPECT_NE(size.error.find("not available"), std::string::npos) << size.error;
  // Menus are built without a native window, but not shown.
  auto menu = call("plugin:menu|new", {{"kind", "Menu"}});
  ASSERT_TRUE(menu.ok) << menu.error;
  auto shown = call("plugin:menu|set_as_window_menu", {{"rid", menu.value[0]}});
  EXPECT_NE(shown.error.find("there are none here"), std::string::npos) << shown.error;
}

TEST_F(PluginCommands, PathHelpersWorkOnLinuxPaths) {
  EXPECT_EQ(call("plugin:path|basename", {{"path", "/a/b/c.txt"}}).dump(), R"("c.txt")");
  EXPECT_EQ(call("plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}).dump(), R"("c")");
  EXPECT_EQ(call("plugin:path|dirname", {{"path", "/a/b/c.txt"}}).dump(), R"("/a/b")");
  EXPECT_EQ(call("plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}).dump(), R"("gz")");
  EXPECT_FALSE(call("plugin:path|extname", {{"path", "/a/b/c"}}).ok);
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"/a", "b/../c", "d"}}}).dump(), R"("/a/c/d")");
  EXPECT_EQ(call("plugin:path|normalize", {{"path", "/a/./b/../c"}}).dump(), R"("/a/c")");
  EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "rel/x"}}).dump(), "false");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 14}, {"path", "x.json"}}).value,
            (t_.data_dir() / "x.json").string());
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 99}}).error, "unknown path");
}

// The temporary base directory is the application's own folder in the shared temporary
// folder: one another user made first (open to all) is passed over for one of the user's.
TEST_F(PluginCommands, TheTemporaryDirectoryIsTheUsersOwn) {
  testing::TempDir dir;
  const std::filesystem::path shared = dir.path() / "tmp";
  std::filesystem::create_directories(shared);
  ::setenv("TMPDIR", shared.c_str(), 1);
  const std::string name = config::app_context().config().identifier;
  auto own = call("plugin:path|resolve_directory", {{"directory", 12}, {"path", "x.png"}});
  EXPECT_EQ(own.value, (shared / name / "x.png").string());
  if (::geteuid() == 0) {
    std::filesystem::remove(shared / name);
    testing::plant_foreign_folder(shared / name);
    auto beside = call("plugin:path|resolve_directory", {{"directory", 12}});
    EXPECT_EQ(beside.value, (shared / (name + "-" + std::to_string(::geteuid()))).string());
    EXPECT_TRUE(std::filesystem::is_empty(shared / name));
  }
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace halcyra::config
