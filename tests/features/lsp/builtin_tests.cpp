#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"
#include "features/lsp/builtin.hpp"
#include "json/json.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/lsp/lsp_fixture.hpp"

namespace halcyra::lsp {
namespace {

namespace fs = std::filesystem;
using json::Json;

using Entries = std::vector<std::pair<std::string, std::string>>;

void write_zip(const fs::path& file, const Entries& entries,
               const std::vector<std::pair<std::string, std::string>>& links = {}) {
  platform::ZipWriter writer;
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with('/'))
      writer.add_directory(name);
    else
      writer.add_file(name, bytes);
  }
  for (const auto& [name, target] : links) writer.add_symlink(name, target);
  std::ofstream(file, std::ios::binary) << writer.finish();
}

std::string manifest(const Json& members) { return json::dump(members); }

// One row of lsp_plugins as text per column (NULL as "NULL"), installed_at left out.
std::map<std::string, std::string> row_of(const std::string& id) {
  std::map<std::string, std::string> row;
  db::with_database([&](db::Connection& c) {
    auto statement = c.prepare("SELECT * FROM lsp_plugins WHERE id = ?1");
    statement.bind_all(id);
    statement.for_each([&](const db::Row& r) {
      for (int i = 0; i < r.column_count(); ++i)
        if (r.column_name(i) != "installed_at")
          row[r.column_name(i)] = r.is_null(i) ? "NULL" : r.get<std::string>(i);
    });
  });
  return row;
}

class BuiltinPlugins : public ::testing::Test {
 protected:
  BuiltinPlugins()
      : env_("HALCYRA_RESOURCE_DIR", resources_.path().string()),
        source_(resources_.path() / "resources" / "bin" / "builtin-lsp"),
        extensions_(t_.data_dir() / "extensions") {
    fs::create_directories(source_);
  }

  testing::TempDir resources_;
  testing::EnvSetting env_;
  fs::path source_;
  testing::LspApp t_;
  fs::path extensions_;
};

