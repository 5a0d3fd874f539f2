#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "features/app_menu/app_menu.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::app_menu {
namespace {

using testing::TestApp;

testing::InvokeResult run_from(TestApp& t, const std::string& label, const std::string& name,
                               const json::Json& args) {
  ipc::Request request;
  request.command = name;
  request.payload = ipc::Payload::from_json(args);
  request.window_label = label;
  return testing::to_result(t.invoker().invoke_and_wait(std::move(request)));
}

testing::InvokeResult menu(TestApp& t, const std::string& id, const std::string& label = "main") {
  return run_from(t, label, "app_menu_run", {{"command", id}});
}

TEST(AppMenuRun, DbClientItemsReachTheFrontEndWithNullPayloads) {
  TestApp t;
  struct Case {
    const char* id;
    const char* event;
  } cases[] = {{"db.query", "db-client:menu-query"},
               {"db.table", "db-client:menu-table"},
               {"db.newQuery", "db-client:menu-new-query"},
               {"db.connection", "db-client:menu-connection"}};
  for (const auto& c : cases) {
    EXPECT_EQ(menu(t, c.id).dump(), R"({"success":true})");
    auto event = t.events().wait_for(c.event);
    ASSERT_TRUE(event) << c.event;
    EXPECT_EQ(event->payload, "null");
    EXPECT_FALSE(event->target);  // to every window
  }
}

TEST(AppMenuRun, IdsAreMatchedExactly) {
  TestApp t;
  for (const char* id :
       {"File.newWindow", " db.query", "db.query ", "DB.QUERY", "", "window.focus"}) {
    auto r = menu(t, id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string("Unknown menu command: ") + id);
  }
}

TEST(AppMenuRun, NewWindowOpensAProjectWindowWithTheFlagScript) {
  TestApp t;
  ASSERT_TRUE(menu(t, "file.newWindow").ok);
  ASSERT_TRUE(menu(t, "file.newWindow").ok);
  std::vector<std::string> opened;
  for (const auto& label : t.app().windows().labels())
    if (label != "main") opened.push_back(label);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0], opened[1]);
  const std::regex uuid_label(
      "main-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& label : opened) {
    EXPECT_TRUE(std::regex_match(label, uuid_label)) << label;
    auto w = *t.app().windows().get(label);
    EXPECT_EQ(w.title, "Halcyra");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.init_scripts,
              std::vector<std::string>{"window.__FERROWIND_IS_NEW_WINDOW__ = true;"});
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.drag_drop_handler);
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 600);
  }
  EXPECT_TRUE(t.app().windows().get(opened[0])->focused ||
              t.app().windows().get(opened[1])->focused);
}

TEST(AppMenuRun, FocusStripsEveryPrefixAndNamesAMissingWindow) {
  TestApp t;
  t.app().windows().create({.label = "other"});
  t.app().windows().set_focus("other");
  t.app().windows().minimize("main");
  ASSERT_TRUE(menu(t, "window.focus:window.focus:main", "other").ok);
  auto main = *t.app().windows().get("main");
  EXPECT_TRUE(main.focused);
  EXPECT_FALSE(main.minimized);
  EXPECT_EQ(menu(t, "window.focus:").error, "窗口不存在: ");
  EXPECT_EQ(menu(t, "window.focus:nowhere").error, "窗口不存在: nowhere");
}

TEST(AppMenuRun, WindowItemsActOnTheCallingWindow) {
  TestApp t;
  t.app().windows().create({.label = "other"});
  auto other = [&] { return *t.app().windows().get("other"); };

  ASSERT_TRUE(menu(t, "window.zoom", "other").ok);
  EXPECT_TRUE(other().maximized);
  ASSERT_TRUE(menu(t, "window.zoom", "other").ok);
  EXPECT_FALSE(other().maximized);
  ASSERT_TRUE(menu(t, "view.toggleFullscreen", "other").ok);
  EXPECT_TRUE(other().fullscreen);
  ASSERT_TRUE(menu(t, "view.toggleFullscreen", "other").ok);
  EXPECT_FALSE(other().fullscreen);
  ASSERT_TRUE(menu(t, "view.reload", "other").ok);
  EXPECT_EQ(other().evaluated_scripts, std::vector<std::string>{"location.reload()"});
  ASSERT_TRUE(menu(t, "view.toggleDevTools", "other").ok);
  ASSERT_TRUE(menu(t, "window.minimize", "other").ok);
  EXPECT_TRUE(other().minimized);
  EXPECT_FALSE(t.app().windows().get("main")->minimized);

  ASSERT_TRUE(menu(t, "app.closeOrQuit", "other").ok);
  EXPECT_FALSE(t.app().windows().exists("other"));
  EXPECT_TRUE(t.app().windows().exists("main"));
  // A window that is gone: the framework's text; reload passes over it.
  EXPECT_EQ(menu(t, "window.close", "other").error, "window not found");
  EXPECT_TRUE(menu(t, "view.reload", "other").ok);
}

