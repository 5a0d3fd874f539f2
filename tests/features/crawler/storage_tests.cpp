// The crawler's output files: what each save target writes, and a run's SQLite file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "features/crawler/storage.hpp"
#include "json/json.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::crawler {
namespace {

using test::error_of;

CollectedComment comment_with(std::string text) {
  CollectedComment comment;
  comment.comment_id = "c1";
  comment.item_id = "i1";
  comment.source_id = "weibo";
  comment.content = std::move(text);
  comment.collected_at = "2024-03-05T07:08:09+00:00";
  comment.raw = json::parse(R"({"origin":"weibo-comment-api","source":{"b":1,"a":"x"}})");
  return comment;
}

TEST(CrawlerStorage, EachTargetWritesItsFile) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string stamp = "20240305_070809";
  // CSV: header once, sorted columns, quoting, empty cells for null.
  crawler_save_record(folder, SaveTarget::kCsv, stamp, comment_with("他说：\"好\",\n真的"));
  crawler_save_record(folder, SaveTarget::kCsv, stamp, comment_with("plain"));
  EXPECT_EQ(util::read_file(dir.path() / ("comments_" + stamp + ".csv")),
            "author,collectedAt,commentId,content,itemId,publishedAt,raw,sourceId\n"
            ",2024-03-05T07:08:09+00:00,c1,\"他说：\"\"好\"\",\n真的\",i1,,"
            "\"{\"\"origin\"\":\"\"weibo-comment-api\"\",\"\"source\"\":{\"\"b\"\":1,\"\"a\"\":\"\"x\"\"}}\",weibo\n"
            ",2024-03-05T07:08:09+00:00,c1,plain,i1,,"
            "\"{\"\"origin\"\":\"\"weibo-comment-api\"\",\"\"source\"\":{\"\"b\"\":1,\"\"a\"\":\"\"x\"\"}}\",weibo\n");
  // An empty CSV file that existed gets no header.
  util::write_file(dir.path() / "comments_empty.csv", "");
  crawler_save_record(folder, SaveTarget::kCsv, "empty", comment_with("x"));
  EXPECT_EQ(util::read_file(dir.path() / "comments_empty.csv").rfind("author", 0), std::string::npos);

  // JSONL appends compact lines.
  crawler_save_record(folder, SaveTarget::kJsonl, stamp, comment_with("一"));
  crawler_save_record(folder, SaveTarget::kJsonl, stamp, comment_with("二"));
  std::string lines = util::read_file(dir.path() / ("comments_" + stamp + ".jsonl"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_EQ(lines.substr(0, lines.find('\n')), json::dump(json::encode(comment_with("一"))));

  // JSON: whitespace-only file becomes a one-element array; an object is refused untouched.
  const auto json_path = dir.path() / ("comments_" + stamp + ".json");
  util::write_file(json_path, " \n ");
  crawler_save_record(folder, SaveTarget::kJson, stamp, comment_with("一"));
  crawler_save_record(folder, SaveTarget::kJson, stamp, comment_with("二"));
  json::Json list = json::parse(util::read_file(json_path));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["content"], "二");
  EXPECT_EQ(util::read_file(json_path), json::dump_pretty(list));
  util::write_file(json_path, "{\"a\":1}");
  EXPECT_EQ(error_of([&] { crawler_save_record(folder, SaveTarget::kJson, stamp, comment_with("x")); })
                .rfind("无法解析 " + json_path.string() + "：", 0),
            0u);
  EXPECT_EQ(util::read_file(json_path), "{\"a\":1}");

  // SQLite: both kinds in the contents database.
  CollectedContent content;
  content.item_id = "i1";
  content.source_id = "weibo";
  content.collected_at = "t";
  crawler_save_record(folder, SaveTarget::kSqlite, stamp, content);
  crawler_save_record(folder, SaveTarget::kSqlite, stamp, comment_with("x"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / ("contents_" + stamp + ".sqlite")).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT item_type, payload FROM crawler_items ORDER BY id", -1, &statement, nullptr);
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW)
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "contents " + json::dump(json::encode(content)));
  EXPECT_EQ(rows[1].rfind("comments {\"commentId\":\"c1\"", 0), 0u);

  // A missing folder: the texts of each target.
  const std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(error_of([&] { crawler_save_record(missing, SaveTarget::kJsonl, stamp, content); })
                .rfind("无法写入 " + missing + "/contents_" + stamp + ".jsonl：", 0), 0u);
  EXPECT_EQ(error_of([&] { crawler_save_record(missing, SaveTarget::kSqlite, stamp, content); })
                .rfind("无法打开 SQLite 数据库 " + missing, 0), 0u);
}

