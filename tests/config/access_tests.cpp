// The access policy: the capability resolved into the access table, the label patterns, and
// how the invoke path applies the table to plug-in names, application commands and pages of
// other origins.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "ipc/invoke.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::config {
namespace {

TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},         {"main", "Main", false},
      {"main", "main-1", false},      {"main", "mai", false},
      {"main-*", "main-", true},      {"main-*", "main-42", true},
      {"main-*", "main", false},      {"main-*", "mainx", false},
      {"main-*", "xmain-1", false},   {"office-*", "office-a-b", true},
      {"office-*", "office", false},  {"office-*", "Office-1", false},
      {"*", "", true},                {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbcx", false},     {"https://*", "https://x/y?z", true},
      {"mailto:*", "mailto:", true},  {"?x", "ax", true},
      {"?x", "x", false},             {"**", "anything/at/all", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.matches);
  }
  EXPECT_THROW(GlobPattern(""), PatternError);
  EXPECT_THROW(GlobPattern("main-[0-9]"), PatternError);
}

// The grants as the policy lists them: plug-in → commands (the number of records where a
// command is granted more than once).
const std::map<std::string, std::map<std::string, int>>& expected_grants() {
  static const std::map<std::string, std::map<std::string, int>> grants = [] {
    std::map<std::string, std::vector<std::string>> names = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version", "tauri_version"}},
        {"clipboard-manager", {"read_text", "write_html", "write_text"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs", {"exists", "mkdir", "read", "read_dir", "read_file", "read_text_file",
                "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
                "scope-app-index", "scope-app-recursive", "stat", "write"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                  "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                  "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                  "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                  "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                     "webview_close", "webview_position", "webview_show", "webview_size"}},
        {"window", {"activity_name", "available_monitors", "center", "close", "current_monitor",
                    "cursor_position", "get_all_windows", "hide", "inner_position", "inner_size",
                    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                    "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
                    "minimize", "monitor_from_point", "outer_position", "outer_size",
                    "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
                    "set_position", "set_size", "set_title", "show", "start_dragging", "theme",
                    "title", "unmaximize"}},
    };
    const std::map<std::string, int> repeated = {
        {"dialog|message", 4},         {"dialog|open", 2},           {"dialog|save", 2},
        {"fs|exists", 2},              {"fs|mkdir", 2},              {"shell|open", 2},
        {"webview|get_all_webviews", 2}, {"window|current_monitor", 2}, {"window|inner_position", 2},
        {"window|is_maximized", 2},    {"window|is_minimized", 2},
    };
    std::map<std::string, std::map<std::string, int>> out;
    for (const auto& [plugin, commands] : names)
      for (const auto& command : commands) {
        auto it = repeated.find(plugin + "|" + command);
        out[plugin][command] = it == repeated.end() ? 1 : it->second;
      }
    return out;
  }();
  return grants;
}

