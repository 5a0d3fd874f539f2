#include <regex>

#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/recorded_plans.hpp"

namespace halcyra::conversation::testing {
namespace {

using Conversations = ConversationFixture;

TEST_F(Conversations, CreateFillsDefaultsAndAnswersTheInsertedValues) {
  Json created = ok("create_conversation", {{"params", {{"project_id", "p1"}, {"user_id", "u1"}}}});
  ASSERT_EQ(keys_of(created), "success,conversation");
  EXPECT_EQ(created["success"], true);
  const Json& c = created["conversation"];
  EXPECT_EQ(keys_of(c), "conversation_id,project_id,user_id,title,status");
  EXPECT_EQ(c["title"], "新对话");
  EXPECT_EQ(c["status"], 0);
  static const std::regex uuid_v4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(c["conversation_id"].get<std::string>(), uuid_v4)) << c;

  Json stored = ok("get_conversation", {{"conversationId", c["conversation_id"]}});
  EXPECT_EQ(keys_of(stored),
            "conversation_id,project_id,user_id,title,status,created_at,updated_at");
  EXPECT_TRUE(is_sqlite_datetime(stored["created_at"].get<std::string>())) << stored;
  EXPECT_EQ(stored["created_at"], stored["updated_at"]);

  // An empty id and an empty title are used as given.
  Json empty = ok("create_conversation", {{"params",
                                           {{"conversation_id", ""},
                                            {"project_id", "p1"},
                                            {"user_id", "u1"},
                                            {"title", ""},
                                            {"status", 7}}}});
  EXPECT_EQ(json::dump(empty["conversation"]),
            R"({"conversation_id":"","project_id":"p1","user_id":"u1","title":"","status":7})");
}

TEST_F(Conversations, CreateForAMissingProjectResolvesWithTheFailureEnvelope) {
  Json answer =
      ok("create_conversation", {{"params", {{"project_id", "nope"}, {"user_id", "u1"}}}});
  EXPECT_EQ(json::dump(answer), R"({"success":false,"error":"项目不存在，无法创建对话: nope"})");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversations"), 0);
}

TEST_F(Conversations, ArgumentsAreCheckedWithTheFrameworkTexts) {
  struct Case {
    const char* command;
    Json args;
    const char* text;
  };
  const Case cases[] = {
      {"create_conversation",
       {{"params", {{"user_id", "u1"}}}},
       "invalid args `params` for command `create_conversation`: missing field `project_id`"},
      {"create_conversation",
       {{"params", {{"project_id", "p1"}, {"user_id", "u1"}, {"status", 1.5}}}},
       "invalid args `params` for command `create_conversation`: invalid type: floating point "
       "`1.5`, expected i32"},
      {"get_user_conversations",
       {{"projectId", "p1"}},
       "invalid args `userId` for command `get_user_conversations`: command get_user_conversations "
       "missing required key userId"},
      {"delete_conversations_by_status",
       {{"userId", "u1"}, {"projectId", "p1"}, {"status", "1"}},
       "invalid args `status` for command `delete_conversations_by_status`: invalid type: string "
       "\"1\", expected i32"},
      {"get_conversation_messages",
       {{"conversationId", "c"}, {"limit", 4294967296}},
       "invalid args `limit` for command `get_conversation_messages`: invalid value: integer "
       "`4294967296`, expected i32"},
      {"undo_all_chat_message_operations", Json::object(),
       "invalid args `messageId` for command `undo_all_chat_message_operations`: command "
       "undo_all_chat_message_operations missing required key messageId"},
      {"get_chat_messages",
       {{"conversationId", 5}},
       "invalid args `conversationId` for command `get_chat_messages`: invalid type: integer `5`, "
       "expected a string"},
      {"update_chat_message",
       {{"updateData", Json::object()}},
       "invalid args `id` for command `update_chat_message`: command update_chat_message missing "
       "required key id"},
      {"add_message",
       {{"params", Json::object()}},
       "invalid args `params` for command `add_message`: missing field `conversation_id`"},
      {"add_message",
       {{"params", Json::array({nullptr, "c"})}},
       "invalid args `params` for command `add_message`: invalid length 2, expected struct "
       "CreateMessageParams with 7 elements"},
      {"create_chat_message",
       {{"messageData", {{"id", "a"}, {"type", "text"}}}},
       "invalid args `messageData` for command `create_chat_message`: missing field `message_id`"},
      {"delete_messages_by_operation_id",
       {{"operationId", "3"}},
       "invalid args `operationId` for command `delete_messages_by_operation_id`: invalid type: "
       "string \"3\", expected i64"},
      {"get_operation_conversation_file_by_id",
       {{"id", 1}},
       "invalid args `id` for command `get_operation_conversation_file_by_id`: invalid type: "
       "integer `1`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection(c.command, c.args), c.text) << c.command;
}

TEST_F(Conversations, ListsPagesNewestFirstAndCounts) {
  add_project("p2");
  for (int i = 0; i < 25; ++i) add_conversation("c" + std::to_string(i));
  add_conversation("other-user", "p1", "u2");
  add_conversation("other-project", "p2", "u1");
  for (int i = 0; i < 25; ++i)
    sql("UPDATE conversations SET updated_at = ?1 WHERE conversation_id = ?2",
        "2024-01-01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i),
        "c" + std::to_string(i));

  halcyra::testing::RecordedPlans plans;
  Json first = ok("get_user_conversations", {{"userId", "u1"}, {"projectId", "p1"}});
  // The page is read in its order from the index: no sort of the user's conversations.
  const auto page = plans.of({"FROM conversations WHERE user_id = ?1 AND project_id = ?2"});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].plan, std::vector<std::string>{"SEARCH conversations USING INDEX "
                                                   "idx_conversations_project_user_updated "
                                                   "(project_id=? AND user_id=?)"});
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first[0]["conversation_id"], "c24");
  EXPECT_EQ(first[19]["conversation_id"], "c5");
  Json rest = ok("get_user_conversations",
                 {{"userId", "u1"}, {"projectId", "p1"}, {"limit", 10}, {"offset", 20}});
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[4]["conversation_id"], "c0");
  EXPECT_EQ(ok("get_user_conversations", {{"userId", "u1"}, {"projectId", "p1"}, {"limit", 0}}),
            Json::array());
  EXPECT_EQ(
      ok("get_user_conversations", {{"userId", "u1"}, {"projectId", "p1"}, {"limit", -1}}).size(),
      25u);
  EXPECT_EQ(ok("get_user_conversation_count", {{"userId", "u1"}, {"projectId", "p1"}}), 25);
  EXPECT_EQ(ok("get_user_conversation_count", {{"userId", "u9"}, {"projectId", "p1"}}), 0);
}

