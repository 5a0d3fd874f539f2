#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/stub_dialog.hpp"

namespace halcyra::commands::testing {
namespace {

using Folders = ConversationFixture;
using halcyra::testing::StubDialog;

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
  EXPECT_EQ(keys_of(by_name["a.txt"]), "name,path,is_dir,size,modified");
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
}  // namespace halcyra::commands::testing
