#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/features/conversation/conversation_fixture.hpp"

namespace halcyra::conversation::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Agent edits recorded on real files in a temporary folder: m1 and m2 in conversation c1,
// one second apart.
class EditUndo : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    add_conversation("c1");
    add_message("m1", "c1", "2024-01-01 00:00:01");
    add_message("m2", "c1", "2024-01-01 00:00:02");
  }
  fs::path file(const std::string& name) { return files_.path() / name; }

  // An Edit call that changed the file from before to after, applied on disk.
  void edit(const std::string& id, const std::string& message, const fs::path& path,
            const std::string& before, const std::string& after, const std::string& at) {
    Json result = {{"success", true},
                   {"data", {{"originalContent", before}, {"modifiedContent", after}}}};
    record(id, message, "Edit", Json{{"file_path", path.string()}}, result, at);
    write_file(path, after);
  }
  // A Write call that wrote content, applied on disk; extra members join its result.
  void write(const std::string& id, const std::string& message, const fs::path& path,
             const std::string& content, const std::string& at,
             const Json& extra = Json::object()) {
    Json result = {{"success", true}, {"data", content}};
    for (auto it = extra.begin(); it != extra.end(); ++it) result[it.key()] = it.value();
    record(id, message, "Write", Json{{"filePath", path.string()}}, result, at);
    write_file(path, content);
  }
  void record(const std::string& id, const std::string& message, const std::string& name,
              const Json& arguments, const Json& result, const std::string& at) {
    add_chat_item({{"id", id},
                   {"type", "tool"},
                   {"name", name},
                   {"message_id", message},
                   {"arguments", json::dump(arguments)},
                   {"result_data", json::dump(result)},
                   {"status", 2}});
    sql("UPDATE chat_messages SET timestamp = ?1 WHERE id = ?2", at, id);
  }
  std::int64_t status_of(const std::string& id) {
    return value<std::int64_t>("SELECT status FROM chat_messages WHERE id = ?1", id);
  }
  std::string actions(const Json& answer) {
    std::string list;
    for (const auto& r : answer["results"])
      list += r["id"].get<std::string>() + ":" + r["action"].get<std::string>() + " ";
    return list;
  }

  halcyra::testing::TempDir files_;
};

TEST_F(EditUndo, UndoAndRedoRoundTripOnRealFiles) {
  fs::path a = file("a.txt"), created = file("new/created.txt");
  write_file(a, "v0");
  edit("e1", "m1", a, "v0", "v1", "2024-01-01 00:00:01");
  edit("e2", "m2", a, "v1", "v2", "2024-01-01 00:00:02");
  write("w1", "m2", created, "fresh", "2024-01-01 00:00:03");

  Json undone = ok("undo_all_chat_message_operations", {{"messageId", "m1"}});
  ASSERT_EQ(keys_of(undone), "success,results,affectedMessageIds");
  EXPECT_EQ(actions(undone), "w1:deleted e2:restored e1:restored ");
  EXPECT_EQ(json::dump(undone["results"][0]), R"({"id":"w1","name":"Write","filePath":")" +
                                                  created.string() + R"(","action":"deleted"})");
  EXPECT_EQ(keys_of(undone["results"][1]), "id,name,filePath,action,content");
  EXPECT_EQ(json::dump(undone["affectedMessageIds"]), R"(["m2","m1"])");
  EXPECT_EQ(read_file(a), "v0");
  EXPECT_FALSE(fs::exists(created));
  for (const char* id : {"e1", "e2", "w1"}) EXPECT_EQ(status_of(id), 66) << id;

  Json query = ok("has_undone_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(
      json::dump(query),
      R"({"success":true,"hasUndone":true,"isUndoTrigger":true,"affectedMessageIds":["m2","m1"]})");
  EXPECT_EQ(json::dump(ok("undo_all_chat_message_operations", {{"messageId", "m1"}})),
            R"({"success":false,"error":"没有可撤销的操作"})");

  fs::remove_all(file("new"));  // redo recreates missing folders
  Json redone = ok("redo_all_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(actions(redone), "e1:reapplied e2:reapplied w1:reapplied ");
  EXPECT_EQ(read_file(a), "v2");
  EXPECT_EQ(read_file(created), "fresh");
  for (const char* id : {"e1", "e2", "w1"}) EXPECT_EQ(status_of(id), 2) << id;
  EXPECT_EQ(json::dump(ok("redo_all_chat_message_operations", {{"messageId", "m1"}})),
            R"({"success":false,"error":"没有可重做的操作"})");
  EXPECT_EQ(json::dump(ok("has_undone_chat_message_operations", {{"messageId", "m1"}})),
            R"({"success":true,"hasUndone":false,"isUndoTrigger":false,"affectedMessageIds":[]})");
}