TEST_F(Conversations, ReadAndRetitleHonourTheOptionalProject) {
  add_conversation("c1");
  sql("UPDATE conversations SET updated_at = '2000-01-01 00:00:00'");
  EXPECT_TRUE(ok("get_conversation", {{"conversationId", "c1"}, {"projectId", "p2"}}).is_null());
  EXPECT_TRUE(ok("get_conversation", {{"conversationId", "zz"}}).is_null());
  EXPECT_EQ(ok("get_conversation", {{"conversationId", "c1"}, {"projectId", nullptr}})["title"],
            "新对话");

  EXPECT_EQ(json::dump(ok("update_conversation_title",
                          {{"conversationId", "c1"}, {"title", "x"}, {"projectId", "p2"}})),
            R"({"success":true})");
  EXPECT_EQ(value<std::string>("SELECT title FROM conversations"), "新对话");
  ok("update_conversation_title", {{"conversationId", "c1"}, {"title", "Renamed"}});
  Json renamed = ok("get_conversation", {{"conversationId", "c1"}, {"projectId", "p1"}});
  EXPECT_EQ(renamed["title"], "Renamed");
  EXPECT_NE(renamed["updated_at"], "2000-01-01 00:00:00");
}

TEST_F(Conversations, DuplicateIdRejectsWithTheDatabaseText) {
  add_conversation("c1");
  EXPECT_EQ(
      rejection("create_conversation",
                {{"params", {{"conversation_id", "c1"}, {"project_id", "p1"}, {"user_id", "u"}}}}),
      "Database error: UNIQUE constraint failed: conversations.conversation_id");
}

TEST(ConversationsWithoutDatabase, CommandsRejectWithTheStopOfTheJob) {
  halcyra::testing::TestApp app(false);
  for (const char* command :
       {"get_conversation", "get_conversation_messages", "get_chat_messages"}) {
    auto result = app.invoke(command, {{"conversationId", "c"}});
    EXPECT_FALSE(result.ok) << command;
    EXPECT_NE(result.error.find("Database not initialized"), std::string::npos) << result.error;
  }
}