TEST_F(BuiltinPlugins, ArchivesAreUnpackedAndRecorded) {
  // Under a common root, with a script argument and an option.
  write_zip(source_ / "json-v1.2.zip",
            {{"pkg/extension.json",
              manifest({{"id", "json"},
                        {"name", "JSON"},
                        {"languages", {"TypeScript", "typescriptreact"}},
                        {"command", {"node", "out/server.js", "--stdio"}}})},
             {"pkg/out/", ""},
             {"pkg\\out\\server.js", "// server"}});
  // Renamed to its id; an option after a bare program stays an option; extensions trimmed.
  write_zip(source_ / "cmd-v2.zip",
            {{"extension.json", manifest({{"id", "cmd-server"},
                                          {"languages", {"elm"}},
                                          {"fileExtensions", {" .ts ", ".ts", ""}},
                                          {"command", {"server", "--stdio"}}})}});
  // A climbing name and a link are skipped; a relative program joins the folder.
  write_zip(source_ / "trav.zip",
            {{"extension.json",
              manifest({{"id", "trav"}, {"languages", {"elm"}}, {"command", {"./bin/server"}}})},
             {"../x.txt", "outside"},
             {"bin/server", "#!/bin/sh\n"}},
            {{"evil", "/etc/passwd"}});
  // Failures: an empty staging name, an empty command, an id that is a path.
  write_zip(source_ / "-v1.zip", {{"extension.json", "{}"}});
  write_zip(source_ / "nocmd.zip",
            {{"extension.json",
              manifest({{"id", "nocmd"}, {"languages", {"c"}}, {"command", Json::array()}})}});
  write_zip(source_ / "dots.zip",
            {{"extension.json", manifest({{"id", ".."}, {"languages", {"c"}}, {"command", {"x"}}})}});
  // Not archives of ours.
  std::ofstream(source_ / "notes.txt") << "x";
  write_zip(source_ / "json.ZIP", {{"extension.json", "{}"}});
  fs::create_directories(source_ / "folder.zip.d");

  // A user plug-in with the same id as a built-in one is replaced.
  json::Json user = {{"id", "json"},   {"title", "mine"},     {"install", "local"},
                     {"command", "x"}, {"languageId", "json"}};
  ASSERT_TRUE(t_.invoke("plugin_install", {{"pluginData", user}}).ok);

  testing::LogCapture logs(t_.data_dir() / "install.log");
  lsp_install_builtin_plugins(t_.app());
  std::string log = logs.text();

  std::string json_dir = (extensions_ / "json").string();
  EXPECT_TRUE(fs::is_regular_file(extensions_ / "json" / "out" / "server.js"));
  EXPECT_TRUE(fs::is_regular_file(extensions_ / "json" / "extension.json"));
  EXPECT_FALSE(fs::exists(extensions_ / "json" / "pkg"));
  EXPECT_EQ(row_of("json"),
            (std::map<std::string, std::string>{
                {"id", "json"}, {"title", "JSON"}, {"description", "NULL"},
                {"install", "builtin://json-v1.2.zip"}, {"command", "node"},
                {"args", R"([")" + json_dir + R"(/out/server.js","--stdio"])"},
                {"language_id", "TypeScript"}, {"file_extensions", R"([".ts",".tsx"])"},
                {"version", "NULL"}, {"author", "NULL"}, {"homepage", "NULL"}}));

  EXPECT_FALSE(fs::exists(extensions_ / "cmd"));
  EXPECT_TRUE(fs::is_regular_file(extensions_ / "cmd-server" / "extension.json"));
  auto cmd = row_of("cmd-server");
  EXPECT_EQ(cmd["title"], "cmd-server");
  EXPECT_EQ(cmd["command"], "server");
  EXPECT_EQ(cmd["args"], R"(["--stdio"])");
  EXPECT_EQ(cmd["file_extensions"], R"([".ts"])");

  EXPECT_FALSE(fs::exists(extensions_ / "x.txt"));
  EXPECT_FALSE(fs::exists(extensions_ / "trav" / "evil"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(extensions_ / "trav" / "evil")));
  auto trav = row_of("trav");
  EXPECT_EQ(trav["command"], (extensions_ / "trav").string() + "/./bin/server");
  EXPECT_EQ(trav["args"], "[]");
  EXPECT_EQ(trav["file_extensions"], "[]");

  EXPECT_TRUE(row_of("nocmd").empty());
  EXPECT_TRUE(fs::exists(extensions_ / "nocmd" / "extension.json"));
  EXPECT_TRUE(row_of("..").empty());
  EXPECT_NE(log.find("[LSP] install builtin plugin failed -v1.zip: "), std::string::npos) << log;
  EXPECT_NE(log.find("[LSP] install builtin plugin failed nocmd.zip: 内置插件 nocmd 缺少 command"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[LSP] install builtin plugin failed dots.zip: "), std::string::npos);
  EXPECT_EQ(log.find("json.ZIP"), std::string::npos);
  EXPECT_EQ(log.find("notes.txt"), std::string::npos);
  std::size_t summary = log.find("[LSP] builtin plugins installed: ");
  ASSERT_NE(summary, std::string::npos) << log;
  std::string line = log.substr(summary, log.find('\n', summary) - summary);
  for (const char* name : {"json-v1.2.zip", "cmd-v2.zip", "trav.zip"})
    EXPECT_NE(line.find(name), std::string::npos) << line;
  EXPECT_EQ(line.find("nocmd.zip"), std::string::npos) << line;

  // A second run reinstalls everything afresh.
  fs::remove(extensions_ / "json" / "out" / "server.js");
  lsp_install_builtin_plugins(t_.app());
  EXPECT_TRUE(fs::is_regular_file(extensions_ / "json" / "out" / "server.js"));
}

TEST_F(BuiltinPlugins, StartUpStepLogsAroundTheInstall) {
  write_zip(source_ / "c.zip",
            {{"extension.json", manifest({{"id", "c"}, {"languages", {"C"}}, {"command", {"clangd"}}})}});
  app::StartupSteps steps;
  register_lsp_startup(steps);
  auto late = steps.in_phase(app::StartupPhase::Late);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]->rank, 10);
  {
    testing::LogCapture logs(t_.data_dir() / "startup.log");
    late[0]->run(t_.app());
    ASSERT_TRUE(logs.wait_for("[LSP] builtin plugin install finished")) << logs.text();
    std::string log = logs.text();
    EXPECT_LT(log.find("[LSP] builtin plugin install started"),
              log.find("[LSP] builtin plugins installed: c.zip"));
    EXPECT_EQ(row_of("c")["file_extensions"], R"([".c"])");
  }

  // A data folder where the extensions folder cannot be made: the warning, then the end line.
  fs::remove_all(extensions_);
  std::ofstream(extensions_) << "a file";
  testing::LogCapture logs(t_.data_dir() / "startup2.log");
  late[0]->run(t_.app());
  ASSERT_TRUE(logs.wait_for("[LSP] builtin plugin install finished")) << logs.text();
  EXPECT_NE(logs.text().find("[WARN] builtin LSP plugins install failed: 创建 LSP 扩展目录失败: "),
            std::string::npos)
      << logs.text();
}

TEST(BuiltinPluginsAbsent, NoSourceFolderOnlyWarns) {
  testing::TempDir empty;
  testing::EnvSetting env("HALCYRA_RESOURCE_DIR", empty.path().string());
  testing::LspApp t;
  testing::LogCapture logs(t.data_dir() / "absent.log");
  lsp_install_builtin_plugins(t.app());
  EXPECT_NE(logs.text().find("[WARN] [LSP] builtin-lsp resource dir not found"), std::string::npos)
      << logs.text();
  EXPECT_FALSE(fs::exists(t.data_dir() / "extensions"));
}

TEST(BuiltinNames, StagingNamesAndLanguageTable) {
  struct Case {
    const char* file;
    const char* staging;
  };
  for (const Case& c : std::vector<Case>{{"json-v1.2.zip", "json"},
                                         {"json.zip", "json"},
                                         {"my-vue-v2.zip", "my"},
                                         {"a.zip.zip", "a"},
                                         {"-v1.zip", ""}})
    EXPECT_EQ(staging_name(c.file), c.staging) << c.file;
  EXPECT_EQ(builtin_language_extensions("CPP"), (std::vector<std::string>{".cpp", ".cc", ".cxx"}));
  EXPECT_EQ(builtin_language_extensions("yaml"), (std::vector<std::string>{".yaml", ".yml"}));
  EXPECT_TRUE(builtin_language_extensions("elm").empty());
}

}  // namespace
}  // namespace halcyra::lsp
