#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "json/json.hpp"
#include "tests/features/lsp/lsp_fixture.hpp"

namespace halcyra::lsp {
namespace {

using json::Json;
using testing::LspApp;

Json demo(const std::string& id, const std::string& title) {
  return {{"id", id},          {"title", title},         {"description", nullptr},
          {"install", "npm i"}, {"command", "demo-ls"},   {"args", {"--stdio", "a\"b\\c"}},
          {"languageId", "demo"}, {"fileExtensions", {".d"}}, {"installedAt", "ignored"}};
}

void sql(const std::string& text) {
  db::with_database([&](db::Connection& c) { c.execute_batch(text); });
}

TEST(LspCatalogue, InstallListStatusAndUninstallAnswerTheirTexts) {
  LspApp t;
  struct Step {
    const char* command;
    Json args;
    const char* reply;
  };
  std::vector<Step> steps = {
      {"plugin_get_installed", Json::object(), R"({"success":true,"plugins":[]})"},
      {"plugin_get_config", Json::object(), "[]"},
      {"plugin_get_status", Json::object(), R"({"running":[],"installed":[],"errors":{}})"},
      {"plugin_install", {{"pluginData", demo("demo", "Demo Server")}},
       R"({"success":true,"message":"插件 Demo Server 安装成功"})"},
      {"plugin_get_status", Json::object(), R"({"running":[],"installed":["demo"],"errors":{}})"},
      {"plugin_refresh_config", Json::object(), "null"},
      {"plugin_is_running", {{"pluginId", "demo"}}, "false"},
      {"plugin_stop", {{"pluginId", "demo"}},
       R"({"success":false,"message":"插件 demo 未在运行","error":"NOT_RUNNING"})"},
      {"plugin_start", {{"pluginId", "nope"}},
       R"({"success":false,"message":"插件 nope 未安装","error":"PLUGIN_NOT_FOUND"})"},
      {"plugin_uninstall", {{"pluginId", "demo"}},
       R"({"success":true,"message":"插件 demo 已卸载"})"},
      {"plugin_uninstall", {{"pluginId", "demo"}},
       R"({"success":false,"message":"插件 demo 未找到","error":"PLUGIN_NOT_FOUND"})"},
      {"lsp_did_close", {{"pluginId", "demo"}, {"uri", "file:///x"}},
       R"({"success":false,"error":"LSP 插件 demo 未在运行"})"},
      {"lsp_did_open",
       {{"pluginId", "demo"}, {"uri", "u"}, {"languageId", "c"}, {"version", 1}, {"text", ""}},
       R"({"success":false,"error":"LSP 插件 demo 未在运行"})"},
      {"lsp_did_change", {{"pluginId", "demo"}, {"uri", "u"}, {"version", -1}, {"text", ""}},
       R"({"success":false,"error":"LSP 插件 demo 未在运行"})"},
  };
  for (const Step& step : steps) {
    auto r = t.invoke(step.command, step.args);
    ASSERT_TRUE(r.ok) << step.command << ": " << r.error;
    EXPECT_EQ(r.dump(), step.reply) << step.command;
  }
}

TEST(LspCatalogue, RecordsRoundTripWithTheirOptionalMembersLeftOut) {
  LspApp t;
  ASSERT_TRUE(t.invoke("plugin_install", {{"pluginData", demo("demo", "Demo")}}).ok);
  auto listed = t.invoke("plugin_get_config");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  Json plugin = listed.value[0];
  std::string at = plugin["installedAt"].get<std::string>();
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << at;
  plugin.erase("installedAt");
  EXPECT_EQ(json::dump(plugin),
            R"({"id":"demo","title":"Demo","install":"npm i","command":"demo-ls",)"
            R"("args":["--stdio","a\"b\\c"],"languageId":"demo","fileExtensions":[".d"]})");
  db::with_database([&](db::Connection& c) {
    auto args = c.prepare("SELECT args FROM lsp_plugins").query_row(
        [](const db::Row& row) { return row.get<std::string>(0); });
    EXPECT_EQ(args, R"(["--stdio","a\"b\\c"])");
  });

  // Null lists are absent; a list column that is not a JSON array of texts is left out; an
  // empty array stays.
  Json bare = {{"id", "bare"},   {"title", "B"},      {"install", "i"},
               {"command", "c"}, {"args", nullptr},   {"languageId", "l"}};
  ASSERT_TRUE(t.invoke("plugin_install", {{"pluginData", bare}}).ok);
  sql("UPDATE lsp_plugins SET installed_at = '2000-01-01 00:00:00', file_extensions = '.a,.b', "
      "args = ' [] ' WHERE id = 'bare'");
  auto installed = t.invoke("plugin_get_installed");
  ASSERT_TRUE(installed.ok) << installed.error;
  ASSERT_EQ(installed.value["plugins"].size(), 2u);
  EXPECT_EQ(installed.value["plugins"][0]["id"], "demo");  // newest first
  EXPECT_EQ(json::dump(installed.value["plugins"][1]),
            R"({"id":"bare","title":"B","install":"i","command":"c","args":[],"languageId":"l",)"
            R"("installedAt":"2000-01-01 00:00:00"})");

  // A reinstall replaces the row and moves it to the front.
  sql("UPDATE lsp_plugins SET installed_at = '2001-01-01 00:00:00' WHERE id = 'demo'");
  ASSERT_TRUE(t.invoke("plugin_install", {{"pluginData", bare}}).ok);
  auto again = t.invoke("plugin_get_config");
  ASSERT_EQ(again.value.size(), 2u);
  EXPECT_EQ(again.value[0]["id"], "bare");
  EXPECT_FALSE(again.value[0].contains("args"));
}

