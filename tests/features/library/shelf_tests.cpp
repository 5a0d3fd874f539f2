#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>

#include "db/database.hpp"
#include "tests/support/failing_allocations.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::library {
namespace {

using testing::TestApp;
namespace fs = std::filesystem;

template <class... Args>
void sql(const std::string& statement, const Args&... args) {
  db::with_database([&](db::Connection& db) { db.execute(statement, args...); });
}

template <class T, class... Args>
T value(const std::string& statement, const Args&... args) {
  return db::with_database(
      [&](db::Connection& db) { return db.query_value<T>(statement, args...); });
}

void add_book(const std::string& id, const std::string& updated, int pinned = 0) {
  sql("INSERT INTO books(id,title,source_type,is_pinned,updated_at) VALUES(?1,?1,'epub',?2,?3)",
      id, std::int64_t{pinned}, updated);
}

std::vector<std::string> shelf_ids(TestApp& t) {
  auto listed = t.invoke("library_list_books");
  EXPECT_TRUE(listed.ok) << listed.error;
  std::vector<std::string> ids;
  for (const auto& b : listed.value) ids.push_back(b["id"].get<std::string>());
  return ids;
}

fs::path write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(LibraryBooks, RecordKeepsEveryKeyAndNullsAndPinnedOrderFollowsUpdates) {
  TestApp t;
  add_book("a", "2024-01-01 00:00:00", 5);
  add_book("b", "2024-01-02 00:00:00");
  auto got = t.invoke("library_get_book", {{"id", "a"}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.dump(),
            R"({"id":"a","remoteId":null,"archiveId":null,"title":"a","author":null,)"
            R"("description":null,"coverPath":null,"sourceType":"epub","sourcePath":null,)"
            R"("groupId":null,"isPinned":true,"isOnBookshelf":true,"chapterCount":0})");
  EXPECT_EQ(shelf_ids(t), (std::vector<std::string>{"a", "b"}));
  // Unpinning moves a to the head of the unpinned run (its updated_at is now).
  ASSERT_TRUE(t.invoke("library_set_book_pinned", {{"id", "a"}, {"pinned", false}}).ok);
  EXPECT_EQ(shelf_ids(t), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(t.invoke("library_set_book_pinned", {{"id", "b"}, {"pinned", true}}).ok);
  EXPECT_EQ(shelf_ids(t), (std::vector<std::string>{"b", "a"}));

  EXPECT_EQ(t.invoke("library_get_book", {{"id", "none"}}).dump(), "null");
  auto bad = t.invoke("library_set_book_pinned", {{"id", "a"}, {"pinned", "yes"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("pinned"), std::string::npos) << bad.error;
  // A stored value of the wrong type fails the listing with the database's text.
  sql("UPDATE books SET chapter_count='many' WHERE id='a'");
  auto broken = t.invoke("library_list_books");
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.error.find("Invalid column type"), std::string::npos) << broken.error;
}

// An allocation that failed while a call held the main database leaves the shelf answering: the
// listing of books and groups as before, and a change after it.
TEST(LibraryBooks, TheShelfAnswersAfterAnAllocationFailedUnderTheStoresLock) {
  TestApp t;
  add_book("a", "2024-01-01 00:00:00", 1);
  add_book("b", "2024-01-02 00:00:00");
  ASSERT_TRUE(t.invoke("library_create_group", {{"name", "g"}}).ok);
  const std::string books = t.invoke("library_list_books").dump();
  const std::string groups = t.invoke("library_list_groups").dump();
  EXPECT_ANY_THROW(db::with_database([](db::Connection& db) {
    db.execute_batch("BEGIN");
    db.execute("DELETE FROM books");
    halcyra::testing::FailingAllocations fail(0);
    db.execute("UPDATE books SET title = ?1", std::string(64, 't'));
  }));
  for (int later = 0; later < 2; ++later) {
    auto listed = t.invoke("library_list_books");
    EXPECT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.dump(), books);
    EXPECT_EQ(t.invoke("library_list_groups").dump(), groups);
  }
  ASSERT_TRUE(t.invoke("library_set_book_pinned", {{"id", "b"}, {"pinned", true}}).ok);
  EXPECT_EQ(shelf_ids(t), (std::vector<std::string>{"b", "a"}));
}

TEST(LibraryGroups, NamesOrderForeignKeyAndUngrouping) {
  TestApp t;
  for (const char* blank : {"   ", "\t \t", "\u3000\u3000"}) {
    auto r = t.invoke("library_create_group", {{"name", blank}});
    EXPECT_EQ(r.error, "分组名称不能为空");
  }
  EXPECT_EQ(t.invoke("library_rename_group", {{"id", "x"}, {"name", " "}}).error, "分组名称不能为空");
  std::vector<std::string> ids;
  for (const char* name : {"  Novels ", "B", "C"}) {
    auto r = t.invoke("library_create_group", {{"name", name}});
    ASSERT_TRUE(r.ok) << r.error;
    ids.push_back(r.value.get<std::string>());
    EXPECT_EQ(ids.back().size(), 36u);
  }
  auto groups = t.invoke("library_list_groups");
  EXPECT_EQ(groups.value[0]["name"], "Novels");
  EXPECT_EQ(groups.value[2]["sortOrder"], 2);
  ASSERT_TRUE(t.invoke("library_delete_group", {{"id", ids[2]}}).ok);
  auto next = t.invoke("library_create_group", {{"name", "D"}});
  EXPECT_EQ(t.invoke("library_list_groups").value[2]["sortOrder"], 2);
  ASSERT_TRUE(t.invoke("library_rename_group", {{"id", ids[1]}, {"name", " Bee "}}).ok);
  EXPECT_EQ(t.invoke("library_list_groups").value[1]["name"], "Bee");

  add_book("k", "2024-01-01 00:00:00");
  ASSERT_TRUE(t.invoke("library_move_book_to_group", {{"id", "k"}, {"groupId", ids[0]}}).ok);
  EXPECT_EQ(t.invoke("library_get_book", {{"id", "k"}}).value["groupId"], ids[0]);
  auto missing = t.invoke("library_move_book_to_group", {{"id", "k"}, {"groupId", "nope"}});
  EXPECT_EQ(missing.error, "FOREIGN KEY constraint failed");
  EXPECT_EQ(t.invoke("library_get_book", {{"id", "k"}}).value["groupId"], ids[0]);
  std::string before = value<std::string>("SELECT updated_at FROM books WHERE id='k'");
  sql("UPDATE books SET updated_at='2020-01-01 00:00:00' WHERE id='k'");
  ASSERT_TRUE(t.invoke("library_delete_group", {{"id", ids[0]}}).ok);
  auto book = t.invoke("library_get_book", {{"id", "k"}}).value;
  EXPECT_TRUE(book["groupId"].is_null());
  EXPECT_TRUE(book["isOnBookshelf"].get<bool>());
  EXPECT_EQ(value<std::string>("SELECT updated_at FROM books WHERE id='k'"), "2020-01-01 00:00:00");
  // A missing groupId, like null, ungroups.
  ASSERT_TRUE(t.invoke("library_move_book_to_group", {{"id", "k"}, {"groupId", ids[1]}}).ok);
  ASSERT_TRUE(t.invoke("library_move_book_to_group", {{"id", "k"}}).ok);
  EXPECT_TRUE(t.invoke("library_get_book", {{"id", "k"}}).value["groupId"].is_null());
}

TEST(LibraryShelf, PdfImportGoesOnTheShelfOnceAndRemovalKeepsTheBook) {
  TestApp t;
  testing::TempDir src;
  auto pdf = write_file(src.path() / "Report.PDF", "%PDF-1.4 tiny");
  auto imported = t.invoke("library_import_archive", {{"sourcePath", pdf.string()}});
  ASSERT_TRUE(imported.ok) << imported.error;
  const auto& item = imported.value;
  EXPECT_EQ(item["title"], "Report");
  EXPECT_EQ(item["fileType"], "pdf");
  EXPECT_TRUE(item["author"].is_null());
  EXPECT_EQ(item["fileSize"], 13);
  EXPECT_EQ(item["originalPath"], pdf.string());
  EXPECT_FALSE(item.contains("coverPath"));
  fs::path stored = item["storedPath"].get<std::string>();
  EXPECT_EQ(stored, t.data_dir() / "books" / item["id"].get<std::string>() / "Report.PDF");
  EXPECT_TRUE(fs::is_regular_file(stored));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM books"), 0);

  auto first = t.invoke("library_add_archive_to_bookshelf", {{"id", item["id"]}});
  auto second = t.invoke("library_add_archive_to_bookshelf", {{"id", item["id"]}});
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM books"), 1);
  auto book = t.invoke("library_get_book", {{"id", first.value}}).value;
  EXPECT_EQ(book["sourceType"], "pdf");
  EXPECT_EQ(book["sourcePath"], stored.string());
  EXPECT_EQ(book["chapterCount"], 0);
  EXPECT_EQ(t.invoke("library_list_archives").value[0]["isOnBookshelf"], true);
  EXPECT_EQ(t.invoke("library_list_chapters", {{"bookId", first.value}}).dump(), "[]");

  ASSERT_TRUE(t.invoke("library_set_book_pinned", {{"id", first.value}, {"pinned", true}}).ok);
  ASSERT_TRUE(t.invoke("library_remove_from_bookshelf", {{"id", first.value}}).ok);
  EXPECT_TRUE(shelf_ids(t).empty());
  book = t.invoke("library_get_book", {{"id", first.value}}).value;
  EXPECT_FALSE(book["isOnBookshelf"].get<bool>());
  EXPECT_FALSE(book["isPinned"].get<bool>());
  EXPECT_EQ(t.invoke("library_list_archives").value[0]["isOnBookshelf"], false);

  // A second PDF gets a book of its own; an unknown item changes nothing.
  auto other = t.invoke("library_import_archive", {{"sourcePath", pdf.string()}});
  auto other_book = t.invoke("library_add_archive_to_bookshelf", {{"id", other.value["id"]}});
  EXPECT_NE(other_book.value, first.value);
  EXPECT_EQ(t.invoke("library_add_archive_to_bookshelf", {{"id", "nope"}}).error,
            "Query returned no rows");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM books"), 2);
}

TEST(LibraryImport, RefusalsWriteNothing) {
  TestApp t;
  testing::TempDir src;
  write_file(src.path() / "notes.txt", "x");
  write_file(src.path() / "noext", "x");
  write_file(src.path() / ".epub", "x");
  struct Case {
    fs::path path;
    const char* error;
  } cases[] = {
      {src.path(), "选择的文件不存在"},
      {src.path() / "missing.epub", "选择的文件不存在"},
      {src.path() / "notes.txt", "仅支持导入 PDF 或 EPUB"},
      {src.path() / "noext", "仅支持导入 PDF 或 EPUB"},
      {src.path() / ".epub", "仅支持导入 PDF 或 EPUB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.invoke("library_import_archive", {{"sourcePath", c.path.string()}}).error, c.error)
        << c.path;
  EXPECT_FALSE(fs::exists(t.data_dir() / "books"));
  EXPECT_EQ(t.invoke("library_list_archives").dump(), "[]");
}

TEST(LibraryProgress, RoundTripUpsertAndArgumentChecks) {
  TestApp t;
  add_book("p", "2024-01-01 00:00:00");
  EXPECT_EQ(t.invoke("library_get_progress", {{"bookId", "p"}}).dump(), "null");
  json::Json input = {{"bookId", "p"},   {"chapterIndex", 2},  {"progress", 3},
                      {"scrollOffset", -4.5}, {"fontSize", 0}, {"theme", "dark"}};
  ASSERT_TRUE(t.invoke("library_save_progress", {{"input", input}}).ok);
  std::string id = value<std::string>("SELECT id FROM reading_progress");
  EXPECT_EQ(t.invoke("library_get_progress", {{"bookId", "p"}}).dump(),
            R"({"bookId":"p","chapterId":null,"chapterIndex":2,"progress":3.0,)"
            R"("scrollOffset":-4.5,"fontSize":0,"theme":"dark"})");
  json::Json array = json::Json::array({"p", "c1", 1, 1.5, 0, 20, "beige"});
  ASSERT_TRUE(t.invoke("library_save_progress", {{"input", array}}).ok);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM reading_progress"), 1);
  EXPECT_EQ(value<std::string>("SELECT id FROM reading_progress"), id);
  auto got = t.invoke("library_get_progress", {{"bookId", "p"}}).value;
  EXPECT_EQ(got["chapterId"], "c1");
  EXPECT_EQ(got["progress"], 1.5);

  input["chapterIndex"] = 2.5;
  EXPECT_FALSE(t.invoke("library_save_progress", {{"input", input}}).ok);
  input["chapterIndex"] = 0;
  input["bookId"] = "ghost";
  EXPECT_EQ(t.invoke("library_save_progress", {{"input", input}}).error,
            "FOREIGN KEY constraint failed");
}

TEST(LibraryAnnotations, RangesRoundTripAndScope) {
  TestApp t;
  add_book("b1", "2024-01-01 00:00:00");
  add_book("b2", "2024-01-01 00:00:00");
  sql("INSERT INTO local_chapters(id,book_id,title,content,chapter_index) VALUES('c1','b1','T','x',0)");
  sql("INSERT INTO local_chapters(id,book_id,title,content,chapter_index) VALUES('c2','b1','U','y',1)");
  auto add = [&](std::int64_t start, std::int64_t end, const std::string& text,
                 const std::string& chapter = "c1") {
    return t.invoke("library_add_annotation",
                    {{"input", {{"bookId", "b1"}, {"chapterId", chapter}, {"startOffset", start},
                                {"endOffset", end}, {"selectedText", text}}}});
  };
  for (auto bad : {add(3, 3, "x"), add(-1, 2, "x"), add(0, 2, " \t\u3000")})
    EXPECT_EQ(bad.error, "画线范围无效");
  auto one = add(5, 9, " spaced ");
  ASSERT_TRUE(one.ok) << one.error;
  EXPECT_EQ(one.value["selectedText"], " spaced ");
  auto two = add(0, 1, "a");
  auto three = add(0, 1, "a");
  EXPECT_NE(two.value["id"], three.value["id"]);
  add(0, 4, "other", "c2");
  auto listed = t.invoke("library_list_annotations", {{"bookId", "b1"}, {"chapterId", "c1"}});
  ASSERT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(listed.value[2]["startOffset"], 5);
  EXPECT_EQ(listed.value[2].dump(), one.value.dump());
  EXPECT_EQ(t.invoke("library_list_annotations", {{"bookId", "b2"}, {"chapterId", "c1"}}).dump(), "[]");
  EXPECT_FALSE(t.invoke("library_list_annotations", {{"bookId", "b1"}}).ok);
  EXPECT_EQ(add(0, 1, "a", "ghost").error, "FOREIGN KEY constraint failed");
  auto not_object = t.invoke("library_add_annotation", {{"input", "text"}});
  EXPECT_NE(not_object.error.find("input"), std::string::npos) << not_object.error;
}

TEST(LibraryArchives, DeletionRemovesBookAndFolderThenNoRows) {
  TestApp t;
  testing::TempDir src;
  auto pdf = write_file(src.path() / "a.pdf", "%PDF");
  auto item = t.invoke("library_import_archive", {{"sourcePath", pdf.string()}}).value;
  auto book = t.invoke("library_add_archive_to_bookshelf", {{"id", item["id"]}}).value;
  sql("INSERT INTO local_chapters(id,book_id,title,content,chapter_index) VALUES('c1',?1,'T','x',0)",
      book.get<std::string>());
  fs::path folder = fs::path(item["storedPath"].get<std::string>()).parent_path();
  ASSERT_TRUE(t.invoke("library_delete_archive", {{"id", item["id"]}}).ok);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(t.invoke("library_get_book", {{"id", book}}).dump(), "null");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM local_chapters"), 0);
  EXPECT_EQ(t.invoke("library_delete_archive", {{"id", item["id"]}}).error, "Query returned no rows");

  // A folder removed by hand: the rows go, then the removal's failure is reported.
  auto again = t.invoke("library_import_archive", {{"sourcePath", pdf.string()}}).value;
  fs::remove_all(fs::path(again["storedPath"].get<std::string>()).parent_path());
  auto gone = t.invoke("library_delete_archive", {{"id", again["id"]}});
  EXPECT_EQ(gone.error.rfind("删除藏书文件失败: ", 0), 0u) << gone.error;
  EXPECT_EQ(t.invoke("library_list_archives").dump(), "[]");
}

}  // namespace
}  // namespace halcyra::library