// The rows of crawler_items as another connection sees them, and the file's journal mode.
struct SqliteView {
  std::int64_t rows = -1;
  std::string journal;
};
SqliteView sqlite_view(const std::string& path) {
  SqliteView view;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return view;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM crawler_items", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    view.rows = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    view.journal = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return view;
}

// A run keeps its SQLite file open: rows are stored once committed (before each wait of the
// run), the close leaves an ordinary rollback-mode file with no log beside it, and a run that
// ends without closing (a failure) still keeps what it saved.
TEST(CrawlerStorage, ARunsSqliteOutputCommitsBeforeWaitsAndClosesToAPlainFile) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string path = (dir.path() / "contents_r1.sqlite").string();
  CollectedContent content;
  content.item_id = "i1";
  content.source_id = "weibo";
  content.collected_at = "t";
  {
    CrawlOutput output(folder, SaveTarget::kSqlite, "r1");
    output.save(content);
    output.save(comment_with("x"));
    EXPECT_EQ(sqlite_view(path).rows, 0);  // not yet committed
    output.commit();
    EXPECT_EQ(sqlite_view(path).rows, 2);
    output.save(content);
    output.close();
  }
  SqliteView closed = sqlite_view(path);
  EXPECT_EQ(closed.rows, 3);
  EXPECT_EQ(closed.journal, "delete");
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  {
    CrawlOutput output(folder, SaveTarget::kSqlite, "r1");
    output.save(comment_with("left"));
  }
  EXPECT_EQ(sqlite_view(path).rows, 4);
  // The single save appends to the same file, and the text targets save record by record.
  crawler_save_record(folder, SaveTarget::kSqlite, "r1", content);
  EXPECT_EQ(sqlite_view(path).rows, 5);
  CrawlOutput lines(folder, SaveTarget::kJsonl, "r1");
  lines.save(content);
  EXPECT_EQ(util::read_file(dir.path() / "contents_r1.jsonl"), json::dump(json::encode(content)) + "\n");
  // A missing folder fails on the first record with the single save's text.
  CrawlOutput missing((dir.path() / "missing").string(), SaveTarget::kSqlite, "r1");
  EXPECT_EQ(error_of([&] { missing.save(content); }).rfind("无法打开 SQLite 数据库 ", 0), 0u);
}

// A run's JSON file is written once, when the run ends: until then each record goes as one
// line into the file's twin, which a killed run leaves holding every record it saved and which
// the next close takes in. Records a file held before stay first.
TEST(CrawlerStorage, ARunsJsonArrayIsWrittenOnceAndAKilledRunLosesNoRecord) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  const auto json_path = dir.path() / "comments_r1.json";
  const std::string twin = JsonArrayOutput::twin_of(json_path.string());
  crawler_save_record(folder, SaveTarget::kJson, "r1", comment_with("before"));
  {
    CrawlOutput output(folder, SaveTarget::kJson, "r1");
    output.save(comment_with("一"));
    output.commit();
    output.save(comment_with("二"));
    EXPECT_EQ(json::parse(util::read_file(json_path)).size(), 1u);  // not rewritten per record
    EXPECT_EQ(util::read_file(twin), json::dump(json::encode(comment_with("一"))) + "\n" +
                                         json::dump(json::encode(comment_with("二"))) + "\n");
    output.close();
  }
  json::Json list = json::parse(util::read_file(json_path));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["content"], "before");
  EXPECT_EQ(list[2]["content"], "二");
  EXPECT_EQ(util::read_file(json_path), json::dump_pretty(list));
  EXPECT_FALSE(std::filesystem::exists(twin));

  // A run killed before its end: the file is as it was, the twin holds its records.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      CrawlOutput output(folder, SaveTarget::kJson, "r1");
      output.save(comment_with("三"));
      output.save(comment_with("四"));
      ::kill(::getpid(), SIGKILL);
    } catch (...) {
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(json::parse(util::read_file(json_path)).size(), 3u);
  EXPECT_EQ(util::read_file(twin).size(), (json::dump(json::encode(comment_with("三"))) + "\n" +
                                           json::dump(json::encode(comment_with("四"))) + "\n")
                                              .size());
  {
    CrawlOutput output(folder, SaveTarget::kJson, "r1");
    output.save(comment_with("五"));
  }  // ended without close (a failed run): closed all the same
  list = json::parse(util::read_file(json_path));
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[3]["content"], "三");
  EXPECT_EQ(list[5]["content"], "五");
  EXPECT_FALSE(std::filesystem::exists(twin));
}

}  // namespace
}  // namespace halcyra::crawler