// The array form: the optional values at the end may be left off; an array that stops before a
// required value names the position of the first one missing.
TEST(LspCatalogue, AnArrayPayloadMayLeaveOffItsTrailingOptionalValues) {
  LspApp t;
  const Json seven = {"p7", "P7", nullptr, "npm i", "p7-ls", {"--stdio"}, "p7"};
  Json eight = seven;
  eight[0] = "p8";
  eight.push_back({".p8"});
  const Json eleven = {"p11", "P11", "d",  "npm i", "p11-ls", Json::array(),
                       "p11", {".e"},   "1.0", "me",   "https://example.org"};
  struct Case {
    const char* name;
    Json data;
    const char* stored;  // the row as the configuration lists it, or none when refused
    const char* error;
  };
  const std::vector<Case> cases = {
      {"seven values", seven,
       R"({"id":"p7","title":"P7","install":"npm i","command":"p7-ls","args":["--stdio"],)"
       R"("languageId":"p7"})",
       nullptr},
      {"eight values", eight,
       R"({"id":"p8","title":"P7","install":"npm i","command":"p7-ls","args":["--stdio"],)"
       R"("languageId":"p7","fileExtensions":[".p8"]})",
       nullptr},
      {"eleven values", eleven,
       R"({"id":"p11","title":"P11","description":"d","install":"npm i","command":"p11-ls",)"
       R"("args":[],"languageId":"p11","fileExtensions":[".e"],"version":"1.0","author":"me",)"
       R"("homepage":"https://example.org"})",
       nullptr},
      {"two values", {"p2", "P2"}, nullptr,
       "invalid length 3, expected struct InstallPluginData with 11 elements"},
      {"twelve values", [&] { Json more = eleven; more[0] = "p12"; more.push_back("x"); return more; }(),
       nullptr, "invalid length 12, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t.invoke("plugin_install", {{"pluginData", c.data}});
    const std::string id = c.data[0].get<std::string>();
    Json listed;
    for (const Json& plugin : t.invoke("plugin_get_config").value)
      if (plugin["id"] == id) listed = plugin;
    if (c.stored) {
      EXPECT_TRUE(r.ok) << r.error;
      ASSERT_TRUE(listed.is_object());
      listed.erase("installedAt");
      EXPECT_EQ(json::dump(listed), c.stored);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.error.find("pluginData"), std::string::npos) << r.error;
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      EXPECT_TRUE(listed.is_null()) << "a refused payload was stored";
    }
  }
}

TEST(LspCatalogue, BadPayloadsAndRowsAreRefused) {
  LspApp t;
  Json no_language = demo("demo", "Demo");
  no_language.erase("languageId");
  auto refused = t.invoke("plugin_install", {{"pluginData", no_language}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("pluginData"), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find("missing field `languageId`"), std::string::npos) << refused.error;
  EXPECT_EQ(t.invoke("plugin_get_config").dump(), "[]");

  Json wrong = demo("demo", "Demo");
  wrong["args"] = {"a", 1};
  EXPECT_FALSE(t.invoke("plugin_install", {{"pluginData", wrong}}).ok);

  auto too_big = t.invoke("lsp_did_change", {{"pluginId", "demo"}, {"uri", "u"},
                                             {"version", 2147483648ll}, {"text", ""}});
  EXPECT_FALSE(too_big.ok);
  EXPECT_NE(too_big.error.find("version"), std::string::npos) << too_big.error;

  // A stored row whose required column is not text fails the listing with SQLite's words.
  sql("INSERT INTO lsp_plugins (id, title, install, command, language_id) "
      "VALUES ('n', X'41', 'i', 'c', 'l')");
  auto config = t.invoke("plugin_get_config");
  EXPECT_FALSE(config.ok);
  EXPECT_NE(config.error.find("Invalid column type"), std::string::npos) << config.error;
  EXPECT_EQ(config.error.find("Database error"), std::string::npos) << config.error;
  auto installed = t.invoke("plugin_get_installed");
  EXPECT_FALSE(installed.ok);
  EXPECT_TRUE(installed.error.starts_with("Database error: ")) << installed.error;
}

}  // namespace
}  // namespace halcyra::lsp