using testing::StubDialog;

TEST(AppMenuRun, OpenSqlFileHandsItsTextToTheFrontEnd) {
  TestApp t;
  StubDialog dialog(t.data_dir());
  auto file = t.data_dir() / "查询.sql";
  std::ofstream(file) << "SELECT 1;\n";
  dialog.choose(file.string());
  ASSERT_TRUE(menu(t, "db.openSqlFile").ok);
  auto event = t.events().wait_for("db-client:open-sql-file");
  ASSERT_TRUE(event);
  json::Json expected = json::Json::object();
  expected["filePath"] = file.string();
  expected["content"] = "SELECT 1;\n";
  expected["fileName"] = "查询.sql";
  EXPECT_EQ(event->payload, json::dump(expected));
  EXPECT_EQ(dialog.args(), "--file-selection\n--file-filter=SQL | *.sql\n");

  auto empty = t.data_dir() / "empty.sql";
  std::ofstream{empty};
  dialog.choose(empty.string());
  ASSERT_TRUE(menu(t, "db.openSqlFile").ok);
  int empties = 0;
  for (const auto& e : t.events().events())
    if (e.name == "db-client:open-sql-file" && json::parse(e.payload)["content"] == "") ++empties;
  EXPECT_EQ(empties, 1);
}

TEST(AppMenuRun, UnreadableSqlFilesAndCancelsEmitNothing) {
  TestApp t;
  StubDialog dialog(t.data_dir());
  auto bad = t.data_dir() / "bad.sql";
  std::ofstream(bad) << "SELECT '\xff\xfe';";
  dialog.choose(bad.string());
  auto r = menu(t, "db.openSqlFile");
  EXPECT_EQ(r.error, "读取 SQL 文件失败: stream did not contain valid UTF-8");
  dialog.choose((t.data_dir() / "missing.sql").string());
  EXPECT_EQ(menu(t, "db.openSqlFile").error,
            "读取 SQL 文件失败: No such file or directory (os error 2)");
  dialog.choose("");
  EXPECT_EQ(menu(t, "db.openSqlFile").dump(), R"({"success":true})");
  EXPECT_EQ(menu(t, "db.openSqliteFile").dump(), R"({"success":true})");
  for (const auto& e : t.events().events())
    EXPECT_EQ(e.name.rfind("db-client:", 0), std::string::npos);
}

TEST(AppMenuRun, OpenSqliteFileSendsPathAndNameWithoutReadingIt) {
  TestApp t;
  StubDialog dialog(t.data_dir());
  dialog.choose("/nowhere/data.sqlite3");
  ASSERT_TRUE(menu(t, "db.openSqliteFile").ok);
  auto event = t.events().wait_for("db-client:open-sqlite-file");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, R"({"filePath":"/nowhere/data.sqlite3","fileName":"data.sqlite3"})");
  EXPECT_EQ(dialog.args(), "--file-selection\n--file-filter=SQLite | *.db *.sqlite *.sqlite3\n");
}

TEST(FileNameOrPath, LastComponentOrTheWholeText) {
  EXPECT_EQ(file_name_or_path("/a/b/c.sql"), "c.sql");
  EXPECT_EQ(file_name_or_path("c.sql"), "c.sql");
  EXPECT_EQ(file_name_or_path("/a/b/"), "b");
  EXPECT_EQ(file_name_or_path("/"), "/");
  EXPECT_EQ(file_name_or_path("/a/.."), "/a/..");
}

}  // namespace
}  // namespace halcyra::app_menu
