#include <regex>
#include <set>
#include <vector>

#include "tests/features/conversation/conversation_fixture.hpp"

namespace halcyra::conversation::testing {
namespace {

using OperationConversations = ConversationFixture;

TEST_F(OperationConversations, CreateIssuesIdsAndRecordsReadBackInOrder) {
  Json first = ok("create_operation_conversation", {{"projectId", "p1"}, {"conversationId", "c1"}});
  ASSERT_EQ(keys_of(first), "success,operation_id");
  static const std::regex uuid_v4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string id = first["operation_id"];
  EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
  Json second =
      ok("create_operation_conversation", {{"projectId", "p1"}, {"conversationId", "c1"}});
  EXPECT_NE(second["operation_id"], id);

  Json record = ok("get_operation_conversation_file_by_id", {{"id", id}});
  EXPECT_EQ(keys_of(record),
            "operation_id,project_id,conversation_id,status,created_at,updated_at");
  EXPECT_EQ(record["status"], "pending");
  EXPECT_EQ(record["created_at"], record["updated_at"]);
  EXPECT_TRUE(is_sqlite_datetime(record["created_at"].get<std::string>()));
  // The pair read gives the first stored.
  EXPECT_EQ(ok("get_operation_conversation_file",
               {{"projectId", "p1"}, {"conversationId", "c1"}})["operation_id"],
            id);
  EXPECT_TRUE(ok("get_operation_conversation_file_by_id", {{"id", "none"}}).is_null());
  EXPECT_TRUE(ok("get_operation_conversation_file", {{"projectId", "p1"}, {"conversationId", "x"}})
                  .is_null());
  EXPECT_EQ(ok("get_operation_conversation_files_by_project_id", {{"projectId", "p1"}}).size(), 2u);
  EXPECT_EQ(ok("get_operation_conversation_files_by_conversation_id", {{"conversationId", "x"}}),
            Json::array());
}

// Both ids are optional: absent or null is stored as NULL, and the record is found by its id
// and in the listing of all, never by a project or conversation read.
TEST_F(OperationConversations, CreateWithoutProjectOrConversationStoresNull) {
  struct Case {
    const char* name;
    Json args;
    Json project_id;
    Json conversation_id;
  };
  const std::vector<Case> cases{
      {"both absent", Json::object(), nullptr, nullptr},
      {"both null", {{"projectId", nullptr}, {"conversationId", nullptr}}, nullptr, nullptr},
      {"project only", {{"projectId", "p9"}}, "p9", nullptr},
      {"conversation null", {{"projectId", "p9"}, {"conversationId", nullptr}}, "p9", nullptr},
      {"conversation only", {{"conversationId", "c9"}}, nullptr, "c9"},
      {"both given", {{"projectId", "p9"}, {"conversationId", "c9"}}, "p9", "c9"},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json created = ok("create_operation_conversation", c.args);
    EXPECT_EQ(created["success"], true);
    std::string id = created["operation_id"];
    ids.insert(id);
    Json record = ok("get_operation_conversation_file_by_id", {{"id", id}});
    EXPECT_EQ(record["operation_id"], id);
    EXPECT_EQ(record["project_id"], c.project_id);
    EXPECT_EQ(record["conversation_id"], c.conversation_id);
    EXPECT_EQ(record["status"], "pending");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM operation_conversation_files WHERE operation_id = ?1 "
                                  "AND (project_id IS NULL) = ?2 AND (conversation_id IS NULL) = ?3",
                                  id, static_cast<std::int64_t>(c.project_id.is_null()),
                                  static_cast<std::int64_t>(c.conversation_id.is_null())),
              1);
  }
  EXPECT_EQ(ids.size(), cases.size());
  EXPECT_EQ(ok("get_all_operation_conversation_files", Json::object()).size(), cases.size());
  EXPECT_EQ(ok("get_operation_conversation_files_by_project_id", {{"projectId", "p9"}}).size(), 3u);
  EXPECT_EQ(ok("get_operation_conversation_files_by_conversation_id", {{"conversationId", "c9"}})
                .size(),
            2u);
  // The range delete never reaches a record without its project and conversation.
  EXPECT_EQ(ok("delete_operation_conversation_files_by_project_conversation_and_operation",
               {{"projectId", "p9"}, {"conversationId", "c9"}, {"operationId", ""}})["deletedCount"],
            1);
  EXPECT_EQ(ok("get_all_operation_conversation_files", Json::object()).size(), cases.size() - 1);
  EXPECT_EQ(rejection("create_operation_conversation", {{"projectId", 7}}).rfind(
                "invalid args `projectId` for command `create_operation_conversation`", 0),
            0u);
}

