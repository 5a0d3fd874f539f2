#include <string>
#include <vector>

#include "features/message/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/declared_form.hpp"

namespace halcyra::conversation::testing {
namespace {

class Messages : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    add_conversation("c1");
  }
};

TEST_F(Messages, AddAnswersEightKeysAndGetNine) {
  sql("UPDATE conversations SET updated_at = '2000-01-01 00:00:00'");
  Json added = ok("add_message", {{"params",
                                   {{"conversation_id", "c1"},
                                    {"project_id", "p1"},
                                    {"user_message", "hi"},
                                    {"canonical_turn_json", R"({"turn":1})"},
                                    {"ignored", true}}}});
  ASSERT_EQ(keys_of(added), "success,message");
  const Json& m = added["message"];
  EXPECT_EQ(keys_of(m),
            "message_id,conversation_id,user_message,canonical_turn_json,canonical_turn_hash,"
            "operation_id,created_at,updated_at");
  EXPECT_EQ(m["message_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(m["canonical_turn_json"], R"({"turn":1})");
  EXPECT_TRUE(m["canonical_turn_hash"].is_null());
  EXPECT_TRUE(is_sqlite_datetime(m["created_at"].get<std::string>())) << m;
  EXPECT_NE(value<std::string>("SELECT updated_at FROM conversations"), "2000-01-01 00:00:00");

  Json got = ok("get_message", {{"messageId", m["message_id"]}});
  EXPECT_EQ(keys_of(got),
            "message_id,conversation_id,project_id,user_message,canonical_turn_json,"
            "canonical_turn_hash,operation_id,created_at,updated_at");
  EXPECT_EQ(got["project_id"], "p1");
  EXPECT_EQ(got["created_at"], got["updated_at"]);
  EXPECT_TRUE(ok("get_message", {{"messageId", "missing"}}).is_null());
}

TEST_F(Messages, ForeignKeyAndDuplicateFailuresRejectWithTheDatabaseText) {
  EXPECT_EQ(
      rejection("add_message", {{"params", {{"conversation_id", "nope"}, {"project_id", "p1"}}}}),
      "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversation_messages"), 0);
  add_message("m1", "c1", "2024-01-01 00:00:00", {{"user_message", "first"}});
  EXPECT_EQ(rejection("add_message", {{"params",
                                       {{"message_id", "m1"},
                                        {"conversation_id", "c1"},
                                        {"project_id", "p1"},
                                        {"user_message", "second"}}}}),
            "Database error: UNIQUE constraint failed: conversation_messages.message_id");
  EXPECT_EQ(value<std::string>("SELECT user_message FROM conversation_messages"), "first");
}

// An update is answered success only for what it did: an `updateData` that is no object, a
// text member of another type, or an id that names no message is refused, and the message keeps
// its texts and its time. The call is made from its text, as the front end sends it.
TEST_F(Messages, UpdateRefusesWrongShapesAndUnknownIdsKeepingTheText) {
  add_message("m1", "c1", "2024-01-01 00:00:00",
              {{"user_message", "u"}, {"canonical_turn_json", "j"}, {"canonical_turn_hash", "h"}});
  const std::string prefix = "invalid args `updateData` for command `update_message`: ";
  struct Case {
    std::string arguments;  // the call's JSON text
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"messageId":"m1","updateData":"oops"})",
       prefix + R"(invalid type: string "oops", expected struct MessageUpdate)"},
      {R"({"messageId":"m1","updateData":7})",
       prefix + "invalid type: integer `7`, expected struct MessageUpdate"},
      {R"({"messageId":"m1","updateData":[1]})",
       prefix + "invalid type: sequence, expected struct MessageUpdate"},
      {R"({"messageId":"m1","updateData":true})",
       prefix + "invalid type: boolean `true`, expected struct MessageUpdate"},
      {R"({"messageId":"m1","updateData":null})",
       prefix + "invalid type: null, expected struct MessageUpdate"},
      {R"({"messageId":"m1","updateData":{"user_message":7}})",
       prefix + "`user_message`: invalid type: integer `7`, expected a string"},
      // One member of the wrong type refuses the whole update: the good one is not written.
      {R"({"messageId":"m1","updateData":{"user_message":"new","canonical_turn_json":{"a":1}}})",
       prefix + "`canonical_turn_json`: invalid type: map, expected a string"},
      {R"({"messageId":"missing","updateData":{"user_message":"new"}})",
       "Not found: message missing"},
      {R"({"messageId":"missing","updateData":{}})", "Not found: message missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto answer = app_.invoke_raw("update_message", c.arguments);
    EXPECT_FALSE(answer.ok) << answer.dump();
    EXPECT_EQ(answer.error, c.refusal);
    Json got = ok("get_message", {{"messageId", "m1"}});
    EXPECT_EQ(got["user_message"], "u");
    EXPECT_EQ(got["canonical_turn_json"], "j");
    EXPECT_EQ(got["updated_at"], "2024-01-01 00:00:00");
  }
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversation_messages"), 1);

  // Nothing to change for a message that is there: no key, a null, or other keys only.
  for (const Json& nothing : {Json::object(), Json{{"user_message", nullptr}},
                              Json{{"canonical_turn_hash", "other"}, {"extra", 1}}})
    EXPECT_EQ(json::dump(ok("update_message", {{"messageId", "m1"}, {"updateData", nothing}})),
              R"({"success":true})");
  EXPECT_EQ(value<std::string>("SELECT updated_at FROM conversation_messages"),
            "2024-01-01 00:00:00");

  ok("update_message",
     {{"messageId", "m1"}, {"updateData", {{"user_message", ""}, {"canonical_turn_json", "j2"}}}});
  Json got = ok("get_message", {{"messageId", "m1"}});
  EXPECT_EQ(got["user_message"], "");
  EXPECT_EQ(got["canonical_turn_json"], "j2");
  EXPECT_EQ(got["canonical_turn_hash"], "h");
  EXPECT_NE(got["updated_at"], "2024-01-01 00:00:00");
  ok("update_message", {{"messageId", "m1"}, {"updateData", {{"user_message", "edited"}}}});
  EXPECT_EQ(ok("get_message", {{"messageId", "m1"}})["user_message"], "edited");
}

