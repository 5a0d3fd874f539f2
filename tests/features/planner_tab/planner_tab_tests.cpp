#include <string>
#include <vector>

#include "tests/features/conversation/conversation_fixture.hpp"

namespace halcyra::conversation::testing {
namespace {

using PlannerTabs = ConversationFixture;

std::vector<std::string> names_of(const Json& reply) {
  std::vector<std::string> names;
  for (const auto& tab : reply["data"]) names.push_back(tab["name"]);
  return names;
}

TEST_F(PlannerTabs, CreateTrimsTheNameAndRefusesABlankOne) {
  Json created = ok("create_planner_tab", {{"name", " \u3000Backlog\n"}});
  EXPECT_EQ(keys_of(created), "success,data");
  EXPECT_EQ(keys_of(created["data"]), "id,name,project_id,sort_order,created_at,updated_at");
  EXPECT_EQ(created["data"]["name"], "Backlog");
  EXPECT_TRUE(created["data"]["project_id"].is_null());
  EXPECT_EQ(created["data"]["sort_order"], 0);
  EXPECT_EQ(created["data"]["created_at"], created["data"]["updated_at"]);
  for (const char* blank : {"", " \t\r\n", "\u3000"})
    EXPECT_EQ(json::dump(ok("create_planner_tab", {{"name", blank}, {"projectId", "p1"}})),
              R"({"success":false,"error":"Tab名称不能为空"})");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM planner_tabs"), 1);
  EXPECT_EQ(rejection("create_planner_tab", {{"name", "x"}, {"sortOrder", 1.5}})
                .rfind("invalid args `sortOrder`", 0),
            0u);
}

TEST_F(PlannerTabs, ListFiltersByProjectAndOrdersBySortOrderThenId) {
  ok("create_planner_tab", {{"name", "b"}, {"projectId", "p1"}, {"sortOrder", 1}});
  ok("create_planner_tab", {{"name", "a"}, {"projectId", "p1"}, {"sortOrder", 1}});
  ok("create_planner_tab", {{"name", "first"}, {"projectId", "p1"}, {"sortOrder", -3}});
  ok("create_planner_tab", {{"name", "loose"}});
  ok("create_planner_tab", {{"name", "empty"}, {"projectId", ""}});
  EXPECT_EQ(names_of(ok("get_planner_tabs", {{"projectId", "p1"}})),
            (std::vector<std::string>{"first", "b", "a"}));
  EXPECT_EQ(names_of(ok("get_planner_tabs", {{"projectId", ""}})),
            std::vector<std::string>{"empty"});
  EXPECT_EQ(names_of(ok("get_planner_tabs", {{"projectId", nullptr}})),
            (std::vector<std::string>{"first", "loose", "empty", "b", "a"}));
  EXPECT_EQ(json::dump(ok("get_planner_tabs", {{"projectId", "none"}})),
            R"({"success":true,"data":[]})");
}

TEST_F(PlannerTabs, UpdateRenamesAndMovesAndDeleteDetachesRequirements) {
  std::int64_t id = ok("create_planner_tab", {{"name", "Old"}, {"projectId", "p1"}})["data"]["id"];
  std::int64_t other = ok("create_planner_tab", {{"name", "Other"}})["data"]["id"];
  std::int64_t filed = ok("create_requirement", {{"projectId", "p1"},
                                                 {"subject", "s"},
                                                 {"tabId", id},
                                                 {"tabName", "Old"}})["data"]["id"];
  std::int64_t elsewhere = ok("create_requirement", {{"projectId", "p1"},
                                                     {"subject", "s"},
                                                     {"tabId", other},
                                                     {"tabName", "Other"}})["data"]["id"];
  sql("UPDATE planner_tabs SET updated_at = 'old'");
  sql("UPDATE requirements SET updated_at = 'old'");

  EXPECT_EQ(ok("update_planner_tab", {{"id", id}})["data"]["updated_at"], "old");
  Json renamed = ok("update_planner_tab", {{"id", id}, {"name", " "}, {"sortOrder", 4}})["data"];
  EXPECT_EQ(renamed["name"], " ");  // not trimmed on update
  EXPECT_EQ(renamed["sort_order"], 4);
  EXPECT_NE(renamed["updated_at"], "old");
  EXPECT_EQ(ok("get_requirement", {{"id", filed}})["data"]["tab_name"], "Old");
  EXPECT_EQ(rejection("update_planner_tab", {{"id", 999}, {"name", "x"}}),
            "Database error: Query returned no rows");

  EXPECT_EQ(json::dump(ok("delete_planner_tab", {{"id", id}})), R"({"success":true})");
  Json detached = ok("get_requirement", {{"id", filed}})["data"];
  EXPECT_TRUE(detached["tab_id"].is_null());
  EXPECT_TRUE(detached["tab_name"].is_null());
  EXPECT_EQ(detached["updated_at"], "old");
  EXPECT_EQ(ok("get_requirement", {{"id", elsewhere}})["data"]["tab_name"], "Other");
  EXPECT_EQ(json::dump(ok("delete_planner_tab", {{"id", id}})), R"({"success":true})");
  // Ids are never handed out again.
  std::int64_t next = ok("create_planner_tab", {{"name", "Next"}})["data"]["id"];
  EXPECT_GT(next, other);
  ok("delete_planner_tab", {{"id", next}});
  EXPECT_GT(ok("create_planner_tab", {{"name", "Later"}})["data"]["id"].get<std::int64_t>(), next);
}

}  // namespace
}  // namespace halcyra::conversation::testing