TEST(AccessTable, TheCapabilityResolvesToExactlyThePolicysGrantsAndScopes) {
  const CommandAccessTable& table = app_context().access_table();
  std::map<std::string, std::map<std::string, int>> actual;
  std::size_t records = 0;
  const CommandAccessRecord expected_record{
      .windows = {GlobPattern("main"), GlobPattern("main-*"), GlobPattern("office-*")}};
  for (const auto& [key, list] : table.allowed) {
    auto name = split_plugin_command(key);
    ASSERT_TRUE(name) << key;
    actual[std::string(name->plugin)][std::string(name->command)] = static_cast<int>(list.size());
    records += list.size();
    for (const auto& record : list) EXPECT_EQ(record, expected_record) << key;
  }
  EXPECT_EQ(actual, expected_grants());
  EXPECT_EQ(table.allowed.size(), 132u);
  EXPECT_EQ(records, 145u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_FALSE(table.app_commands_checked);

  ASSERT_EQ(table.plugin_scopes.size(), 2u);
  EXPECT_TRUE(table.plugin_scope("fs").allow.empty());
  EXPECT_TRUE(table.plugin_scope("fs").deny.empty());
  const AccessScope& opener = table.plugin_scope("opener");
  EXPECT_EQ(json::dump(json::Json(opener.allow)),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(opener.deny.empty());
  EXPECT_TRUE(table.plugin_scope("shell").allow.empty());
}

TEST(AccessTable, DecidesPluginNamesByLabelAndOriginAndLetsLocalAppCommandsThrough) {
  const CommandAccessTable& table = app_context().access_table();
  struct Case {
    const char* what;
    std::string command;
    std::string label;
    bool remote;
    AccessVerdict verdict;
  };
  const Case cases[] = {
      {"granted, main", "plugin:window|set_title", "main", false, AccessVerdict::Plugin},
      {"granted, project window", "plugin:window|set_title", "main-7f3a", false, AccessVerdict::Plugin},
      {"granted, bare main-", "plugin:window|set_title", "main-", false, AccessVerdict::Plugin},
      {"granted, office window", "plugin:dialog|open", "office-y", false, AccessVerdict::Plugin},
      {"other label", "plugin:dialog|open", "other", false, AccessVerdict::Refuse},
      {"main without hyphen", "plugin:dialog|open", "mainx", false, AccessVerdict::Refuse},
      {"office without hyphen", "plugin:dialog|open", "office", false, AccessVerdict::Refuse},
      {"letter case", "plugin:dialog|open", "Main", false, AccessVerdict::Refuse},
      {"remote page in main", "plugin:opener|open_url", "main", true, AccessVerdict::Refuse},
      {"ungranted window command", "plugin:window|set_fullscreen", "main", false, AccessVerdict::Refuse},
      {"shell execute", "plugin:shell|execute", "main", false, AccessVerdict::Refuse},
      {"shell spawn", "plugin:shell|spawn", "main", false, AccessVerdict::Refuse},
      {"opener open_path", "plugin:opener|open_path", "main", false, AccessVerdict::Refuse},
      {"global shortcut", "plugin:global-shortcut|register", "main", false, AccessVerdict::Refuse},
      {"deep link", "plugin:deep-link|get_current", "main", false, AccessVerdict::Refuse},
      {"clipboard image", "plugin:clipboard-manager|read_image", "main", false, AccessVerdict::Refuse},
      {"fs write_text_file", "plugin:fs|write_text_file", "main", false, AccessVerdict::Refuse},
      {"core prefix is not a plug-in name", "plugin:core:window|set_title", "main", false,
       AccessVerdict::Refuse},
      {"scope name granted as a command", "plugin:fs|scope-app-index", "main", false,
       AccessVerdict::Plugin},
      {"app command, unmatched label", "external_open_take_pending", "nobody", false,
       AccessVerdict::Dispatch},
      {"unknown app command, local", "no_such_command", "nobody", false, AccessVerdict::Dispatch},
      {"app command, remote page", "greet", "main", true, AccessVerdict::Refuse},
      {"channel fetch, remote", std::string(kChannelFetchCommand), "x", true, AccessVerdict::Plugin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallSite site{.window_label = c.label, .webview_label = c.label, .remote = c.remote};
    EXPECT_EQ(decide_call(table, c.command, site), c.verdict);
  }
}

TEST(AccessTable, IdenticalRecordsGrantAsOneAndRemoteRecordsNeedTheirUrl) {
  const CommandAccessTable& table = app_context().access_table();
  CallSite main{.window_label = "main", .webview_label = "main"};
  auto message = table.resolve_access("plugin:dialog|message", main);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->size(), 4u);
  EXPECT_TRUE(table.command_scope(*message).allow.empty());

  // A table with a remote grant: only a page under the URL pattern gets it.
  Capability remote{.windows = {"main"},
                    .local = false,
                    .remote_urls = {"https://docs.example.com/*"},
                    .permissions = {"core:window:allow-set-title"}};
  CommandAccessTable custom = resolve_access_table({remote}, framework_permission_catalogue());
  CallSite inside{.window_label = "main", .webview_label = "main", .remote = true,
                  .page_url = "https://docs.example.com/a"};
  CallSite outside = inside;
  outside.page_url = "https://evil.example.com/a";
  EXPECT_EQ(decide_call(custom, "plugin:window|set_title", inside), AccessVerdict::Plugin);
  EXPECT_EQ(decide_call(custom, "plugin:window|set_title", outside), AccessVerdict::Refuse);
  EXPECT_EQ(decide_call(custom, "plugin:window|set_title", main), AccessVerdict::Refuse);

  // A deny wins over an allow of the same command.
  Capability both{.windows = {"main"},
                  .permissions = {"core:window:allow-set-title", "core:window:deny-set-title"}};
  CommandAccessTable denied = resolve_access_table({both}, framework_permission_catalogue());
  EXPECT_EQ(decide_call(denied, "plugin:window|set_title", main), AccessVerdict::Refuse);

  // A pattern that does not compile, or a permission the catalogue lacks, stops the build.
  Capability broken{.windows = {"main-[x]"}, .permissions = {"core:default"}};
  EXPECT_THROW(resolve_access_table({broken}, framework_permission_catalogue()), PatternError);
  Capability unknown{.windows = {"main"}, .permissions = {"fs:allow-everything"}};
  EXPECT_THROW(resolve_access_table({unknown}, framework_permission_catalogue()), ConfigError);
}

// The same decisions through the invoke path, with the exact texts the caller receives.
class InvokeAccess : public ::testing::Test {
 protected:
  InvokeAccess() : t_(false) {}

  ipc::Reply call(const std::string& command, const std::string& label, bool remote,
                  json::Json args = json::Json::object()) {
    ipc::Request request;
    request.command = command;
    request.window_label = label;
    request.remote_page = remote;
    request.payload = ipc::Payload::from_json(std::move(args));
    return t_.invoker().invoke_and_wait(std::move(request));
  }

  static std::string quoted(std::string_view text) { return json::dump(json::Json(std::string(text))); }

  testing::TestApp t_;
};

TEST_F(InvokeAccess, GrantedPluginCommandsPassOnlyFromTheApplicationsWindows) {
  for (const char* label : {"main", "main-x", "office-y"}) {
    SCOPED_TRACE(label);
    ipc::Reply reply = call("plugin:app|version", label, false);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text(), R"("2.3.0")");
  }
  for (const char* label : {"other", "mainx", "office", "MAIN"}) {
    SCOPED_TRACE(label);
    ipc::Reply reply = call("plugin:app|version", label, false);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text(), quoted("Command plugin:app|version not allowed by ACL"));
  }
  ipc::Reply remote = call("plugin:app|version", "main", true);
  EXPECT_EQ(remote.text(), quoted("Command plugin:app|version not allowed by ACL"));
}