// The update's form prints the keys its body reads; a call built from them alone changes both.
TEST_F(Messages, TheUpdateFormPrintsTheKeysItReads) {
  ipc::CommandTable table;
  message::register_message_commands(table);
  ipc::ArgShape form = halcyra::testing::declared_argument(table, "update_message", "updateData");
  EXPECT_EQ(form.detail, "MessageUpdate");
  EXPECT_EQ(halcyra::testing::printed_members(form),
            (std::vector<std::string>{"user_message string", "canonical_turn_json string"}));
  add_message("m1", "c1", "2024-01-01 00:00:00", {{"user_message", "u"}});
  ok("update_message",
     {{"messageId", "m1"},
      {"updateData", halcyra::testing::from_printed_keys(
                         form, {{"user_message", "new"}, {"canonical_turn_json", "{}"}})}});
  Json got = ok("get_message", {{"messageId", "m1"}});
  EXPECT_EQ(got["user_message"], "new");
  EXPECT_EQ(got["canonical_turn_json"], "{}");
}

TEST_F(Messages, ListingPagesNewestFirstWithChatItems) {
  for (int i = 0; i < 5; ++i)
    add_message("m" + std::to_string(i), "c1", "2024-01-01 00:00:0" + std::to_string(i));
  add_chat_item({{"id", "b"}, {"type", "text"}, {"message_id", "m4"}, {"content", "second"}});
  add_chat_item({{"id", "a"}, {"type", "text"}, {"message_id", "m4"}, {"content", "first"}});
  sql("UPDATE chat_messages SET timestamp = '2024-01-01 00:00:00' WHERE id = 'a'");
  add_chat_item({{"id", "n"}, {"type", "text"}, {"message_id", "m4"}});
  sql("UPDATE chat_messages SET timestamp = NULL WHERE id = 'n'");

  Json page = ok("get_conversation_messages", {{"conversationId", "c1"}, {"limit", 2}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(keys_of(page[0]),
            "message_id,conversation_id,project_id,user_message,canonical_turn_json,"
            "canonical_turn_hash,operation_id,created_at,updated_at,chatMessages");
  EXPECT_EQ(page[0]["message_id"], "m4");
  EXPECT_EQ(page[1]["message_id"], "m3");
  EXPECT_EQ(page[1]["chatMessages"], Json::array());
  const Json& items = page[0]["chatMessages"];
  ASSERT_EQ(items.size(), 3u);
  // NULL timestamps first, then by time.
  EXPECT_EQ(items[0]["id"], "n");
  EXPECT_EQ(items[1]["id"], "a");
  EXPECT_EQ(items[2]["id"], "b");
  EXPECT_EQ(keys_of(items[2]),
            "_rowid,id,type,name,arguments,message_id,content,timestamp,status,result_data");

  Json next =
      ok("get_conversation_messages", {{"conversationId", "c1"}, {"limit", 2}, {"offset", 2}});
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0]["message_id"], "m2");
  EXPECT_EQ(ok("get_conversation_messages", {{"conversationId", "c1"}, {"limit", nullptr}}).size(),
            5u);
  EXPECT_EQ(
      ok("get_conversation_messages", {{"conversationId", "c1"}, {"limit", -1}, {"offset", 4}})
          .size(),
      1u);
  EXPECT_EQ(ok("get_conversation_messages", {{"conversationId", "zz"}}), Json::array());
  EXPECT_EQ(ok("get_conversation_message_count", {{"conversationId", "c1"}}), 5);
  EXPECT_EQ(ok("get_conversation_message_count", {{"conversationId", ""}}), 0);
}