// Rows of every table that refers to a conversation, so its delete must clear them all.
void fill_conversation(ConversationFixture& f, const std::string& id) {
  f.add_message(id + "-m1", id, "2024-01-01 00:00:00");
  f.add_chat_item({{"id", "t1"}, {"type", "text"}, {"message_id", id + "-m1"}});
  f.sql(
      "INSERT INTO conversation_compactions (id, conversation_id, project_id) VALUES (?1, ?2, "
      "'p1')",
      id + "-k", id);
  f.sql("INSERT INTO conversation_runtime_state (conversation_id, project_id) VALUES (?1, 'p1')",
        id);
  f.sql("INSERT INTO tool_batch_summaries (conversation_id, project_id) VALUES (?1, 'p1')", id);
  f.sql(
      "INSERT INTO operation_files (operation_id, conversation_id, file_path) VALUES ('op', ?1, "
      "'/f')",
      id);
}

std::int64_t rows_of(ConversationFixture& f, const std::string& conversation) {
  std::int64_t total = 0;
  for (const char* table :
       {"conversations", "conversation_messages", "conversation_compactions",
        "conversation_runtime_state", "tool_batch_summaries", "operation_files"})
    total += f.value<std::int64_t>(
        "SELECT COUNT(*) FROM " + std::string(table) + " WHERE conversation_id = ?1", conversation);
  return total;
}

TEST_F(Conversations, DeleteRemovesTheConversationWithEverythingThatRefersToIt) {
  add_conversation("c1");
  add_conversation("c2");
  fill_conversation(*this, "c1");
  fill_conversation(*this, "c2");
  EXPECT_EQ(json::dump(ok("delete_conversation", {{"conversationId", "c1"}})),
            R"({"success":true})");
  EXPECT_EQ(rows_of(*this, "c1"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM chat_messages"), 1);
  EXPECT_EQ(rows_of(*this, "c2"), 6);
  // Nothing there is still a success.
  EXPECT_EQ(ok("delete_conversation", {{"conversationId", "c1"}})["success"], true);
}

TEST_F(Conversations, DeleteIsAllOrNothing) {
  add_conversation("c1");
  fill_conversation(*this, "c1");
  // A table that refers to the conversation and that the deletion does not know about makes
  // the last statement fail: then nothing at all may be gone.
  sql("CREATE TABLE pinned (conversation_id TEXT REFERENCES conversations(conversation_id))");
  sql("INSERT INTO pinned VALUES ('c1')");
  EXPECT_EQ(rejection("delete_conversation", {{"conversationId", "c1"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(rows_of(*this, "c1"), 6);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM chat_messages"), 1);
  // The lock is still usable afterwards.
  EXPECT_EQ(ok("get_conversation", {{"conversationId", "c1"}})["conversation_id"], "c1");
}

TEST_F(Conversations, DeleteWithAnotherProjectKeepsTheRowButClearsItsMessages) {
  add_conversation("c1");
  fill_conversation(*this, "c1");
  ok("delete_conversation", {{"conversationId", "c1"}, {"projectId", "p2"}});
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversation_messages"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversation_runtime_state"), 1);
}

TEST_F(Conversations, DeleteByStatusTakesOnlyTheMatchingConversations) {
  add_project("p2");
  add_conversation("a", "p1", "u1", 1);
  add_conversation("b", "p1", "u1", 1);
  add_conversation("keep-status", "p1", "u1", 0);
  add_conversation("keep-user", "p1", "u2", 1);
  add_conversation("keep-project", "p2", "u1", 1);
  fill_conversation(*this, "a");
  fill_conversation(*this, "b");
  halcyra::testing::RecordedPlans plans;
  EXPECT_EQ(json::dump(ok("delete_conversations_by_status",
                          {{"userId", "u1"}, {"projectId", "p1"}, {"status", 1}})),
            R"({"success":true,"deletedCount":2})");
  // Each deleted conversation's rows are found through the indexes, operation_files' too.
  const auto deletions = plans.of({"DELETE FROM"});
  EXPECT_GE(deletions.size(), 7u);
  for (const auto& plan : deletions) EXPECT_FALSE(plan.scans()) << plan.sql;
  const auto operations = plans.of({"DELETE FROM operation_files WHERE conversation_id = ?1"});
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].plan,
            std::vector<std::string>{"SEARCH operation_files USING COVERING INDEX "
                                     "idx_operation_files_conversation (conversation_id=?)"});
  EXPECT_EQ(rows_of(*this, "a") + rows_of(*this, "b"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversations"), 3);
  EXPECT_EQ(ok("delete_conversations_by_status",
               {{"userId", "u1"}, {"projectId", "p1"}, {"status", 1}})["deletedCount"],
            0);
}

}  // namespace
}  // namespace halcyra::conversation::testing