TEST_F(InvokeAccess, ApplicationCommandsPassFromLocalPagesOnly) {
  for (const char* label : {"main", "other", "office"}) {
    SCOPED_TRACE(label);
    ipc::Reply reply = call("greet", label, false, {{"name", "Ann"}});
    EXPECT_TRUE(reply.ok) << reply.text();
  }
  ipc::Reply remote = call("greet", "main", true, {{"name", "Ann"}});
  EXPECT_FALSE(remote.ok);
  EXPECT_EQ(remote.text(), quoted("Command greet not allowed by ACL"));
  // An unknown name from a local page reaches the handler, which does not know it.
  EXPECT_EQ(call("no_such_command", "other", false).text(), quoted("Command no_such_command not found"));
}

TEST_F(InvokeAccess, RefusedAndUnknownPluginCommandsAnswerTheirTexts) {
  struct Case {
    std::string command;
    json::Json args;
    std::string text;
  };
  const Case cases[] = {
      {"plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "true"}}},
       "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:window|set_fullscreen", {{"value", true}}, "Command plugin:window|set_fullscreen not allowed by ACL"},
      {"plugin:fs|write_text_file", {{"path", "/tmp/x"}}, "Command plugin:fs|write_text_file not allowed by ACL"},
      {"plugin:fs|scope-app-index", json::Json::object(), "Command scope-app-index not found"},
      {"plugin:fs|scope-app-recursive", json::Json::object(), "Command scope-app-recursive not found"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", {{"url", "ftp://example.com/a"}}, "Not allowed to open url ftp://example.com/a"},
      {"plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "firefox"}},
       "Not allowed to open url https://example.com/"},
      {"plugin:fs|read_text_file", {{"path", "/etc/hostname"}}, "forbidden path: /etc/hostname"},
      {"plugin:fs|exists", {{"path", "/"}}, "forbidden path: /"},
      {"plugin:fs|rename", {{"oldPath", "/tmp/a"}, {"newPath", "/tmp/b"}}, "forbidden path: /tmp/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + json::dump(c.args));
    ipc::Reply reply = call(c.command, "main", false, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text(), quoted(c.text));
  }
}

}  // namespace
}  // namespace halcyra::config
