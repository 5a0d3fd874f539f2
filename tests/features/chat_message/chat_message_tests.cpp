#include <string>
#include <vector>

#include "features/chat_message/chat_message_record.hpp"
#include "features/chat_message/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/declared_form.hpp"

namespace halcyra::conversation::testing {
namespace {

using namespace chat_message;

class ChatMessages : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    add_conversation("c1");
    add_message("m1", "c1", "2024-01-01 00:00:01");
    add_message("m2", "c1", "2024-01-01 00:00:02");
  }
  Json item(const std::string& id, const std::string& message = "m1") {
    return ok("get_chat_message", {{"id", id}, {"messageId", message}});
  }
};

TEST_F(ChatMessages, EditResultDataIsStoredCompactWriteResultDataUnchanged) {
  const std::string pretty = "{\n  \"success\": true,\n  \"z\": 1,\n  \"a\": \"x y\"\n}";
  struct Case {
    const char* id;
    const char* name;
    std::string result;
    std::string stored;
  };
  const Case cases[] = {
      {"e", "Edit", pretty, R"({"success":true,"z":1,"a":"x y"})"},
      {"w", "Write", pretty, pretty},
      {"bad", "Edit", "not json {", "not json {"},
      {"lower", "edit", pretty, pretty},
  };
  for (const Case& c : cases) {
    add_chat_item({{"id", c.id},
                   {"type", "tool"},
                   {"name", c.name},
                   {"message_id", "m1"},
                   {"result_data", c.result}});
    EXPECT_EQ(item(c.id)["message"]["result_data"], c.stored) << c.id;
  }
  // An update without a name uses the stored one.
  ok("update_chat_message",
     {{"id", "e"}, {"messageId", "m1"}, {"updateData", {{"result_data", pretty}}}});
  EXPECT_EQ(item("e")["message"]["result_data"], R"({"success":true,"z":1,"a":"x y"})");
  ok("update_chat_message",
     {{"id", "w"}, {"messageId", "m1"}, {"updateData", {{"result_data", pretty}}}});
  EXPECT_EQ(item("w")["message"]["result_data"], pretty);
}

TEST_F(ChatMessages, RecordsStartWithRowidAndKeepNulls) {
  add_chat_item({{"id", "t"}, {"type", "text"}, {"message_id", "m1"}});
  Json answer = item("t");
  EXPECT_EQ(keys_of(answer), "success,message");
  const Json& r = answer["message"];
  EXPECT_EQ(keys_of(r),
            "_rowid,id,type,name,arguments,message_id,content,timestamp,status,result_data");
  EXPECT_TRUE(r["_rowid"].is_number_integer());
  for (const char* key : {"name", "arguments", "content", "status", "result_data"})
    EXPECT_TRUE(r[key].is_null()) << key;
  EXPECT_TRUE(is_sqlite_datetime(r["timestamp"].get<std::string>()));
}

TEST_F(ChatMessages, CreateOverwritesInPlaceAndUnknownIdsAnswerTheRefusal) {
  add_chat_item(
      {{"id", "t"}, {"type", "text"}, {"message_id", "m1"}, {"content", "one"}, {"status", 1}});
  sql("UPDATE chat_messages SET timestamp = '2020-01-01 00:00:00'");
  Json first = item("t")["message"];
  add_chat_item({{"id", "t"}, {"type", "tool"}, {"message_id", "m1"}, {"name", "Read"}});
  Json second = item("t")["message"];
  EXPECT_EQ(second["_rowid"], first["_rowid"]);
  EXPECT_EQ(second["timestamp"], "2020-01-01 00:00:00");
  EXPECT_EQ(second["type"], "tool");
  EXPECT_TRUE(second["content"].is_null());
  EXPECT_TRUE(second["status"].is_null());

  const char* refusal = R"({"success":false,"error":"聊天消息不存在"})";
  EXPECT_EQ(json::dump(ok("get_chat_message", {{"id", "nope"}})), refusal);
  EXPECT_EQ(json::dump(ok("get_chat_message", {{"id", "t"}, {"messageId", "m2"}})), refusal);
  EXPECT_EQ(json::dump(ok("update_chat_message",
                          {{"id", "nope"}, {"messageId", "m1"}, {"updateData", {{"status", 3}}}})),
            refusal);
  EXPECT_EQ(
      rejection("create_chat_message",
                {{"messageData", {{"id", "x"}, {"type", "t"}, {"message_id", "no-message"}}}}),
      "Database error: FOREIGN KEY constraint failed");

  // Without a message id, the row whose message id sorts first.
  add_chat_item({{"id", "t"}, {"type", "text"}, {"message_id", "m2"}});
  EXPECT_EQ(ok("get_chat_message", {{"id", "t"}, {"messageId", nullptr}})["message"]["message_id"],
            "m1");
}

