#include <string>
#include <vector>

#include "features/plane/commands.hpp"
#include "features/plane/store.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/declared_form.hpp"

namespace halcyra::conversation::testing {
namespace {

using Plane = ConversationFixture;

constexpr const char* kRecordKeys =
    "id,project_id,kind,name,body,color,status,group_name,start_date,end_date,sort_order,"
    "archived,parent_id,requirement_id,payload,created_at,updated_at";

std::vector<std::string> names_of(const Json& reply) {
  std::vector<std::string> names;
  for (const auto& r : reply["data"]) names.push_back(r["name"]);
  return names;
}

TEST(PlaneProjectKey, TakesTheFirstFiveAsciiLettersAndDigits) {
  struct Case {
    const char* name;
    const char* key;
  };
  for (const Case& c : {Case{"My app 2024", "MYAPP"}, Case{"x", "X"}, Case{"a-b_c", "ABC"},
                        Case{"Ab12Cd34", "AB12C"}, Case{"需求管理", "PRJ"}, Case{"", "PRJ"},
                        Case{"项目 Alpha", "ALPHA"}, Case{"Écoute", "COUTE"}})
    EXPECT_EQ(plane::pm_project_key(c.name), c.key) << c.name;
}

TEST_F(Plane, EnsureSeedsTheProjectRecordAndFiveStatesOnce) {
  Json first = ok("plane_ensure", {{"projectId", " p1 "}, {"projectName", "My app 2024"}});
  EXPECT_EQ(keys_of(first), "success,data");
  const Json& project = first["data"];
  EXPECT_EQ(keys_of(project), kRecordKeys);
  EXPECT_EQ(project["kind"], "project");
  EXPECT_EQ(project["project_id"], "p1");
  EXPECT_EQ(project["name"], "MYAPP");
  EXPECT_EQ(project["body"], "My app 2024");
  EXPECT_EQ(project["payload"],
            R"({"cycle_view":true,"module_view":true,"issue_views_view":true,"page_view":true,)"
            R"("intake_view":true,"timezone":"Asia/Shanghai","archive_in":0,"close_in":0})");
  EXPECT_TRUE(project["color"].is_null());
  EXPECT_EQ(project["archived"], 0);
  EXPECT_NE(json::dump(project).find(R"("sort_order":65535.0,)"), std::string::npos);

  Json all = ok("plane_list", {{"projectId", "p1"}, {"kind", "*"}});
  EXPECT_EQ(names_of(all),
            (std::vector<std::string>{"待规划", "待处理", "进行中", "已完成", "已取消", "MYAPP"}));
  std::string text = json::dump(all["data"][0]);
  EXPECT_NE(text.find(R"("color":"#60646C","status":null,"group_name":"backlog")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("sort_order":15000.0,)"), std::string::npos);
  EXPECT_EQ(all["data"][0]["payload"], "default");
  EXPECT_EQ(all["data"][1]["payload"], "");
  EXPECT_EQ(all["data"][1]["color"], "#60646C");
  EXPECT_EQ(all["data"][4]["group_name"], "cancelled");

  Json again = ok("plane_ensure", {{"projectId", "p1"}, {"projectName", "Renamed"}});
  EXPECT_EQ(again, first);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM pm_records"), 6);

  EXPECT_EQ(ok("plane_ensure", {{"projectId", "p2"}})["data"]["name"], "PRJ");
  EXPECT_EQ(rejection("plane_ensure", {{"projectId", " \t"}}), "project_id 不能为空");
  EXPECT_EQ(rejection("plane_ensure", {{"projectId", "p3"}, {"projectName", 3}})
                .rfind("invalid args `projectName`", 0),
            0u);
}

TEST_F(Plane, EnsureKeepsExistingStatesAndWritesNothingWhenSeedingFails) {
  sql("INSERT INTO pm_records (project_id, kind, name, group_name, archived) "
      "VALUES ('p1', 'state', 'Mine', 'started', 1)");
  ok("plane_ensure", {{"projectId", "p1"}});
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM pm_records WHERE project_id = 'p1'"), 2);

  // A state that cannot be inserted leaves neither the project record nor the earlier states.
  sql("CREATE TRIGGER refuse_done BEFORE INSERT ON pm_records WHEN NEW.name = '已完成' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(rejection("plane_ensure", {{"projectId", "p2"}}), "Database error: refused");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM pm_records WHERE project_id = 'p2'"), 0);
  sql("DROP TRIGGER refuse_done");
  ok("plane_ensure", {{"projectId", "p2"}});
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM pm_records WHERE project_id = 'p2'"), 6);
}

TEST_F(Plane, SaveAppliesTheRulesOfEachKind) {
  struct Case {
    const char* kind;
    Json fields;
    const char* error;  // empty: saved
  };
  const std::vector<Case> cases = {
      {"page", Json::object(), ""},
      {"label", Json::object(), "名称不能为空"},
      {"cycle", {{"name", " \u3000"}}, "名称不能为空"},
      {"sticky", {{"body", " "}}, "便签内容不能为空"},
      {"sticky", {{"body", "note"}}, ""},
      {"cycle", {{"name", "c"}, {"start_date", "2024-05-02"}, {"end_date", "2024-05-01"}},
       "结束时间不能早于开始时间"},
      {"cycle", {{"name", "c"}, {"start_date", "2024-05-02"}, {"end_date", "2024-05-02"}}, ""},
      {"cycle", {{"name", "d"}, {"start_date", "2024-05-02"}, {"end_date", ""}}, ""},
      {"member", {{"name", "m"}, {"status", "owner"}}, "成员角色不合法"},
      {"member", {{"name", "m"}}, ""},
      {"state", {{"name", "s"}, {"group_name", nullptr}}, "状态分组不合法"},
      {"state", {{"name", "s"}, {"group_name", "Started"}}, "状态分组不合法"},
      {"state", {{"name", "s"}}, ""},
  };
  for (const Case& c : cases) {
    auto result = call("plane_save", {{"projectId", "p1"}, {"kind", c.kind}, {"fields", c.fields}});
    if (*c.error == '\0')
      EXPECT_TRUE(result.ok) << c.kind << " " << c.fields.dump() << ": " << result.error;
    else
      EXPECT_EQ(result.error, c.error) << c.kind << " " << c.fields.dump();
  }
  Json state = ok("plane_list", {{"projectId", "p1"}, {"kind", "state"}})["data"][0];
  EXPECT_EQ(state["group_name"], "unstarted");
  Json member = ok("plane_list", {{"projectId", "p1"}, {"kind", "member"}})["data"][0];
  EXPECT_EQ(member["status"], "member");
  Json page = ok("plane_list", {{"projectId", "p1"}, {"kind", "page"}})["data"][0];
  EXPECT_EQ(page["name"], "");
  EXPECT_NE(json::dump(page).find(R"("sort_order":65535.0,"archived":0,)"), std::string::npos);

  EXPECT_EQ(rejection("plane_save", {{"projectId", " "}, {"kind", "bogus"}, {"fields", {}}}),
            "project_id 不能为空");
  EXPECT_EQ(rejection("plane_save", {{"projectId", "p1"}, {"kind", " state"}, {"fields", {}}}),
            "未知的项目管理类型:  state");
  EXPECT_EQ(rejection("plane_save", {{"projectId", "p1"}, {"kind", "label"}})
                .rfind("invalid args `fields`", 0),
            0u);
}

// The fields form prints the keys a save reads; a record saved from them alone keeps each.
TEST_F(Plane, TheFieldsFormPrintsTheKeysASaveReads) {
  ipc::CommandTable table;
  plane::register_plane_commands(table);
  ipc::ArgShape form = halcyra::testing::declared_argument(table, "plane_save", "fields");
  EXPECT_EQ(form.detail, "PmFields");
  EXPECT_EQ(halcyra::testing::printed_members(form),
            (std::vector<std::string>{
                "name string", "body string", "color string", "status string",
                "group_name string", "start_date string", "end_date string",
                "sort_order number f64", "archived integer i64", "parent_id integer i64",
                "requirement_id integer i64", "payload any any JSON value"}));
  Json saved = ok("plane_save",
                  {{"projectId", "p1"},
                   {"kind", "cycle"},
                   {"fields", halcyra::testing::from_printed_keys(
                                  form, {{"name", "n"},
                                         {"body", "b"},
                                         {"color", "#fff"},
                                         {"status", "s"},
                                         {"group_name", "g"},
                                         {"start_date", "2024-01-01"},
                                         {"end_date", "2024-01-02"},
                                         {"sort_order", 3.5},
                                         {"archived", 1},
                                         {"parent_id", 4},
                                         {"requirement_id", 5},
                                         {"payload", "p"}})}})["data"];
  for (const char* key : {"name", "body", "color", "status", "group_name", "start_date",
                          "end_date", "payload"})
    EXPECT_TRUE(saved[key].is_string()) << key;
  EXPECT_EQ(saved["name"], "n");
  EXPECT_EQ(saved["end_date"], "2024-01-02");
  EXPECT_EQ(saved["sort_order"], 3.5);
  EXPECT_EQ(saved["archived"], 1);
  EXPECT_EQ(saved["parent_id"], 4);
  EXPECT_EQ(saved["requirement_id"], 5);
  EXPECT_EQ(saved["payload"], "p");
}

TEST_F(Plane, SaveReadsEachFieldByItsOwnRule) {
  Json created = ok("plane_save", {{"projectId", " p1 "},
                                   {"kind", "intake"},
                                   {"fields",
                                    {{"name", "  Idea  "},
                                     {"status", true},
                                     {"color", -2},
                                     {"sort_order", " 12.5 "},
                                     {"archived", "1"},
                                     {"parent_id", "+7"},
                                     {"requirement_id", "x"},
                                     {"payload", {{"a", 1}}},
                                     {"id", 99},
                                     {"kind", "label"}}}})["data"];
  EXPECT_EQ(created["project_id"], "p1");
  EXPECT_EQ(created["kind"], "intake");
  EXPECT_NE(created["id"], 99);
  EXPECT_EQ(created["name"], "Idea");
  EXPECT_EQ(created["status"], "-2");  // a boolean clears it, then the kind's default applies
  EXPECT_EQ(created["color"], "-2");
  EXPECT_EQ(created["sort_order"], 12.5);
  EXPECT_EQ(created["archived"], 1);
  EXPECT_EQ(created["parent_id"], 7);
  EXPECT_TRUE(created["requirement_id"].is_null());
  EXPECT_EQ(created["payload"], R"({"a":1})");
  std::int64_t id = created["id"];
  sql("UPDATE pm_records SET updated_at = 'old' WHERE id = ?1", id);

  Json changed = ok("plane_save", {{"projectId", "p1"},
                                   {"kind", "intake"},
                                   {"id", id},
                                   {"fields",
                                    {{"name", nullptr},
                                     {"sort_order", "many"},
                                     {"archived", 1.0},
                                     {"parent_id", nullptr},
                                     {"payload", "  kept  "}}}})["data"];
  EXPECT_EQ(changed["name"], "Idea");
  EXPECT_EQ(changed["sort_order"], 12.5);
  EXPECT_EQ(changed["archived"], 1);
  EXPECT_TRUE(changed["parent_id"].is_null());
  EXPECT_EQ(changed["payload"], "  kept  ");
  EXPECT_EQ(changed["color"], "-2");
  EXPECT_EQ(changed["created_at"], created["created_at"]);
  EXPECT_NE(changed["updated_at"], "old");
  EXPECT_EQ(ok("plane_save", {{"projectId", "p1"}, {"kind", "intake"}, {"id", id},
                              {"fields", {{"archived", 7}}}})["data"]["archived"],
            7);

  EXPECT_EQ(rejection("plane_save", {{"projectId", "p2"}, {"kind", "intake"}, {"id", id},
                                     {"fields", {{"name", "moved"}}}}),
            "记录不属于当前项目");
  EXPECT_EQ(rejection("plane_save", {{"projectId", "p1"}, {"kind", "label"}, {"id", id},
                                     {"fields", {{"name", "moved"}}}}),
            "记录不属于当前项目");
  EXPECT_EQ(rejection("plane_save", {{"projectId", "p1"}, {"kind", "label"}, {"id", -4},
                                     {"fields", {{"name", "x"}}}}),
            "记录不存在: -4");
  EXPECT_EQ(value<std::string>("SELECT name FROM pm_records WHERE id = ?1", id), "Idea");
}

TEST_F(Plane, NamesOfLabelsAreUniqueInTheirProjectAndKind) {
  auto save = [&](const char* project, const char* kind, const Json& fields,
                  const Json& id = nullptr) {
    return call("plane_save", {{"projectId", project}, {"kind", kind}, {"id", id},
                               {"fields", fields}});
  };
  std::int64_t urgent = save("p1", "label", {{"name", "Urgent"}}).value["data"]["id"];
  EXPECT_EQ(save("p1", "label", {{"name", " Urgent "}}).error, "label 名称已存在: Urgent");
  EXPECT_TRUE(save("p1", "label", {{"name", "urgent"}}).ok);
  EXPECT_TRUE(save("p2", "label", {{"name", "Urgent"}}).ok);
  EXPECT_TRUE(save("p1", "cycle", {{"name", "Urgent"}}).ok);
  EXPECT_TRUE(save("p1", "cycle", {{"name", "Urgent"}}).ok);  // cycles need no unique name
  EXPECT_TRUE(save("p1", "label", {{"color", "#fff"}}, urgent).ok);
  EXPECT_EQ(save("p1", "label", {{"name", "urgent"}}, urgent).error, "label 名称已存在: urgent");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM pm_records WHERE kind = 'label'"), 3);
}

TEST_F(Plane, ListFiltersByKindAndArchiveMark) {
  auto save = [&](const char* kind, const Json& fields) {
    ok("plane_save", {{"projectId", "p1"}, {"kind", kind}, {"fields", fields}});
  };
  save("label", {{"name", "b"}, {"sort_order", 2}});
  save("label", {{"name", "a"}, {"sort_order", 2}});
  save("label", {{"name", "old"}, {"archived", 1}});
  save("label", {{"name", "odd"}, {"archived", 7}});
  save("cycle", {{"name", "c"}, {"sort_order", 1}});
  EXPECT_EQ(names_of(ok("plane_list", {{"projectId", "p1"}, {"kind", "label"}})),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(names_of(ok("plane_list", {{"projectId", "p1"}, {"kind", "*"}, {"archived", nullptr}})),
            (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(names_of(ok("plane_list", {{"projectId", "p1"}, {"kind", "label"}, {"archived", true}})),
            std::vector<std::string>{"old"});
  EXPECT_EQ(json::dump(ok("plane_list", {{"projectId", "p9"}, {"kind", "*"}})),
            R"({"success":true,"data":[]})");
  for (const char* kind : {"State", "", " state"})
    EXPECT_EQ(rejection("plane_list", {{"projectId", "p1"}, {"kind", kind}}),
              std::string("未知的项目管理类型: ") + kind);
  EXPECT_EQ(rejection("plane_list", {{"projectId", ""}, {"kind", "State"}}), "project_id 不能为空");
}

TEST_F(Plane, RemoveKeepsOneStatePerGroupAndTakesTheIntakeDraftAlong) {
  ok("plane_ensure", {{"projectId", "p1"}});
  ok("plane_ensure", {{"projectId", "p2"}});
  auto state_id = [&](const char* project, const char* name) {
    return value<std::int64_t>(
        "SELECT id FROM pm_records WHERE project_id = ?1 AND kind = 'state' AND name = ?2",
        std::string(project), std::string(name));
  };
  std::int64_t started = state_id("p1", "进行中");
  EXPECT_EQ(rejection("plane_remove", {{"id", started}}), "每个状态分组至少保留一个状态");
  std::int64_t second =
      ok("plane_save", {{"projectId", "p1"}, {"kind", "state"},
                        {"fields", {{"name", "Review"}, {"group_name", "started"}, {"archived", 1}}}})
          ["data"]["id"];
  EXPECT_EQ(json::dump(ok("plane_remove", {{"id", started}})), R"({"success":true})");
  EXPECT_EQ(rejection("plane_remove", {{"id", second}}), "每个状态分组至少保留一个状态");
  EXPECT_EQ(rejection("plane_remove", {{"id", 12345}}), "记录不存在: 12345");

  auto draft = [&](int is_draft) {
    return ok("create_requirement",
              {{"projectId", "p1"}, {"subject", "from intake"}, {"isDraft", is_draft}})["data"]["id"]
        .get<std::int64_t>();
  };
  auto intake = [&](const char* status, const Json& requirement) {
    return ok("plane_save", {{"projectId", "p1"}, {"kind", "intake"},
                             {"fields", {{"name", "i"}, {"status", status},
                                         {"requirement_id", requirement}}}})["data"]["id"]
        .get<std::int64_t>();
  };
  struct Case {
    const char* status;
    int is_draft;
    bool requirement_goes;
  };
  for (const Case& c : {Case{"-2", 1, true}, Case{"-2", 0, false}, Case{"1", 1, false}}) {
    std::int64_t requirement = draft(c.is_draft);
    std::int64_t record = intake(c.status, requirement);
    ok("plane_remove", {{"id", record}});
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM pm_records WHERE id = ?1", record), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE id = ?1", requirement),
              c.requirement_goes ? 0 : 1)
        << c.status << " " << c.is_draft;
  }
  ok("plane_remove", {{"id", intake("-2", nullptr)}});

  // The record and its draft go together: when the record cannot go, the draft stays.
  std::int64_t requirement = draft(1);
  std::int64_t record = intake("-2", requirement);
  sql("CREATE TRIGGER keep_intake BEFORE DELETE ON pm_records WHEN OLD.kind = 'intake' "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(rejection("plane_remove", {{"id", record}}), "Database error: kept");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE id = ?1", requirement), 1);
}

}  // namespace
}  // namespace halcyra::conversation::testing
