#include <gtest/gtest.h>

#include "features/app_menu/window_projects.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::app_menu {
namespace {

using testing::TestApp;

json::Json project(const std::string& id, const std::string& path, const std::string& name = "P") {
  return {{"params", {{"projectId", id}, {"projectName", name}, {"projectPath", path}}}};
}

testing::InvokeResult run_from(TestApp& t, const std::string& label, const std::string& name,
                               const json::Json& args = json::Json::object()) {
  ipc::Request request;
  request.command = name;
  request.payload = ipc::Payload::from_json(args);
  request.window_label = label;
  return testing::to_result(t.invoker().invoke_and_wait(std::move(request)));
}

struct Windows : TestApp {
  Windows() {
    for (const char* label : {"a", "b", "c"}) app().windows().create({.label = label});
  }
};

TEST(NormalizeProjectPath, BackslashesAndTrailingSeparatorsOnly) {
  EXPECT_EQ(normalize_project_path("C:\\work\\proj\\"), "C:/work/proj");
  EXPECT_EQ(normalize_project_path("/work//proj/./"), "/work//proj/.");
  EXPECT_EQ(normalize_project_path("\\/\\"), "");
  EXPECT_EQ(normalize_project_path(""), "");
  EXPECT_EQ(normalize_project_path("/Work/Proj"), "/Work/Proj");
}

TEST(WindowProjects, OneProjectStaysInOneWindow) {
  Windows t;
  auto set_a =
      run_from(t, "a", "app_menu_set_window_project", project("p1", "C:\\work\\proj\\", "Proj"));
  EXPECT_EQ(set_a.dump(), R"({"success":true})");
  EXPECT_EQ(t.app().windows().get("a")->title, "Proj - Halcyra");
  t.app().windows().set_focus("c");
  t.app().windows().minimize("a");

  // The same folder under another id, written with slashes: a comes forward, b closes.
  auto set_b = run_from(t, "b", "app_menu_set_window_project", project("p2", "C:/work/proj"));
  EXPECT_EQ(set_b.dump(), R"({"success":true})");
  EXPECT_FALSE(t.app().windows().exists("b"));
  EXPECT_TRUE(t.app().windows().get("a")->focused);
  EXPECT_FALSE(t.app().windows().get("a")->minimized);
  EXPECT_FALSE(WindowProjectTable::of(t.app()).get("b"));

  // Other letter case is another folder; the same id matches whatever the path.
  EXPECT_EQ(run_from(t, "c", "app_menu_focus_window_project", project("p3", "c:/WORK/proj")).dump(),
            "false");
  EXPECT_TRUE(t.app().windows().exists("c"));
  EXPECT_EQ(run_from(t, "c", "app_menu_focus_window_project", project("p1", "/elsewhere")).dump(),
            "true");
  EXPECT_FALSE(t.app().windows().exists("c"));
}

TEST(WindowProjects, OwnEntryIsSkippedAndReplaced) {
  Windows t;
  ASSERT_TRUE(run_from(t, "a", "app_menu_set_window_project", project("p1", "/p1", "One")).ok);
  EXPECT_EQ(run_from(t, "a", "app_menu_focus_window_project", project("p1", "/p1")).dump(),
            "false");
  ASSERT_TRUE(run_from(t, "a", "app_menu_set_window_project", project("p2", "/p2", "Two")).ok);
  EXPECT_EQ(t.app().windows().get("a")->title, "Two - Halcyra");
  EXPECT_EQ(WindowProjectTable::of(t.app()).get("a")->project_id, "p2");
  // p1 is no longer shown anywhere.
  EXPECT_EQ(run_from(t, "b", "app_menu_focus_window_project", project("p1", "/p1")).dump(),
            "false");
}

TEST(WindowProjects, EmptyIdsAndPathsMatchEachOther) {
  Windows t;
  ASSERT_TRUE(run_from(t, "a", "app_menu_set_window_project", project("", "/x")).ok);
  EXPECT_EQ(run_from(t, "b", "app_menu_focus_window_project", project("", "/y")).dump(), "true");
  ASSERT_TRUE(run_from(t, "c", "app_menu_set_window_project", project("q", "\\\\")).ok);
  EXPECT_EQ(run_from(t, "a", "app_menu_focus_window_project", project("r", "")).dump(), "true");
}

TEST(WindowProjects, ClosedWindowsAreDroppedAndClearRemovesTheEntry) {
  Windows t;
  ASSERT_TRUE(run_from(t, "a", "app_menu_set_window_project", project("p1", "/p1")).ok);
  t.app().windows().close("a");
  ASSERT_TRUE(run_from(t, "b", "app_menu_set_window_project", project("p1", "/p1")).ok);
  EXPECT_TRUE(t.app().windows().exists("b"));
  EXPECT_FALSE(WindowProjectTable::of(t.app()).get("a"));
  EXPECT_TRUE(WindowProjectTable::of(t.app()).get("b"));

  EXPECT_EQ(run_from(t, "b", "app_menu_clear_window_project").dump(), R"({"success":true})");
  EXPECT_EQ(run_from(t, "b", "app_menu_clear_window_project").dump(), R"({"success":true})");
  EXPECT_EQ(run_from(t, "c", "app_menu_focus_window_project", project("p1", "/p1")).dump(),
            "false");
}

TEST(WindowProjects, ParamsAreARecordOfThreeStrings) {
  Windows t;
  auto missing = run_from(t, "a", "app_menu_set_window_project",
                          {{"params", {{"projectId", "p"}, {"projectPath", "/p"}}}});
  EXPECT_EQ(missing.error,
            "invalid args `params` for command `app_menu_set_window_project`: missing field "
            "`projectName`");
  EXPECT_FALSE(WindowProjectTable::of(t.app()).get("a"));
  // A key written twice in the record: its last value, no error.
  auto twice = run_from(
      t, "a", "app_menu_set_window_project",
      ipc::parse_arguments(
          R"({"params":{"projectId":"p","projectName":"n","projectId":"q","projectPath":"/"}})"));
  EXPECT_EQ(twice.dump(), R"({"success":true})");
  ASSERT_TRUE(WindowProjectTable::of(t.app()).get("a"));
  EXPECT_EQ(WindowProjectTable::of(t.app()).get("a")->project_id, "q");
}

TEST(WindowProjects, ABrokenTableLockFailsEveryLaterCommand) {
  Windows t;
  AppMenuWindowProjectParams params{"p", "n", "/p"};
  WindowProjectTable::of(t.app()).set({"a", "p", "n", "/p"});
  EXPECT_THROW(
      WindowProjectTable::of(t.app()).prune_and_find(
          [](const std::string&) -> bool { throw std::runtime_error("window list failed"); }, "b",
          params),
      std::runtime_error);
  for (const char* command : {"app_menu_set_window_project", "app_menu_focus_window_project"})
    EXPECT_EQ(run_from(t, "b", command, project("p", "/p")).error, "窗口项目表锁定失败");
  EXPECT_EQ(run_from(t, "b", "app_menu_clear_window_project").error, "窗口项目表锁定失败");
  EXPECT_TRUE(t.app().windows().exists("b"));
}

}  // namespace
}  // namespace halcyra::app_menu
