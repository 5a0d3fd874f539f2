#include <string>
#include <vector>

#include "features/requirement/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/declared_form.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::conversation::testing {
namespace {

using Requirements = ConversationFixture;

constexpr const char* kKeys =
    "id,parent_id,tab_id,tab_name,project_id,project_name,subject,description,complexity,"
    "code_summary,attachments,conversation_id,task_id,active_form,owner,blocks,blocked_by,"
    "metadata,status,created_at,updated_at,is_draft,archived_at";

std::int64_t id_of(const Json& reply) { return reply["data"]["id"].get<std::int64_t>(); }

std::vector<std::int64_t> ids_of(const Json& reply) {
  std::vector<std::int64_t> ids;
  for (const auto& r : reply["data"]) ids.push_back(r["id"].get<std::int64_t>());
  return ids;
}

TEST_F(Requirements, CreateStoresTheDefaultsAndTheTrimmedProject) {
  Json reply = ok("create_requirement", {{"projectId", " \u3000p1\t"}, {"subject", "Login"}});
  EXPECT_EQ(keys_of(reply), "success,data");
  EXPECT_EQ(reply["success"], true);
  const Json& r = reply["data"];
  EXPECT_EQ(keys_of(r), kKeys);
  EXPECT_EQ(r["project_id"], "p1");
  EXPECT_EQ(r["complexity"], "2");
  EXPECT_EQ(r["status"], "created");
  EXPECT_TRUE(r["is_draft"].is_number_integer());
  EXPECT_EQ(r["is_draft"], 0);
  EXPECT_EQ(r["created_at"], r["updated_at"]);
  for (const char* key : {"parent_id", "tab_id", "tab_name", "project_name", "description",
                          "code_summary", "attachments", "conversation_id", "task_id",
                          "active_form", "owner", "blocks", "blocked_by", "metadata",
                          "archived_at"})
    EXPECT_TRUE(r[key].is_null()) << key;

  // Present empty texts are values; an owner of blanks is none, one with blanks around it kept.
  Json given = ok("create_requirement", {{"projectId", "p1"},
                                         {"subject", ""},
                                         {"status", ""},
                                         {"complexity", ""},
                                         {"owner", " \t "},
                                         {"isDraft", 7},
                                         {"attachments", "[1,2]"},
                                         {"parentId", 999}})["data"];
  EXPECT_EQ(given["subject"], "");
  EXPECT_EQ(given["status"], "");
  EXPECT_EQ(given["complexity"], "");
  EXPECT_TRUE(given["owner"].is_null());
  EXPECT_EQ(given["is_draft"], 7);
  EXPECT_EQ(given["attachments"], "[1,2]");
  EXPECT_EQ(given["parent_id"], 999);
  EXPECT_GT(given["id"].get<std::int64_t>(), r["id"].get<std::int64_t>());
  EXPECT_EQ(ok("create_requirement", {{"projectId", "p1"}, {"subject", "s"}, {"owner", " Ann "}})
                ["data"]["owner"],
            " Ann ");
}

TEST_F(Requirements, CreateRefusals) {
  const std::string no_project = "project_id 不能为空，禁止创建无项目归属的 Planning 数据";
  EXPECT_EQ(rejection("create_requirement", {{"subject", "s"}, {"projectId", " \n\u00a0"}}),
            no_project);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements"), 0);
  // The framework's argument reading comes first: a missing project too, which the declaration
  // (what `ferrowind commands` prints) marks required.
  for (const Json& args :
       {Json{{"subject", "s"}}, Json{{"subject", "s"}, {"projectId", nullptr}},
        Json{{"projectId", "p1"}}, Json{{"projectId", "p1"}, {"subject", nullptr}},
        Json{{"projectId", "p1"}, {"subject", "s"}, {"isDraft", true}},
        Json{{"projectId", "p1"}, {"subject", "s"}, {"tabId", "3"}},
        Json{{"projectId", "p1"}, {"subject", "s"}, {"parentId", 1.5}}, Json{{"subject", 3}}}) {
    EXPECT_EQ(rejection("create_requirement", args).rfind("invalid args `", 0), 0u) << args.dump();
  }
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements"), 0);
}

// The command refuses a call without a project, so its declaration, which `ferrowind commands
// create_requirement` prints, says so.
TEST(RequirementDeclarations, TheProjectOfANewRequirementIsDeclaredRequired) {
  ipc::CommandTable table;
  requirement::register_requirement_commands(table);
  EXPECT_TRUE(halcyra::testing::declared_argument(table, "create_requirement", "projectId").required);
  EXPECT_TRUE(halcyra::testing::declared_argument(table, "create_requirement", "subject").required);
  EXPECT_FALSE(halcyra::testing::declared_argument(table, "create_requirement", "projectName").required);
}

TEST_F(Requirements, GetAndUpdateOfAMissingRowAndMissingKeys) {
  EXPECT_EQ(rejection("get_requirement", {{"id", 999}}), "Database error: Query returned no rows");
  EXPECT_EQ(rejection("update_requirement", {{"id", 999}, {"subject", "x"}, {"clearParent", true}}),
            "Database error: Query returned no rows");
  EXPECT_EQ(rejection("get_requirement", Json::object()),
            "invalid args `id` for command `get_requirement`: command get_requirement missing "
            "required key id");
  EXPECT_EQ(rejection("update_requirement", {{"subject", "x"}}).rfind("invalid args `id`", 0), 0u);
  EXPECT_EQ(rejection("update_requirement", {{"id", 1}, {"isDraft", false}})
                .rfind("invalid args `isDraft`", 0),
            0u);
  EXPECT_EQ(rejection("list_draft_requirements", Json::object()).rfind("invalid args `projectId`", 0),
            0u);
}

TEST_F(Requirements, AStoredNullStatusFailsTheReadAndTheWholeList) {
  std::int64_t id = id_of(ok("create_requirement", {{"projectId", "p1"}, {"subject", "a"}}));
  ok("create_requirement", {{"projectId", "p1"}, {"subject", "b"}});
  sql("UPDATE requirements SET status = NULL WHERE id = ?1", id);
  const std::string text = "Database error: Invalid column type Null at index: 18, name: status";
  EXPECT_EQ(rejection("get_requirement", {{"id", id}}), text);
  EXPECT_EQ(rejection("list_requirements", Json::object()), text);
}

TEST_F(Requirements, ListsSortRowsIntoNormalDraftAndArchived) {
  auto add = [&](const std::string& subject, const Json& extra = Json::object()) {
    Json args = {{"projectId", "p1"}, {"subject", subject}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    std::int64_t id = id_of(ok("create_requirement", args));
    return id;
  };
  std::int64_t parent = add("parent");
  std::int64_t child = add("child", {{"parentId", parent}});
  std::int64_t late_top = add("late top", {{"status", "queued"}, {"tabId", 5}});
  std::int64_t draft = add("draft", {{"isDraft", 1}});
  std::int64_t archived = add("archived");
  std::int64_t empty_archive = add("empty archive");
  std::int64_t both = add("draft and archived", {{"isDraft", 1}});
  std::int64_t odd = add("odd draft mark", {{"isDraft", 2}});
  std::int64_t other = add("other project", {{"projectId", "p2"}});
  sql("UPDATE requirements SET created_at = '2020-01-0' || id || 'T00:00:00.000Z'");
  sql("UPDATE requirements SET archived_at = '2024-01-01' WHERE id IN (?1, ?2)", archived, both);
  sql("UPDATE requirements SET archived_at = '' WHERE id = ?1", empty_archive);

  Json all = ok("list_requirements", Json::object());
  EXPECT_EQ(keys_of(all), "success,data");
  EXPECT_EQ(ids_of(all), (std::vector<std::int64_t>{parent, late_top, empty_archive, other, child}));
  EXPECT_EQ(keys_of(all["data"][0]), kKeys);
  EXPECT_EQ(ids_of(ok("list_requirements", {{"projectId", "p1"}, {"status", "queued"}})),
            std::vector<std::int64_t>{late_top});
  EXPECT_EQ(ids_of(ok("list_requirements", {{"tabId", 5}})), std::vector<std::int64_t>{late_top});
  EXPECT_EQ(ids_of(ok("list_requirements", {{"projectId", ""}})), std::vector<std::int64_t>{});
  EXPECT_EQ(ids_of(ok("list_requirements", {{"projectId", nullptr}, {"status", "nothing"}})),
            std::vector<std::int64_t>{});
  EXPECT_EQ(ids_of(ok("list_draft_requirements", {{"projectId", "p1"}})),
            std::vector<std::int64_t>{draft});
  EXPECT_EQ(ids_of(ok("list_archived_requirements", {{"projectId", "p1"}})),
            std::vector<std::int64_t>{archived});
  // Rows in no list are still read one by one.
  EXPECT_EQ(ok("get_requirement", {{"id", both}})["data"]["subject"], "draft and archived");
  EXPECT_EQ(ok("get_requirement", {{"id", odd}})["data"]["is_draft"], 2);
}

TEST_F(Requirements, UpdateWritesWhatIsGivenAndKeepsTheRest) {
  std::int64_t id = id_of(ok("create_requirement",
                             {{"projectId", "p1"}, {"subject", "s"}, {"description", "d"}}));
  sql("UPDATE requirements SET updated_at = 'old' WHERE id = ?1", id);
  Json same = ok("update_requirement", {{"id", id}, {"subject", nullptr}})["data"];
  EXPECT_EQ(same["updated_at"], "old");
  EXPECT_EQ(same["subject"], "s");

  Json changed = ok("update_requirement", {{"id", id},
                                           {"subject", ""},
                                           {"tabId", 4},
                                           {"isDraft", 1},
                                           {"blockedBy", "[2]"},
                                           {"archivedAt", "2024-05-01"},
                                           {"clearArchived", true},
                                           {"parentId", 77}})["data"];
  EXPECT_EQ(changed["subject"], "");
  EXPECT_EQ(changed["description"], "d");
  EXPECT_EQ(changed["tab_id"], 4);
  EXPECT_TRUE(changed["tab_name"].is_null());
  EXPECT_EQ(changed["is_draft"], 1);
  EXPECT_EQ(changed["blocked_by"], "[2]");
  EXPECT_TRUE(changed["archived_at"].is_null());
  EXPECT_EQ(changed["parent_id"], 77);  // a parent that names no row is stored
  EXPECT_NE(changed["updated_at"], "old");

  Json cleared =
      ok("update_requirement", {{"id", id}, {"parentId", 5}, {"clearParent", true}})["data"];
  EXPECT_TRUE(cleared["parent_id"].is_null());
  EXPECT_EQ(ok("update_requirement", {{"id", id}, {"archivedAt", ""}})["data"]["archived_at"], "");
}

// Every key lands in its own column: many of the keys share a type, so two of them swapped
// on the way in would still be accepted.
TEST_F(Requirements, EachKeyIsStoredInItsOwnColumn) {
  struct Field {
    const char* key;
    const char* column;
  };
  const std::vector<Field> texts = {{"tabName", "tab_name"},
                                    {"projectName", "project_name"},
                                    {"subject", "subject"},
                                    {"description", "description"},
                                    {"complexity", "complexity"},
                                    {"codeSummary", "code_summary"},
                                    {"attachments", "attachments"},
                                    {"status", "status"},
                                    {"conversationId", "conversation_id"},
                                    {"taskId", "task_id"},
                                    {"metadata", "metadata"},
                                    {"owner", "owner"}};
  const std::vector<Field> numbers = {
      {"parentId", "parent_id"}, {"tabId", "tab_id"}, {"isDraft", "is_draft"}};
  // Numbers count up from base; texts are "TAG-KEY".
  auto check = [&](const Json& row, std::int64_t base, const std::string& tag,
                   const std::vector<Field>& more) {
    std::int64_t n = base;
    for (const Field& f : numbers) EXPECT_EQ(row[f.column], ++n) << f.key;
    for (const std::vector<Field>* list : {&texts, &more})
      for (const Field& f : *list) EXPECT_EQ(row[f.column], tag + "-" + f.key) << f.key;
  };

  Json created_args = {{"projectId", "p1"}};
  std::int64_t n = 10;
  for (const Field& f : numbers) created_args[f.key] = ++n;
  for (const Field& f : texts) created_args[f.key] = std::string("c-") + f.key;
  Json created = ok("create_requirement", created_args)["data"];
  check(created, 10, "c", {});
  EXPECT_EQ(created["project_id"], "p1");

  const std::vector<Field> update_only = {{"projectId", "project_id"},
                                          {"blocks", "blocks"},
                                          {"blockedBy", "blocked_by"},
                                          {"archivedAt", "archived_at"}};
  const std::int64_t id = created["id"].get<std::int64_t>();
  Json update_args = {{"id", id}};
  n = 100;
  for (const Field& f : numbers) update_args[f.key] = ++n;
  for (const std::vector<Field>* list : {&texts, &update_only})
    for (const Field& f : *list) update_args[f.key] = std::string("u-") + f.key;
  check(ok("update_requirement", update_args)["data"], 100, "u", update_only);

  ok("batch_update_requirements", {{"ids", Json::array({id})},
                                   {"status", "b-status"},
                                   {"tabId", 7},
                                   {"tabName", "b-tabName"},
                                   {"complexity", "b-complexity"}});
  Json batched = ok("get_requirement", {{"id", id}})["data"];
  EXPECT_EQ(batched["status"], "b-status");
  EXPECT_EQ(batched["tab_id"], 7);
  EXPECT_EQ(batched["tab_name"], "b-tabName");
  EXPECT_EQ(batched["complexity"], "b-complexity");
}

TEST_F(Requirements, UpdateRefusesAParentThatClosesALoop) {
  auto add = [&](const Json& parent) {
    return id_of(
        ok("create_requirement", {{"projectId", "p1"}, {"subject", "s"}, {"parentId", parent}}));
  };
  std::int64_t root = add(nullptr);
  std::int64_t child = add(root);
  std::int64_t grandchild = add(child);
  std::int64_t other = add(nullptr);
  sql("UPDATE requirements SET updated_at = 'old'");
  for (std::int64_t parent : {root, child, grandchild}) {
    EXPECT_EQ(rejection("update_requirement",
                        {{"id", root}, {"subject", "changed"}, {"parentId", parent}}),
              "父需求不能是自身或其子需求")
        << parent;
  }
  EXPECT_EQ(value<std::string>("SELECT subject FROM requirements WHERE id = ?1", root), "s");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE updated_at != 'old'"), 0);
  // A loop already stored elsewhere does not keep the check from ending.
  sql("UPDATE requirements SET parent_id = ?1 WHERE id = ?1", other);
  EXPECT_EQ(ok("update_requirement", {{"id", root}, {"parentId", other}})["data"]["parent_id"],
            other);
  EXPECT_EQ(ok("update_requirement", {{"id", grandchild}, {"parentId", other}})["data"]["parent_id"],
            other);
  // Clearing the parent needs no check.
  EXPECT_EQ(ok("update_requirement", {{"id", root}, {"parentId", root}, {"clearParent", true}})
                ["data"]["parent_id"],
            nullptr);
}

TEST_F(Requirements, BatchUpdateQueueAndCancelCountChangedRows) {
  std::vector<std::int64_t> ids;
  for (const char* status : {"created", "queued", "in_progress", "pending", "cancelled"})
    ids.push_back(id_of(
        ok("create_requirement", {{"projectId", "p1"}, {"subject", "s"}, {"status", status}})));
  std::vector<std::int64_t> three = {ids[0], ids[1], ids[2]};

  EXPECT_EQ(json::dump(ok("batch_update_requirements", {{"ids", Json::array()}, {"status", "x"}})),
            R"({"success":true,"updatedCount":0})");
  EXPECT_EQ(ok("batch_update_requirements", {{"ids", three}})["updatedCount"], 0);
  EXPECT_EQ(ok("batch_update_requirements",
               {{"ids", three}, {"complexity", "5"}, {"status", ""}})["updatedCount"],
            6);
  EXPECT_EQ(ok("batch_update_requirements",
               {{"ids", Json::array({ids[3], ids[3], 999})}, {"tabId", 9}})["updatedCount"],
            1);
  EXPECT_EQ(value<std::string>("SELECT status FROM requirements WHERE id = ?1", ids[2]), "");
  EXPECT_TRUE(with_db([&](db::Connection& c) {
    return !c.query_value<std::optional<std::string>>(
        "SELECT tab_name FROM requirements WHERE id = ?1", ids[3]);
  }));
  sql("UPDATE requirements SET status = ?1 WHERE id = ?2", "created", ids[0]);
  sql("UPDATE requirements SET status = ?1 WHERE id = ?2", "queued", ids[1]);
  sql("UPDATE requirements SET status = ?1 WHERE id = ?2", "in_progress", ids[2]);

  EXPECT_EQ(json::dump(ok("batch_queue_requirements", {{"ids", ids}})),
            R"({"success":true,"enqueuedCount":3})");
  EXPECT_EQ(ok("batch_queue_requirements", {{"ids", Json::array()}})["enqueuedCount"], 0);
  EXPECT_EQ(value<std::string>("SELECT status FROM requirements WHERE id = ?1", ids[2]),
            "in_progress");

  // An empty list cancels nothing, in this project or any other.
  ok("create_requirement", {{"projectId", "p2"}, {"subject", "elsewhere"}, {"status", "queued"}});
  sql("UPDATE requirements SET updated_at = 'old'");
  EXPECT_EQ(json::dump(ok("cancel_requirements", {{"ids", Json::array()}})),
            R"({"success":true,"cancelledCount":0})");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE status = 'cancelled'"),
            0);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE updated_at != 'old'"), 0);
  EXPECT_EQ(ok("cancel_requirements", {{"ids", Json::array({ids[4], ids[0], ids[0]})}})
                ["cancelledCount"],
            2);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE updated_at != 'old'"), 2);

  EXPECT_EQ(rejection("cancel_requirements", {{"ids", Json::array({1, "2"})}})
                .rfind("invalid args `ids`", 0),
            0u);
  EXPECT_EQ(rejection("batch_queue_requirements", Json::object()).rfind("invalid args `ids`", 0),
            0u);
}

// A list longer than SQLite's limit of parameters in one statement (32,766) is bound in chunks
// within one savepoint: every named row is changed, each counted once.
TEST_F(Requirements, LongIdListsAreBoundInChunks) {
  std::vector<std::int64_t> made;
  for (int i = 0; i < 3; ++i)
    made.push_back(id_of(ok("create_requirement", {{"projectId", "p1"}, {"subject", "s"}})));
  Json ids = Json::array();
  for (std::int64_t id = 1; id <= 300000; ++id) ids.push_back(id + 1000000);
  ids.push_back(made[0]);
  ids.push_back(made[1]);
  ids.push_back(made[1]);
  EXPECT_EQ(ok("batch_queue_requirements", {{"ids", ids}})["enqueuedCount"], 2);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE status = 'queued'"), 2);
  ids.push_back(made[2]);
  EXPECT_EQ(ok("cancel_requirements", {{"ids", ids}})["cancelledCount"], 3);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE status = 'cancelled'"), 3);
  EXPECT_EQ(ok("batch_update_requirements", {{"ids", ids}, {"tabId", 4}})["updatedCount"], 3);
}

TEST(RequirementsWithoutDatabase, EmptyBatchesAnswerWithoutTheDatabase) {
  halcyra::testing::TestApp app(false);
  EXPECT_EQ(app.invoke("batch_update_requirements", {{"ids", Json::array()}}).dump(),
            R"({"success":true,"updatedCount":0})");
  EXPECT_EQ(app.invoke("batch_queue_requirements", {{"ids", Json::array()}}).dump(),
            R"({"success":true,"enqueuedCount":0})");
  auto cancelled = app.invoke("cancel_requirements", {{"ids", Json::array()}});
  EXPECT_FALSE(cancelled.ok);
  EXPECT_NE(cancelled.error.find("Database not initialized"), std::string::npos) << cancelled.error;
}

TEST_F(Requirements, DeleteDetachesChildrenAndRemovesTheRecordsThatHangOnIt) {
  auto add = [&](const Json& parent) {
    return id_of(
        ok("create_requirement", {{"projectId", "p1"}, {"subject", "s"}, {"parentId", parent}}));
  };
  std::int64_t id = add(nullptr);
  std::int64_t child = add(id);
  std::int64_t grandchild = add(child);
  struct Record {
    const char* kind;
    const char* status;
    Json parent_id;
    Json requirement_id;
    bool removed;
  };
  const std::vector<Record> records = {
      {"comment", "", nullptr, id, true},          {"activity", "", nullptr, id, true},
      {"link", "", nullptr, id, true},             {"notification", "", nullptr, id, true},
      {"subscription", "", nullptr, id, true},     {"relation", "", nullptr, id, true},
      {"relation", "", id, nullptr, true},         {"favorite", "work_item", id, nullptr, true},
      {"favorite", "page", id, nullptr, false},    {"comment", "", id, nullptr, false},
      {"label", "", nullptr, id, false},           {"comment", "", nullptr, child, false},
  };
  for (const Record& r : records)
    sql("INSERT INTO pm_records (project_id, kind, name, status, parent_id, requirement_id) "
        "VALUES ('p1', ?1, 'n', ?2, ?3, ?4)",
        r.kind, r.status, r.parent_id.is_null() ? std::optional<std::int64_t>()
                                                : r.parent_id.get<std::int64_t>(),
        r.requirement_id.is_null() ? std::optional<std::int64_t>()
                                   : r.requirement_id.get<std::int64_t>());

  EXPECT_EQ(json::dump(ok("delete_requirement", {{"id", id}})), R"({"success":true})");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM requirements WHERE id = ?1", id), 0);
  EXPECT_EQ(ok("get_requirement", {{"id", child}})["data"]["parent_id"], nullptr);
  EXPECT_EQ(ok("get_requirement", {{"id", grandchild}})["data"]["parent_id"], child);
  std::int64_t kept = 0;
  for (const Record& r : records) kept += r.removed ? 0 : 1;
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM pm_records"), kept);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM pm_records WHERE kind = 'favorite'"), 1);
  EXPECT_EQ(json::dump(ok("delete_requirement", {{"id", id}})), R"({"success":true})");
}

}  // namespace
}  // namespace halcyra::conversation::testing
