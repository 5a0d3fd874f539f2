#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "app/log.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/stub_dialog.hpp"

namespace halcyra::conversation::testing {
namespace {

using Folders = ConversationFixture;
using halcyra::testing::StubDialog;
namespace fs = std::filesystem;

TEST_F(Folders, CreateFolderMakesEveryMissingLevel) {
  auto root = app_.data_dir() / "made";
  EXPECT_EQ(json::dump(ok("create_folder", {{"dirPath", ""}})),
            R"({"success":false,"message":"目录路径不能为空"})");
  std::string deep = (root / "a" / "b" / "c").string();
  EXPECT_EQ(json::dump(ok("create_folder", {{"dirPath", deep}})),
            Json({{"success", true}, {"message", "成功创建目录: " + deep}}).dump());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(ok("create_folder", {{"dirPath", deep}})["success"], true);  // already there

  std::ofstream(root / "file") << "x";
  EXPECT_EQ(rejection("create_folder", {{"dirPath", (root / "file").string()}})
                .rfind("创建文件夹失败: ", 0),
            0u);
  EXPECT_EQ(rejection("create_folder", {{"dirPath", (root / "file" / "under").string()}})
                .rfind("创建文件夹失败: ", 0),
            0u);
}

TEST_F(Folders, RefreshListsOneLevelWithoutBookkeepingFiles) {
  auto dir = app_.data_dir() / "listed";
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "inner.txt") << "x";
  std::ofstream(dir / "a.txt") << "12345";
  std::filesystem::create_directories(dir / ".git");
  for (const char* name : {".DS_Store", "Thumbs.db", "thumbs.DB", ".localized", "._a.txt", "._"})
    std::ofstream(dir / name) << "";
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
  struct utimbuf times {
    1, 1
  };
  ::utime((dir / "a.txt").c_str(), &times);

  Json answer = ok("refresh_folder", {{"dirPath", dir.string()}});
  EXPECT_EQ(keys_of(answer), "success,message,files");
  EXPECT_EQ(answer["message"], "成功刷新目录: " + dir.string());
  std::map<std::string, Json> by_name;
  for (const auto& entry : answer["files"]) by_name[entry["name"].get<std::string>()] = entry;
  std::set<std::string> names;
  for (const auto& [name, entry] : by_name) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub", ".git", "thumbs.DB", "link"}));
  EXPECT_EQ(keys_of(by_name["a.txt"]), "name,path,is_dir,size,modified,kind");
  EXPECT_EQ(by_name["a.txt"]["size"], 5);
  EXPECT_EQ(by_name["a.txt"]["modified"], 1);
  EXPECT_EQ(by_name["a.txt"]["path"], (dir / "a.txt").string());
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  EXPECT_EQ(by_name["sub"]["size"], 0);
  EXPECT_EQ(by_name["link"]["is_dir"], false);  // a link is reported as itself