TEST_F(EditUndo, UndoFromALaterMessageLeavesEarlierOnesAlone) {
  fs::path a = file("a.txt"), b = file("b.txt");
  edit("e1", "m1", a, "a0", "a1", "2024-01-01 00:00:01");
  edit("e2", "m2", b, "b0", "b1", "2024-01-01 00:00:02");
  EXPECT_EQ(actions(ok("undo_all_chat_message_operations", {{"messageId", "m2"}})), "e2:restored ");
  EXPECT_EQ(read_file(a), "a1");
  EXPECT_EQ(read_file(b), "b0");
  EXPECT_EQ(ok("has_undone_chat_message_operations", {{"messageId", "m1"}})["affectedMessageIds"],
            Json::array({"m2", "m1"}));
}

TEST_F(EditUndo, AffectedIdsFoldOnlyNeighboursAndEmptyEarlierTextIsRestored) {
  fs::path a = file("a.txt"), b = file("b.txt"), c = file("c.txt");
  edit("e1", "m1", a, "", "a1", "2024-01-01 00:00:01");
  edit("e2", "m2", b, "b0", "b1", "2024-01-01 00:00:02");
  edit("e3", "m1", c, "c0", "c1", "2024-01-01 00:00:03");
  Json undone = ok("undo_all_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(json::dump(undone["affectedMessageIds"]), R"(["m1","m2","m1"])");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(read_file(a), "");
  EXPECT_EQ(undone["results"][2]["content"], "");
}

TEST_F(EditUndo, UnknownMessagesAnswerTheRefusal) {
  for (const char* command :
       {"undo_all_chat_message_operations", "redo_all_chat_message_operations",
        "has_undone_chat_message_operations"})
    for (const char* id : {"nope", ""})
      EXPECT_EQ(json::dump(ok(command, {{"messageId", id}})),
                R"({"success":false,"error":"消息不存在"})")
          << command;
}

// A Write that replaced a file which existed before must give that file back, not delete it.
TEST_F(EditUndo, UndoOfAWriteOverAnExistingFileRestoresItsEarlierContent) {
  fs::path kept = file("notes.txt"), fresh = file("fresh.txt");
  write_file(kept, "the user's text");
  write(
      "w1", "m1", kept, "agent text", "2024-01-01 00:00:01",
      {{"diffData", {{"originalContent", "the user's text"}, {"modifiedContent", "agent text"}}}});
  write("w2", "m1", fresh, "new file", "2024-01-01 00:00:02",
        {{"diffData", {{"originalContent", ""}, {"modifiedContent", "new file"}}}});

  Json undone = ok("undo_all_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(actions(undone), "w2:deleted w1:restored ");
  EXPECT_EQ(undone["results"][1]["content"], "the user's text");
  EXPECT_EQ(read_file(kept), "the user's text");
  EXPECT_FALSE(fs::exists(fresh));

  ok("redo_all_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(read_file(kept), "agent text");
  EXPECT_EQ(read_file(fresh), "new file");
}

TEST_F(EditUndo, RowsWithoutPathOrContentAndFailedCalls) {
  record("nopath", "m1", "Edit", Json{{"other", 1}}, Json{{"success", true}},
         "2024-01-01 00:00:01");
  record("failed", "m1", "Edit", Json{{"file_path", file("f").string()}}, Json{{"success", false}},
         "2024-01-01 00:00:02");
  record("nocontent", "m1", "Edit", Json{{"file_path", file("g").string()}},
         Json{{"success", true}}, "2024-01-01 00:00:03");
  record("gone", "m1", "Write", Json{{"file_path", file("gone").string()}}, Json{{"success", true}},
         "2024-01-01 00:00:04");

  Json undone = ok("undo_all_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(actions(undone),
            "gone:deleted nocontent:marked_only failed:skipped_failed nopath:skipped ");
  EXPECT_EQ(json::dump(undone["results"][3]),
            R"({"id":"nopath","action":"skipped","reason":"无法解析 file_path"})");
  EXPECT_EQ(undone["results"][1]["reason"], "result_data 中无 originalContent");
  EXPECT_EQ(json::dump(undone["results"][2]),
            R"({"id":"failed","name":"Edit","action":"skipped_failed"})");
  EXPECT_EQ(status_of("nopath"), 2);
  EXPECT_FALSE(fs::exists(file("f")));

  // The skipped row is offered again; the others are now undone.
  EXPECT_EQ(actions(ok("undo_all_chat_message_operations", {{"messageId", "m1"}})),
            "nopath:skipped ");

  Json redone = ok("redo_all_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(actions(redone), "failed:marked_only nocontent:marked_only gone:marked_only ");
  EXPECT_EQ(redone["results"][0]["reason"], "result_data 中无恢复内容");
  EXPECT_EQ(status_of("failed"), 2);
}

TEST_F(EditUndo, FileFailuresStopTheRunAndKeepWhatWasDone) {
  fs::path a = file("a.txt"), folder = file("folder");
  fs::create_directories(folder);
  edit("e1", "m2", a, "a0", "a1", "2024-01-01 00:00:03");
  write("w1", "m1", folder / "x", "x", "2024-01-01 00:00:01");
  fs::remove(folder / "x");
  record("w1", "m1", "Write", Json{{"file_path", folder.string()}}, Json{{"data", "x"}},
         "2024-01-01 00:00:01");

  EXPECT_EQ(rejection("undo_all_chat_message_operations", {{"messageId", "m1"}}),
            "删除文件失败 " + folder.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(a), "a0");
  EXPECT_EQ(status_of("e1"), 66);
  EXPECT_EQ(status_of("w1"), 2);

  // A write into a path under a plain file cannot succeed.
  record("e2", "m1", "Edit", Json{{"file_path", (a / "inner").string()}},
         Json{{"old_content", "z"}}, "2024-01-01 00:00:01");
  sql("UPDATE chat_messages SET status = 66 WHERE id = 'w1'");
  EXPECT_EQ(rejection("undo_all_chat_message_operations", {{"messageId", "m1"}}),
            "写文件失败 " + (a / "inner").string() + ": Not a directory (os error 20)");
}


TEST_F(EditUndo, UndoAndRedoReplaceFilesWholeThroughLinksKeepingTheirMode) {
  fs::path real = file("real.sh"), link = file("link.sh");
  write_file(real, "v0");
  fs::permissions(real, fs::perms::owner_all);  // 0700
  fs::create_symlink("real.sh", link);
  edit("e1", "m1", link, "v0", "v1", "2024-01-01 00:00:01");
  // A reader that holds the file open keeps what it opened: the file is replaced, not
  // rewritten in place, so no one ever sees it half written.
  std::ifstream held(real, std::ios::binary);

  ok("undo_all_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(read_file(real), "v0");
  std::stringstream seen;
  seen << held.rdbuf();
  EXPECT_EQ(seen.str(), "v1");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_all);
  ok("redo_all_chat_message_operations", {{"messageId", "m1"}});
  EXPECT_EQ(read_file(real), "v1");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

}  // namespace
}  // namespace halcyra::conversation::testing