TEST_F(Messages, RemovalTakesChatItemsWithTheMessages) {
  add_message("m1", "c1", "2024-01-01 00:00:01", {{"operation_id", "12"}});
  add_message("m2", "c1", "2024-01-01 00:00:02", {{"operation_id", "8"}});
  add_message("m3", "c1", "2024-01-01 00:00:03", {{"operation_id", "x"}});
  add_message("m4", "c1", "2024-01-01 00:00:04");
  for (const char* m : {"m1", "m2", "m3", "m4"})
    add_chat_item({{"id", "t"}, {"type", "text"}, {"message_id", m}});

  // Operation ids compare as numbers: 12 goes for 9, 8 stays; a missing id never goes.
  EXPECT_EQ(json::dump(ok("delete_messages_by_operation_id", {{"operationId", 9}})),
            R"({"success":true,"deletedCount":1})");
  EXPECT_EQ(ok("delete_messages_by_operation_id",
               {{"operationId", 0}, {"projectId", "p2"}})["deletedCount"],
            0);
  // A text without a leading number counts as 0.
  EXPECT_EQ(ok("delete_messages_by_operation_id",
               {{"operationId", 0}, {"projectId", "p1"}})["deletedCount"],
            2);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM chat_messages"), 1);

  EXPECT_EQ(json::dump(ok("delete_message", {{"messageId", "m4"}})), R"({"success":true})");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversation_messages"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM chat_messages"), 0);

  add_message("m5", "c1", "2024-01-01 00:00:05");
  add_chat_item({{"id", "t"}, {"type", "text"}, {"message_id", "m5"}});
  EXPECT_EQ(json::dump(ok("clear_conversation_messages", {{"conversationId", "c1"}})),
            R"({"success":true})");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversation_messages"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversations"), 1);
}

}  // namespace
}  // namespace halcyra::conversation::testing