  Json missing = ok("refresh_folder", {{"dirPath", (dir / "none").string()}});
  EXPECT_EQ(missing["success"], true);
  EXPECT_EQ(missing["files"], Json::array());
  EXPECT_EQ(json::dump(ok("refresh_folder", {{"dirPath", ""}})),
            R"({"success":false,"message":"目录路径不能为空"})");
}

TEST_F(Folders, PickersAnswerTheChoiceOrTheCancel) {
  // The real dialog program is installed by scripts/install-deps; the stub stands in for it.
  EXPECT_TRUE(platform::find_on_path("zenity")) << "zenity is not on PATH: run scripts/install-deps";
  StubDialog dialog(app_.data_dir());
  EXPECT_EQ(json::dump(ok("select_folder", Json::object())),
            R"({"success":false,"folderPath":null})");
  EXPECT_EQ(json::dump(ok("select_file", Json::object())), R"({"success":false,"filePath":null})");
  EXPECT_EQ(json::dump(ok("canvas_project_select_folder", Json::object())), R"({"success":false})");
  EXPECT_EQ(json::dump(ok("open_folder", Json::object())),
            R"({"success":false,"folderPath":null})");

  dialog.choose("/home/u/Work");
  EXPECT_EQ(json::dump(ok("select_folder", Json::object())),
            R"({"success":true,"folderPath":"/home/u/Work","path":"/home/u/Work","name":"Work"})");
  EXPECT_NE(dialog.args().find("--directory"), std::string::npos);
  EXPECT_EQ(json::dump(ok("canvas_project_select_folder", Json::object())),
            R"({"success":true,"path":"/home/u/Work"})");
  dialog.choose("/");
  EXPECT_EQ(ok("select_folder", Json::object())["name"], "/");
  dialog.choose("/home/u/notes.md");
  EXPECT_EQ(
      json::dump(ok("select_file", Json::object())),
      R"({"success":true,"filePath":"/home/u/notes.md","path":"/home/u/notes.md","name":"notes.md"})");
  EXPECT_EQ(dialog.args().find("--directory"), std::string::npos);
}

// When no dialog can be shown (no dialog program, or one that fails), the pickers answer as a
// cancel does, and the reason is logged.
TEST_F(Folders, PickersWithoutADialogAnswerAsCancelledAndLogWhy) {
  const fs::path bin = app_.data_dir() / "nodialog";
  fs::create_directories(bin);
  const fs::path log_file = app_.data_dir() / "picker.log";
  const bool own_logger = !app::log::logger_installed();
  if (own_logger) app::log::install_file_logger(log_file, true);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    const char* script;  // the zenity on PATH; none: no zenity at all
    const char* reason;
  };
  halcyra::testing::StandInDisplay display;
  const Case cases[] = {
      {nullptr, "zenity was not found on PATH"},
      {"#!/bin/sh\necho 'cannot open display' >&2\nexit 5\n", "cannot open display"},
      // GTK's failure exits 1, as a cancel does.
      {"#!/bin/sh\necho '(zenity:7): Gtk-WARNING **: cannot open display: :9' >&2\nexit 1\n",
       "Gtk-WARNING **: cannot open display: :9"},
  };
  for (const Case& c : cases) {
    fs::remove(bin / "zenity");
    if (c.script) {
      std::ofstream(bin / "zenity") << c.script;
      fs::permissions(bin / "zenity", fs::perms::owner_all);
    }
    ::setenv("PATH", c.script ? (bin.string() + ":" + old_path).c_str() : bin.c_str(), 1);
    const std::pair<const char*, const char*> replies[] = {
        {"select_folder", R"({"success":false,"folderPath":null})"},
        {"select_file", R"({"success":false,"filePath":null})"},
        {"canvas_project_select_folder", R"({"success":false})"},
        {"open_folder", R"({"success":false,"folderPath":null})"},
    };
    for (const auto& [command, reply] : replies)
      EXPECT_EQ(json::dump(ok(command, Json::object())), reply) << command << " " << c.reason;
    ::setenv("PATH", old_path.c_str(), 1);
    if (own_logger) {
      std::ifstream in(log_file);
      std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
      EXPECT_NE(logged.find("[WARN] the picker answered as cancelled: "), std::string::npos) << logged;
    }
  }
  if (own_logger) app::log::uninstall_logger();
}

TEST_F(Folders, OpenFolderAddsTheFolderAsAProjectOnce) {
  StubDialog dialog(app_.data_dir());
  dialog.choose("/home/u/App");
  EXPECT_EQ(json::dump(ok("open_folder", Json::object())),
            R"({"success":true,"folderPath":"/home/u/App","path":"/home/u/App","name":"App"})");
  Json project = ok("get_project_by_path", {{"projectPath", "/home/u/App"}});
  EXPECT_TRUE(std::regex_match(
      project["project_id"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(project["project_name"], "App");
  EXPECT_EQ(project["is_embedded"], false);
  ok("update_project", {{"projectId", project["project_id"]}, {"projectName", "Renamed"}});
  EXPECT_EQ(ok("open_folder", Json::object())["name"], "App");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM projects WHERE project_path = '/home/u/App'"),
            1);
  dialog.choose("/home/u/app");  // another letter case is another folder
  ok("open_folder", Json::object());
  EXPECT_EQ(
      value<std::int64_t>("SELECT COUNT(*) FROM projects WHERE project_path LIKE '/home/u/%'"), 2);
}

}  // namespace
}  // namespace halcyra::conversation::testing
