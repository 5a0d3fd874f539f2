#include "tests/features/conversation/conversation_fixture.hpp"

namespace halcyra::conversation::testing {
namespace {

// A project p1 with one files row (no versions yet).
class FileHistory : public ConversationFixture {
 public:
  void SetUp() override {
    ConversationFixture::SetUp();
    sql("INSERT INTO files (project_id, file_path, file_name) VALUES ('p1', '/w/a.txt', 'a.txt')");
    file_id = value<std::int64_t>("SELECT file_id FROM files WHERE file_path = '/w/a.txt'");
  }
  std::int64_t record(const std::string& content) {
    return ok("create_file_history", {{"fileId", file_id}, {"content", content}})["historyId"];
  }
  // The file's versions oldest first, as "content:latest".
  std::vector<std::string> versions() {
    std::vector<std::string> out;
    Json answer = ok("get_file_history_list", {{"fileId", file_id}, {"limit", -1}});
    for (const auto& v : answer["history"])
      out.insert(out.begin(), v["file_content"].get<std::string>() + (v["is_latest"] ? ":L" : ""));
    return out;
  }
  std::int64_t file_id = 0;
};

TEST_F(FileHistory, RecordingMovesTheLatestFlag) {
  std::int64_t first = record("one");
  Json answer = ok("create_file_history", {{"fileId", file_id}, {"content", "two"}});
  EXPECT_EQ(keys_of(answer), "success,historyId");
  EXPECT_GT(answer["historyId"].get<std::int64_t>(), first);
  EXPECT_EQ(versions(), (std::vector<std::string>{"one", "two:L"}));
  EXPECT_EQ(ok("get_latest_file_content", {{"fileId", file_id}}), "two");
  // The project comes from the files row unless given.
  Json item = ok("get_history_by_id", {{"historyId", first}});
  EXPECT_EQ(keys_of(item), "success,historyItem");
  EXPECT_EQ(keys_of(item["historyItem"]),
            "history_id,file_id,project_id,file_content,is_latest,created_at");
  EXPECT_EQ(item["historyItem"]["project_id"], "p1");
  add_project("p2");
  std::int64_t other =
      ok("create_file_history",
         {{"fileId", file_id}, {"content", "3"}, {"projectId", "p2"}})["historyId"];
  EXPECT_EQ(ok("get_history_by_id", {{"historyId", other}})["historyItem"]["project_id"], "p2");

  // A failed insert leaves the earlier latest version in place.
  EXPECT_EQ(rejection("create_file_history",
                      {{"fileId", file_id}, {"content", "x"}, {"projectId", "none"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(ok("get_latest_file_content", {{"fileId", file_id}}), "3");
  EXPECT_EQ(rejection("create_file_history", {{"fileId", 999}, {"content", "x"}}),
            "Database error: FOREIGN KEY constraint failed");
}

TEST_F(FileHistory, UpdateFileContentNeedsAKnownFile) {
  EXPECT_EQ(json::dump(ok("update_file_content", {{"fileId", 999}, {"newContent", "x"}})),
            R"({"success":false,"error":"文件不存在"})");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM file_history"), 0);
  sql("UPDATE files SET updated_at = '2000-01-01 00:00:00'");
  Json answer = ok("update_file_content", {{"fileId", file_id}, {"newContent", "new"}});
  EXPECT_EQ(keys_of(answer), "success,historyId");
  EXPECT_NE(value<std::string>("SELECT updated_at FROM files"), "2000-01-01 00:00:00");
  EXPECT_EQ(ok("get_latest_file_content", {{"fileId", file_id}}), "new");
}

TEST_F(FileHistory, ReadingCommandsAndTheirEmptyAnswers) {
  EXPECT_EQ(ok("get_file_history", {{"fileId", file_id}}), Json::array());
  EXPECT_EQ(json::dump(ok("get_file_history_list", {{"fileId", file_id}})),
            R"({"success":true,"history":[]})");
  EXPECT_TRUE(ok("get_latest_file_content", {{"fileId", file_id}}).is_null());
  EXPECT_EQ(json::dump(ok("get_second_last_history", {{"fileId", file_id}})),
            R"({"success":true,"history":null})");
  EXPECT_EQ(rejection("get_history_by_id", {{"historyId", 1}}),
            "Database error: Query returned no rows");
  for (const char* name : {"get_file_history_count", "get_history_count"})
    EXPECT_EQ(json::dump(ok(name, {{"fileId", file_id}})), R"({"success":true,"count":0})");

  for (const char* text : {"1", "2", "3"}) record(text);
  EXPECT_EQ(ok("get_file_history", {{"fileId", file_id}}).size(), 3u);
  Json two = ok("get_file_history_list", {{"fileId", file_id}, {"limit", nullptr}})["history"];
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["file_content"], "3");
  EXPECT_EQ(ok("get_file_history_list", {{"fileId", file_id}, {"limit", 0}})["history"],
            Json::array());
  EXPECT_EQ(ok("get_second_last_history", {{"fileId", file_id}})["history"]["file_content"], "2");
  EXPECT_EQ(ok("get_history_count", {{"fileId", file_id}})["count"], 3);

  // Ids are JSON integers only.
  for (const Json& bad : {Json("5"), Json(5.0), Json(9223372036854775808ull)})
    EXPECT_EQ(rejection("get_file_history", {{"fileId", bad}}).rfind("invalid args `fileId`", 0),
              0u);
  EXPECT_EQ(ok("get_file_history", {{"fileId", -1}}), Json::array());
}

TEST_F(FileHistory, RestoreCopiesTextsWithoutMovingTheLatestFlag) {
  std::int64_t a = record("A");
  record("B");
  EXPECT_EQ(rejection("restore_file_to_history", {{"fileId", file_id}, {"historyId", 999}}),
            "Not found: 历史记录不存在");
  EXPECT_EQ(json::dump(ok("restore_file_to_history", {{"fileId", file_id}, {"historyId", a}})),
            R"({"success":true})");
  EXPECT_EQ(versions(), (std::vector<std::string>{"A", "B:L", "B", "A"}));
  EXPECT_EQ(ok("get_latest_file_content", {{"fileId", file_id}}), "B");
  // The same text as the latest: one copy.
  std::int64_t b = value<std::int64_t>("SELECT history_id FROM file_history WHERE is_latest = 1");
  ok("restore_file_to_history", {{"fileId", file_id}, {"historyId", b}});
  EXPECT_EQ(versions().size(), 5u);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM file_history WHERE project_id IS NULL"), 3);
  EXPECT_EQ(rejection("restore_file_to_history", {{"fileId", 999}, {"historyId", a}}),
            "Database error: FOREIGN KEY constraint failed");
}

TEST_F(FileHistory, RestoreToSecondLastMovesItsTextToTheTop) {
  record("A");
  EXPECT_EQ(rejection("restore_to_second_last_history", {{"fileId", file_id}}),
            "Not found: 没有倒数第二条历史记录");
  record("B");
  ok("restore_to_second_last_history", {{"fileId", file_id}});
  EXPECT_EQ(versions(), (std::vector<std::string>{"B:L", "B", "A"}));
  ok("restore_to_second_last_history", {{"fileId", file_id}});
  EXPECT_EQ(versions(), (std::vector<std::string>{"B:L", "A", "B"}));
}

TEST_F(FileHistory, DeletingAndPruning) {
  for (int i = 1; i <= 15; ++i) record(std::to_string(i));
  ok("cleanup_file_history", {{"fileId", file_id}, {"keepCount", 0}});
  ok("cleanup_file_history", {{"fileId", file_id}, {"keepCount", -3}});
  ok("cleanup_file_history", {{"fileId", file_id}, {"keepCount", 15}});
  EXPECT_EQ(versions().size(), 15u);
  EXPECT_EQ(json::dump(ok("cleanup_file_history", {{"fileId", file_id}})), R"({"success":true})");
  std::vector<std::string> kept = versions();
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front(), "6");

  std::int64_t latest =
      value<std::int64_t>("SELECT history_id FROM file_history WHERE is_latest = 1");
  for (const char* name : {"delete_history", "delete_history_by_id"}) {
    EXPECT_EQ(json::dump(ok(name, {{"historyId", latest}})), R"({"success":true})");
    latest = value<std::int64_t>("SELECT MAX(history_id) FROM file_history");
  }
  EXPECT_TRUE(ok("get_latest_file_content", {{"fileId", file_id}}).is_null());
  EXPECT_EQ(ok("delete_all_history_by_file_id", {{"fileId", file_id}})["success"], true);
  EXPECT_EQ(versions().size(), 0u);
}

// More kept versions than SQLite allows parameters in one statement.
TEST_F(FileHistory, PruningKeepsAnyNumberOfVersions) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "INSERT INTO file_history (file_id, file_content) SELECT ?1, 'v' || i FROM n",
      file_id);
  sql("INSERT INTO files (file_path, file_name) VALUES ('/w/b', 'b')");
  sql("INSERT INTO file_history (file_id, file_content) SELECT file_id, 'other' FROM files WHERE "
      "file_path = '/w/b'");
  ok("cleanup_file_history", {{"fileId", file_id}, {"keepCount", 35000}});
  EXPECT_EQ(ok("get_history_count", {{"fileId", file_id}})["count"], 35000);
  EXPECT_EQ(value<std::string>(
                "SELECT MIN(file_content) FROM file_history WHERE file_content LIKE 'v5%' AND "
                "length(file_content) = 5"),
            "v5001");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM file_history WHERE file_content = 'other'"),
            1);
}

}  // namespace
}  // namespace halcyra::conversation::testing
