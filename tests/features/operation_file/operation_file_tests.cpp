#include <regex>
#include <set>

#include "tests/features/conversation/conversation_fixture.hpp"

namespace halcyra::conversation::testing {
namespace {

class OperationFiles : public ConversationFixture {
 public:
  void SetUp() override {
    ConversationFixture::SetUp();
    add_conversation("c1");
  }
  std::string create(const Json& args) {
    Json answer = ok("create_operation_file", args);
    EXPECT_EQ(keys_of(answer), "success,operation_id");
    return answer["operation_id"];
  }
  // Sets the creation times of the rows, oldest first, one second apart.
  void stagger() {
    sql("UPDATE operation_files SET created_at = datetime('2000-01-01', '+' || operation_file_id "
        "|| "
        "' seconds')");
  }
  std::vector<std::string> paths(const std::string& command, const Json& args) {
    std::vector<std::string> out;
    for (const auto& row : ok(command, args)) out.push_back(row["file_path"].get<std::string>());
    return out;
  }
};

TEST_F(OperationFiles, CreatedRowsReadBackPending) {
  std::string first = create({{"filePath", "/a"}});
  EXPECT_TRUE(std::regex_match(
      first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(create({{"filePath", "/a"}, {"operationId", nullptr}}), first);
  EXPECT_EQ(create({{"filePath", "/b"}, {"operationId", ""}}), "");
  Json row = ok("get_operation_file_by_id", {{"id", 1}});
  EXPECT_EQ(
      keys_of(row),
      "operation_file_id,operation_id,project_id,conversation_id,file_id,history_id,file_path,"
      "file_content,status,created_at,updated_at");
  EXPECT_EQ(row["status"], "pending");
  for (const char* key : {"project_id", "conversation_id", "file_id", "history_id", "file_content"})
    EXPECT_TRUE(row[key].is_null()) << key;
  EXPECT_EQ(row["created_at"], row["updated_at"]);

  EXPECT_EQ(rejection("create_operation_file", {{"filePath", "/a"}, {"projectId", "none"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(
      rejection("create_operation_file", {{"projectId", "p1"}}).rfind("invalid args `filePath`", 0),
      0u);
  ok("delete_operation_file", {{"id", 1}});
  EXPECT_TRUE(ok("get_operation_file_by_id", {{"id", 1}}).is_null());
  EXPECT_EQ(rejection("update_operation_file_status", {{"operationFileId", "7"}, {"status", "x"}})
                .rfind("invalid args `operationFileId`", 0),
            0u);
}

TEST_F(OperationFiles, ListsFilterExactlyAndOrderByCreation) {
  create(
      {{"operationId", "op"}, {"projectId", "p1"}, {"conversationId", "c1"}, {"filePath", "/1"}});
  create(
      {{"operationId", "op"}, {"projectId", "p1"}, {"conversationId", "c1"}, {"filePath", "/2"}});
  create({{"operationId", "op"}, {"conversationId", "c1"}, {"filePath", "/3"}});
  create({{"operationId", "other"}, {"filePath", "/1"}});
  stagger();
  ok("update_operation_file_status_only", {{"id", 2}, {"status", "accepted"}});

  using Paths = std::vector<std::string>;
  EXPECT_EQ(paths("list_operation_files", {{"conversationId", "c1"}}), (Paths{"/3", "/2", "/1"}));
  EXPECT_EQ(paths("get_operation_files_by_project_and_conversation",
                  {{"projectId", "p1"}, {"conversationId", "c1"}}),
            (Paths{"/1", "/2"}));
  EXPECT_EQ(paths("get_operation_files_by_file_path", {{"filePath", "/1"}}), (Paths{"/1", "/1"}));
  EXPECT_EQ(paths("get_operation_files_by_status", {{"status", "pending"}}),
            (Paths{"/1", "/3", "/1"}));
  EXPECT_EQ(paths("get_operation_files_by_status", {{"status", "Pending"}}), Paths{});
  EXPECT_EQ(paths("get_operation_files_by_operation_id_and_status",
                  {{"operationId", "op"}, {"status", "pending"}}),
            (Paths{"/1", "/3"}));
  EXPECT_EQ(paths("get_operation_files_by_project_conversation_and_status",
                  {{"projectId", "p1"}, {"conversationId", "c1"}, {"status", "accepted"}}),
            Paths{"/2"});
  EXPECT_EQ(ok("list_operation_files", {{"conversationId", "none"}}), Json::array());
}

// A row that cannot be read fails a list but reads as missing by id.
TEST_F(OperationFiles, UnreadableRows) {
  create({{"conversationId", "c1"}, {"filePath", "/a"}});
  sql("UPDATE operation_files SET status = NULL");
  EXPECT_EQ(
      rejection("list_operation_files", {{"conversationId", "c1"}}).rfind("Database error: ", 0),
      0u);
  EXPECT_TRUE(ok("get_operation_file_by_id", {{"id", 1}}).is_null());
}

TEST_F(OperationFiles, StatsCountEveryStatusAndZerosForNoRows) {
  for (const char* status : {"pending", "accepted", "accepted", "other"}) {
    create({{"operationId", "op"}, {"filePath", "/f"}});
    std::int64_t id = value<std::int64_t>("SELECT MAX(operation_file_id) FROM operation_files");
    ok("update_operation_file_status", {{"operationFileId", id}, {"status", status}});
  }
  EXPECT_EQ(json::dump(ok("get_operation_files_stats", {{"operationId", "op"}})),
            R"({"total":4,"pending":1,"accepted":2,"rejected":0,"undone":0})");
  EXPECT_EQ(json::dump(ok("get_operation_files_stats", {{"operationId", "none"}})),
            R"({"total":0,"pending":0,"accepted":0,"rejected":0,"undone":0})");
}

TEST_F(OperationFiles, DecisionsByOperationReachTheWriteAndEditToolCalls) {
  add_message("m1", "c1", "2024-01-01 00:00:00");
  add_message("m2", "c1", "2024-01-01 00:00:01");
  add_message("m3", "c1", "2024-01-01 00:00:02");
  add_chat_item(
      {{"id", "op"}, {"type", "tool_use"}, {"name", "Write"}, {"message_id", "m1"}, {"status", 2}});
  add_chat_item(
      {{"id", "op"}, {"type", "tool_use"}, {"name", "Edit"}, {"message_id", "m2"}, {"status", 2}});
  add_chat_item(
      {{"id", "op"}, {"type", "tool_use"}, {"name", "Read"}, {"message_id", "m3"}, {"status", 2}});
  auto codes = [&] {
    return value<std::string>(
        "SELECT group_concat(name || '=' || status, ',') FROM (SELECT name, status FROM "
        "chat_messages ORDER BY name)");
  };
  // No rows of the operation yet: nothing changes here, the tool calls still follow.
  EXPECT_EQ(json::dump(ok("update_operation_files_status_by_operation_id",
                          {{"operationId", "op"}, {"status", "undone"}})),
            R"({"success":true,"changes":0})");
  EXPECT_EQ(codes(), "Edit=66,Read=2,Write=66");
  create({{"operationId", "op"}, {"filePath", "/a"}});
  create({{"operationId", "op"}, {"filePath", "/b"}});
  EXPECT_EQ(ok("update_operation_files_status_by_operation_id",
               {{"operationId", "op"}, {"status", "accepted"}})["changes"],
            2);
  EXPECT_EQ(codes(), "Edit=3,Read=2,Write=3");
  ok("update_operation_files_status_by_operation_id",
     {{"operationId", "op"}, {"status", "Rejected"}});
  EXPECT_EQ(codes(), "Edit=3,Read=2,Write=3");
  EXPECT_EQ(paths("get_operation_files_by_status", {{"status", "Rejected"}}).size(), 2u);
}

TEST_F(OperationFiles, DeletionsByKey) {
  add_conversation("c2");
  create({{"operationId", "x"}, {"projectId", "p1"}, {"conversationId", "c1"}, {"filePath", "/1"}});
  create({{"operationId", "x"}, {"projectId", "p1"}, {"conversationId", "c2"}, {"filePath", "/2"}});
  create({{"operationId", "y"}, {"projectId", "p1"}, {"conversationId", "c1"}, {"filePath", "/3"}});
  create({{"operationId", "y"}, {"conversationId", "c1"}, {"filePath", "/4"}});
  EXPECT_EQ(json::dump(ok("delete_operation_files_by_operation_id", {{"operationId", "x"}})),
            R"({"success":true,"changes":2})");
  EXPECT_EQ(json::dump(ok("delete_operation_files_by_project_and_conversation",
                          {{"projectId", "p1"}, {"conversationId", "c1"}})),
            R"({"success":true,"changes":1})");
  EXPECT_EQ(paths("list_operation_files", {{"conversationId", "c1"}}),
            std::vector<std::string>{"/4"});
}

// "From an operation on" compares ids as text, whatever order the rows were stored in:
// "b" takes "c", "b" and "ba", keeps "a" and "B" and the other conversation's rows.
TEST_F(OperationFiles, DeleteFromAnOperationOnComparesIdsAsText) {
  add_conversation("c2");
  Json pair = {{"projectId", "p1"}, {"conversationId", "c1"}};
  for (const char* id : {"c", "b", "a", "ba", "B", "b"}) {
    Json args = pair;
    args["operationId"] = id;
    args["filePath"] = std::string("/") + id;
    create(args);
  }
  create({{"operationId", "z"}, {"projectId", "p1"}, {"conversationId", "c2"}, {"filePath", "/z"}});
  Json args = pair;
  args["operationId"] = "b";
  EXPECT_EQ(json::dump(ok("delete_operation_files_by_project_conversation_and_operation", args)),
            R"({"success":true,"deletedCount":4})");
  std::set<std::string> left;
  for (const auto& row : ok("list_operation_files", {{"conversationId", "c1"}}))
    left.insert(row["operation_id"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{"a", "B"}));
  EXPECT_EQ(paths("list_operation_files", {{"conversationId", "c2"}}),
            std::vector<std::string>{"/z"});

  // An id that sorts after every one left deletes nothing.
  args["operationId"] = "~";
  EXPECT_EQ(
      ok("delete_operation_files_by_project_conversation_and_operation", args)["deletedCount"], 0);
}

}  // namespace
}  // namespace halcyra::conversation::testing