// The update's form prints the keys its body reads; a call built from them alone changes each.
TEST_F(ChatMessages, TheUpdateFormPrintsTheKeysItReads) {
  ipc::CommandTable table;
  chat_message::register_chat_message_commands(table);
  ipc::ArgShape form =
      halcyra::testing::declared_argument(table, "update_chat_message", "updateData");
  EXPECT_EQ(form.detail, "ChatMessageUpdate");
  EXPECT_EQ(halcyra::testing::printed_members(form),
            (std::vector<std::string>{"type string", "name string", "arguments string",
                                      "content string", "status integer i64",
                                      "result_data string"}));
  add_chat_item({{"id", "f"}, {"type", "text"}, {"message_id", "m1"}});
  Json answer = ok("update_chat_message",
                   {{"id", "f"},
                    {"messageId", "m1"},
                    {"updateData", halcyra::testing::from_printed_keys(
                                       form, {{"type", "tool"},
                                              {"name", "Read"},
                                              {"arguments", "{}"},
                                              {"content", "c"},
                                              {"status", 3},
                                              {"result_data", "r"},
                                              })}});
  const Json& m = answer["message"];
  EXPECT_EQ(json::dump(Json{{"type", m["type"]}, {"name", m["name"]}, {"arguments", m["arguments"]},
                            {"content", m["content"]}, {"status", m["status"]},
                            {"result_data", m["result_data"]}}),
            R"({"type":"tool","name":"Read","arguments":"{}","content":"c","status":3,)"
            R"("result_data":"r"})");
}

TEST_F(ChatMessages, StatusUpdatesMirrorToOperationFiles) {
  add_chat_item({{"id", "op1"}, {"type", "tool"}, {"name", "Edit"}, {"message_id", "m1"}});
  sql("INSERT INTO operation_files (operation_id, file_path, updated_at) VALUES ('op1', '/f', "
      "'2000-01-01 00:00:00')");
  struct Case {
    Json status;
    Json stored;
    const char* mirrored;
  };
  const Case cases[] = {
      {3, 3, "accepted"},  {5, 5, "accepted"},  {66, 66, "undone"},
      {"3", 66, "undone"}, {3.0, 66, "undone"}, {2, 2, "pending"},
  };
  for (const Case& c : cases) {
    Json answer = ok("update_chat_message",
                     {{"id", "op1"}, {"messageId", "m1"}, {"updateData", {{"status", c.status}}}});
    EXPECT_EQ(answer["message"]["status"], c.stored) << c.status;
    EXPECT_EQ(value<std::string>("SELECT status FROM operation_files"), c.mirrored) << c.status;
  }
  EXPECT_NE(value<std::string>("SELECT updated_at FROM operation_files"), "2000-01-01 00:00:00");
  // A part that does not exist still mirrors.
  ok("update_chat_message", {{"id", "op1"}, {"messageId", "m2"}, {"updateData", {{"status", 4}}}});
  EXPECT_EQ(value<std::string>("SELECT status FROM operation_files"), "rejected");
}

TEST_F(ChatMessages, FileOperationListsHoldPendingWritesAndEditsThatDidNotFail) {
  struct Row {
    const char* id;
    const char* message;
    const char* name;
    Json status;
    Json result;
  };
  const Row rows[] = {
      {"keep1", "m2", "Write", 2, nullptr},   {"keep2", "m1", "Edit", 2, "null"},
      {"keep3", "m1", "Edit", 2, "[1]"},      {"failed", "m1", "Write", 2, R"({"success":false})"},
      {"accepted", "m1", "Edit", 3, nullptr}, {"undone", "m1", "Edit", 66, nullptr},
      {"lower", "m1", "edit", 2, nullptr},    {"read", "m1", "Read", 2, nullptr},
  };
  for (const Row& r : rows)
    add_chat_item({{"id", r.id},
                   {"type", "tool"},
                   {"name", r.name},
                   {"message_id", r.message},
                   {"status", r.status},
                   {"result_data", r.result}});
  auto ids = [](const Json& answer) {
    std::string list;
    for (const auto& m : answer["messages"]) list += m["id"].get<std::string>() + " ";
    return list;
  };
  EXPECT_EQ(ids(ok("get_file_operations_by_message_id", {{"messageId", "m1"}})), "keep2 keep3 ");
  EXPECT_EQ(ids(ok("get_file_operations_by_conversation_id", {{"conversationId", "c1"}})),
            "keep1 keep2 keep3 ");
  EXPECT_EQ(ok("get_chat_messages", {{"conversationId", "c1"}}).size(), 8u);
  EXPECT_EQ(ok("get_chat_messages", {{"conversationId", "none"}}), Json::array());
}

TEST(ChatMessageReaders, PickPathsAndContentsFromStringMembersOnly) {
  EXPECT_EQ(extract_file_path(R"({"file_path":1,"filePath":"/b"})"), "/b");
  EXPECT_EQ(extract_file_path(R"({"file_path":"/a","filePath":"/b"})"), "/a");
  EXPECT_EQ(extract_file_path("nonsense"), std::nullopt);
  EXPECT_EQ(extract_file_path(std::nullopt), std::nullopt);
  EXPECT_EQ(
      extract_original_content(
          R"({"diffData":{"originalContent":1},"data":{"originalContent":"d"},"old_content":"o"})"),
      "d");
  EXPECT_EQ(extract_original_content(R"({"old_content":""})"), "");
  EXPECT_EQ(extract_original_content(R"({"diffData":"x"})"), std::nullopt);
  EXPECT_EQ(extract_modified_content(R"({"diffData":{"modifiedContent":"m"},"new_content":"n"})"),
            "m");
  EXPECT_EQ(extract_written_content(R"({"data":{"x":1},"content":"c"})"), "c");
  EXPECT_TRUE(result_data_failed(R"( {"success":false} )"));
  for (const char* not_failed :
       {R"({"success":"false"})", R"({"success":0})", "{}", "[false]", "x"})
    EXPECT_FALSE(result_data_failed(std::string(not_failed))) << not_failed;
}

}  // namespace
}  // namespace halcyra::conversation::testing