TEST_F(OperationConversations, StatusChangesUnderBothNames) {
  std::string id = ok("create_operation_conversation",
                      {{"projectId", "p"}, {"conversationId", "c"}})["operation_id"];
  sql("UPDATE operation_conversation_files SET created_at = '2000-01-01 00:00:00', updated_at = "
      "'2000-01-01 00:00:00'");
  EXPECT_EQ(json::dump(ok("update_operation_conversation_status",
                          {{"operationId", id}, {"status", "done"}})),
            R"({"success":true})");
  Json record = ok("get_operation_conversation_file_by_id", {{"id", id}});
  EXPECT_EQ(record["status"], "done");
  EXPECT_EQ(record["created_at"], "2000-01-01 00:00:00");
  EXPECT_NE(record["updated_at"], "2000-01-01 00:00:00");
  ok("update_operation_conversation_file_status_by_id", {{"id", id}, {"status", ""}});
  EXPECT_EQ(ok("get_operation_conversation_file_by_id", {{"id", id}})["status"], "");
  EXPECT_EQ(ok("update_operation_conversation_status",
               {{"operationId", "none"}, {"status", "x"}})["success"],
            true);
}

TEST_F(OperationConversations, ListingAllGivesFiftyByDescendingId) {
  for (int i = 0; i < 51; ++i)
    sql("INSERT INTO operation_conversation_files (operation_id) VALUES (?1)",
        "id" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  Json all = ok("get_all_operation_conversation_files", Json::object());
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0]["operation_id"], "id50");
  EXPECT_EQ(all[49]["operation_id"], "id01");
  EXPECT_TRUE(all[0]["project_id"].is_null());
}

// "From an operation on" compares ids as text, whatever order the records were stored in.
TEST_F(OperationConversations, DeleteFromAnOperationOnComparesIdsAsText) {
  for (const char* id : {"c", "b", "a", "ba", "B"})
    sql("INSERT INTO operation_conversation_files (project_id, conversation_id, operation_id) "
        "VALUES ('p1', 'c1', ?1)",
        std::string(id));
  sql("INSERT INTO operation_conversation_files (project_id, conversation_id, operation_id) "
      "VALUES ('p1', 'other', 'z')");
  auto left = [&] {
    std::set<std::string> ids;
    for (const auto& r :
         ok("get_operation_conversation_files_by_project_id", {{"projectId", "p1"}}))
      ids.insert(r["operation_id"].get<std::string>());
    return ids;
  };
  Json answer = ok("delete_operation_conversation_files_by_project_conversation_and_operation",
                   {{"projectId", "p1"}, {"conversationId", "c1"}, {"operationId", "b"}});
  EXPECT_EQ(json::dump(answer), R"({"success":true,"deletedCount":3})");
  EXPECT_EQ(left(), (std::set<std::string>{"a", "B", "z"}));

  // "~" sorts after every id left, the empty id before all of them.
  EXPECT_EQ(
      ok("delete_operation_conversation_files_by_project_conversation_and_operation",
         {{"projectId", "p1"}, {"conversationId", "c1"}, {"operationId", "~"}})["deletedCount"],
      0);
  EXPECT_EQ(
      ok("delete_operation_conversation_files_by_project_conversation_and_operation",
         {{"projectId", "p1"}, {"conversationId", "c1"}, {"operationId", ""}})["deletedCount"],
      2);
  EXPECT_EQ(json::dump(ok("delete_operation_conversation_file", {{"id", "none"}})),
            R"({"success":true})");
  EXPECT_EQ(ok("get_all_operation_conversation_files", Json::object()).size(), 1u);
}

}  // namespace
}  // namespace halcyra::conversation::testing
