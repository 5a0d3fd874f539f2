#include <gtest/gtest.h>

#include <cstdio>

#include "db/database.hpp"
#include "features/library/epub.hpp"
#include "tests/features/library/epub_fixture.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"

namespace halcyra::library {
namespace {

namespace fs = std::filesystem;
using testing::EpubFixture;

std::string failure(const fs::path& path) {
  try {
    parse_epub(path);
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

// A book with a navigation document of nested lists, a cover, an entity in its title and a
// title page the table of contents does not list.
EpubFixture navigated_book() {
  EpubFixture f;
  f.metadata = "<dc:title>  A &amp; B </dc:title><dc:creator>Ann</dc:creator>";
  f.item("nav", "Nav/nav.xhtml", "application/xhtml+xml", "properties=\"nav\"");
  f.item("img", "Images/c.png", "image/png", "properties=\"cover-image\"");
  f.files.emplace_back("OEBPS/Images/c.png", "PNGBYTES");
  f.chapter("title", "Text/title.xhtml", "<h1>Title page</h1><p>front</p>");
  f.chapter("c1", "Text/My%20Chapter.xhtml", "<p>Hello <b>world</b>!</p>");
  f.files.back().first = "OEBPS/Text/My Chapter.xhtml";
  f.chapter("c2", "Text/ch2.xhtml", "<p>two</p>");
  f.chapter("c3", "Text/ch3.xhtml", "<p>three</p><script>x()</script>");
  f.files.emplace_back(
      "OEBPS/Nav/nav.xhtml",
      testing::xhtml("<nav><ol><li><a href=\"../Text/My%20Chapter.xhtml#s1\">One</a></li>"
                     "<li><a href=\"../Text/My%20Chapter.xhtml#s2\">Again</a><ol><li>"
                     "<a href=\"../Text/ch2.xhtml\">Two</a><ol><li><a href=\"../Text/ch3.xhtml\">"
                     "Thr<br/>ee</a></li></ol></li></ol></li></ol></nav>"));
  return f;
}

TEST(EpubReader, NavigationTitlesLevelsCoverAndContent) {
  ::halcyra::testing::TempDir dir;
  ParsedEpub book = parse_epub(navigated_book().write(dir.path() / "b.epub"));
  EXPECT_EQ(book.title, "A & B");
  EXPECT_EQ(book.author, "Ann");
  EXPECT_EQ(book.cover, "data:image/png;base64,UE5HQllURVM=");
  ASSERT_EQ(book.chapters.size(), 3u);
  struct Want {
    const char* title;
    const char* content;
    std::uint64_t level;
  } want[] = {{"One", "Hello\nworld\n!", 0}, {"Two", "two", 1}, {"Three", "three\nx()", 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(book.chapters[i].title, want[i].title);
    EXPECT_EQ(book.chapters[i].content, want[i].content);
    EXPECT_EQ(book.chapters[i].toc_level, want[i].level);
  }
}

TEST(EpubReader, WithoutContentsTitlesComeFromHeadingsTitlesOrNumbers) {
  ::halcyra::testing::TempDir dir;
  EpubFixture f;
  f.metadata = "<dc:title></dc:title>";
  f.spine += "<itemref idref=\"missing\"/>\n";
  f.chapter("a", "a.xhtml", "<h1> </h1><h2>Chapter<br/>One</h2><p>a</p>");
  f.chapter("b", "b.xhtml", "<p>b</p>", "<title>Own title</title>");
  f.chapter("c", "c.xhtml", "<p>c</p>", "<title>mybook</title>");
  f.chapter("d", "d.xhtml", "<img src=\"x.png\"/>");
  f.chapter("e", "e.xhtml", "<p>e</p>");
  f.item("img", "cover.jpg", "application/octet-stream", "properties=\"cover-image\"");
  f.files.emplace_back("OEBPS/cover.jpg", "J");
  ParsedEpub book = parse_epub(f.write(dir.path() / "mybook.epub"));
  EXPECT_EQ(book.title, "mybook");
  EXPECT_FALSE(book.author);
  EXPECT_EQ(book.cover.value_or("").rfind("data:image/jpeg;base64,", 0), 0u);
  std::vector<std::string> titles;
  for (const auto& c : book.chapters) titles.push_back(c.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"ChapterOne", "Own title", "第 4 章", "第 6 章"}));

  // An NCX: a nested navPoint gives level 1.
  EpubFixture n;
  n.item("ncx", "toc.ncx", "application/x-dtbncx+xml");
  n.files.emplace_back("OEBPS/toc.ncx",
                       "<ncx><navMap><navPoint><navLabel><text>First</text></navLabel>"
                       "<content src=\"a.xhtml\"/><navPoint><navLabel><text>Inner</text></navLabel>"
                       "<content src=\"b.xhtml#x\"/></navPoint></navPoint></navMap></ncx>");
  n.chapter("a", "a.xhtml", "<p>a</p>");
  n.chapter("b", "b.xhtml", "<p>b</p>");
  book = parse_epub(n.write(dir.path() / "ncx.epub"));
  ASSERT_EQ(book.chapters.size(), 2u);
  EXPECT_EQ(book.chapters[1].title, "Inner");
  EXPECT_EQ(book.chapters[1].toc_level, 1u);
}

// A spine that names one entry many times reads it once, and a chapter of deep nesting keeps
// its text with the nesting bounded.
TEST(EpubReader, RepeatedSpineEntriesAndDeepNestingAreBounded) {
  ::halcyra::testing::TempDir dir;
  EpubFixture f;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  f.chapter("big", "big.xhtml", "<p>" + std::string(100000, 'w') + "</p>");
  for (int i = 0; i < 200; ++i) f.spine += "<itemref idref=\"big\"/>\n";
  f.chapter("deep", "deep.xhtml", deep + "bottom");
  ParsedEpub book = parse_epub(f.write(dir.path() / "repeat.epub"));
  ASSERT_EQ(book.chapters.size(), 2u);
  EXPECT_EQ(book.chapters[0].content, std::string(100000, 'w'));
  EXPECT_EQ(book.chapters[1].content, "bottom");
}

TEST(EpubReader, ResolvesHrefsAgainstTheirFolder) {
  EXPECT_EQ(resolve_archive_path("OEBPS", "Text/My%20Chapter.xhtml"), "OEBPS/Text/My Chapter.xhtml");
  EXPECT_EQ(resolve_archive_path("OEBPS/Nav", "../Text/ch1.xhtml?x#y"), "OEBPS/Text/ch1.xhtml");
  EXPECT_EQ(resolve_archive_path("OEBPS", "/root.xhtml"), "root.xhtml");
  EXPECT_EQ(resolve_archive_path("", "../../a/./b\\c.xhtml"), "a/b/c.xhtml");
  EXPECT_EQ(resolve_archive_path("d", "%ff%zz.x"), "d/%ff%zz.x");
  // '+' is no space in a path; a bad or cut escape stays as it is beside decoded ones.
  EXPECT_EQ(resolve_archive_path("d", "a+b%2Bc.xhtml"), "d/a+b+c.xhtml");
  EXPECT_EQ(resolve_archive_path("d", "%e4%b8%ad%zz%4"), "d/\u4e2d%zz%4");
}

TEST(EpubReader, FailureTexts) {
  ::halcyra::testing::TempDir dir;
  util::write_file(dir.path() / "plain.epub", "not a zip");
  EXPECT_EQ(failure(dir.path() / "plain.epub").rfind(kInvalidEpubText, 0), 0u);
  EXPECT_NE(failure(dir.path() / "missing.epub").find("No such file"), std::string::npos);

  EpubFixture images;
  images.chapter("a", "a.xhtml", "<img src=\"a.png\"/>");
  EXPECT_EQ(failure(images.write(dir.path() / "img.epub")), kNoChaptersText);

  EpubFixture lost;
  lost.chapter("a", "a.xhtml", "<p>a</p>");
  lost.files.clear();
  EXPECT_NE(failure(lost.write(dir.path() / "lost.epub")).find("OEBPS/a.xhtml"), std::string::npos);

  EpubFixture rooted;
  rooted.full_path = "/OEBPS/content.opf";
  EXPECT_NE(failure(rooted.write(dir.path() / "rooted.epub")).find("no entry"), std::string::npos);

  // Names that leave the book's folder and entries past the size bound refuse the book.
  EpubFixture escaping;
  escaping.chapter("a", "a.xhtml", "<p>a</p>");
  escaping.files.emplace_back("../../x", "evil");
  std::string escaped = failure(escaping.write(dir.path() / "escape.epub"));
  EXPECT_EQ(escaped.rfind(kInvalidEpubText, 0), 0u) << escaped;
  EXPECT_NE(escaped.find("../../x"), std::string::npos) << escaped;

  EpubFixture huge;
  huge.chapter("a", "a.xhtml", "<p>a</p>");
  huge.files.emplace_back("OEBPS/big.bin", std::string(kEpubEntryLimit + 1, '\0'));
  std::string big = failure(huge.write(dir.path() / "huge.epub"));
  EXPECT_NE(big.find("larger than"), std::string::npos) << big;
}

// ---- import and chapters ------------------------------------------------------------------

template <class T, class... Args>
T value(const std::string& statement, const Args&... args) {
  return db::with_database(
      [&](db::Connection& db) { return db.query_value<T>(statement, args...); });
}

template <class... Args>
void sql(const std::string& statement, const Args&... args) {
  db::with_database([&](db::Connection& db) { db.execute(statement, args...); });
}

TEST(LibraryEpubImport, StoresItemBookAndChapters) {
  ::halcyra::testing::TestApp t;
  ::halcyra::testing::TempDir src;
  fs::path file = navigated_book().write(src.path() / "Novel.EPUB");
  auto imported = t.invoke("library_import_archive", {{"sourcePath", file.string()}});
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.value["title"], "A & B");
  EXPECT_EQ(imported.value["author"], "Ann");
  EXPECT_EQ(imported.value["fileType"], "epub");
  EXPECT_EQ(imported.value["isOnBookshelf"], false);
  fs::path stored = imported.value["storedPath"].get<std::string>();
  EXPECT_EQ(util::read_file(stored), util::read_file(file));
  std::string id = imported.value["id"].get<std::string>();
  EXPECT_EQ(value<std::string>("SELECT cover_path FROM archive_items WHERE id=?1", id),
            "data:image/png;base64,UE5HQllURVM=");
  std::string book = value<std::string>("SELECT id FROM books WHERE archive_id=?1", id);
  EXPECT_EQ(value<std::int64_t>("SELECT chapter_count FROM books WHERE id=?1", book), 3);
  EXPECT_EQ(value<std::int64_t>("SELECT metadata_version FROM books WHERE id=?1", book), 2);
  auto chapters = t.invoke("library_list_chapters", {{"bookId", book}});
  ASSERT_TRUE(chapters.ok) << chapters.error;
  ASSERT_EQ(chapters.value.size(), 3u);
  EXPECT_EQ(chapters.value[2]["title"], "Three");
  EXPECT_EQ(chapters.value[2]["tocLevel"], 2);
  EXPECT_EQ(chapters.value[2]["chapterIndex"], 2);
  EXPECT_TRUE(chapters.value[0]["remoteChapterId"].is_null());
  // The shelf reuses the import's book.
  EXPECT_EQ(t.invoke("library_add_archive_to_bookshelf", {{"id", id}}).value, book);

  // A second import is independent; a book without chapters leaves no row.
  auto again = t.invoke("library_import_archive", {{"sourcePath", file.string()}});
  EXPECT_NE(again.value["id"], imported.value["id"]);
  EpubFixture empty;
  empty.chapter("a", "a.xhtml", "");
  auto refused = t.invoke("library_import_archive",
                          {{"sourcePath", empty.write(src.path() / "e.epub").string()}});
  EXPECT_EQ(refused.error, kNoChaptersText);
  util::write_file(src.path() / "z.epub", "no zip");
  auto not_zip = t.invoke("library_import_archive", {{"sourcePath", (src.path() / "z.epub").string()}});
  EXPECT_EQ(not_zip.error.rfind(kInvalidEpubText, 0), 0u) << not_zip.error;
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM archive_items"), 2);
}

// A book of 15 chapters of 64 MiB each (inside the per-entry and total archive limits; the
// file is a few hundred KB): its import reads past the import budget and is refused with that
// text, holding a bounded amount and leaving the database as it was. A book inside the budget
// is stored at its text's size.
TEST(LibraryEpubImport, ABookPastTheImportBudgetIsRefusedAsItIsRead) {
  ::halcyra::testing::TestApp t;
  ::halcyra::testing::TempDir src;
  std::string body;
  body.reserve(kEpubEntryLimit);
  while (body.size() + 16 < kEpubEntryLimit - 200) body += "<p>a b c d</p>\n";
  const std::string chapter = testing::xhtml(body);
  ASSERT_LE(chapter.size(), kEpubEntryLimit);
  EpubFixture huge;
  for (int i = 0; i < 15; ++i) {
    const std::string id = "c" + std::to_string(i);
    huge.item(id, id + ".xhtml", "application/xhtml+xml");
    huge.spine += "<itemref idref=\"" + id + "\"/>\n";
    huge.shared_files.emplace_back("OEBPS/" + id + ".xhtml", &chapter);
  }
  const fs::path file = huge.write(src.path() / "huge.epub");
  EXPECT_LT(fs::file_size(file), 4'000'000u);
  body.clear();
  body.shrink_to_fit();
  // The database with its write-ahead log.
  const std::string db = db::database_file(t.app().paths().data_dir().string());
  auto db_bytes = [&] {
    std::uintmax_t total = 0;
    for (const std::string& name : {db, db + "-wal"})
      if (fs::exists(name)) total += fs::file_size(name);
    return total;
  };
  const auto before = db_bytes();
  ::halcyra::testing::AreaResult refused;
  const auto mib = ::halcyra::testing::added_peak_mib(
      [&] { refused = t.invoke("library_import_archive", {{"sourcePath", file.string()}}); });
  std::printf("an EPUB of 15 chapters of 64 MiB: %llu MiB peak, %s\n",
              static_cast<unsigned long long>(mib), refused.error.c_str());
  EXPECT_EQ(refused.error, kEpubTooLargeText);
  EXPECT_LT(mib, 500u);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM local_chapters"), 0);
  EXPECT_LT(db_bytes(), before + (4u << 20));

  // One such chapter is inside the budget; the stored text is what it holds, one short line
  // a paragraph.
  EpubFixture one;
  one.item("c", "c.xhtml", "application/xhtml+xml");
  one.spine += "<itemref idref=\"c\"/>\n";
  one.shared_files.emplace_back("OEBPS/c.xhtml", &chapter);
  auto stored = t.invoke("library_import_archive",
                         {{"sourcePath", one.write(src.path() / "one.epub").string()}});
  ASSERT_TRUE(stored.ok) << stored.error;
  const auto size = value<std::int64_t>("SELECT length(content) FROM local_chapters");
  EXPECT_GT(size, 30'000'000);
  EXPECT_LT(size, static_cast<std::int64_t>(chapter.size()));
}

// A coverless book of fallback titles, imported, with an underline and a reading position.
struct FallbackBook {
  ::halcyra::testing::TestApp t;
  ::halcyra::testing::TempDir src;
  std::string book, stored;
  std::vector<std::string> ids;

  FallbackBook() {
    EpubFixture f;
    for (const char* c : {"a", "b", "c"}) f.chapter(c, std::string(c) + ".xhtml", "<p>" + std::string(c) + "</p>");
    auto item = t.invoke("library_import_archive",
                         {{"sourcePath", f.write(src.path() / "plain.epub").string()}}).value;
    stored = item["storedPath"].get<std::string>();
    book = value<std::string>("SELECT id FROM books WHERE archive_id=?1", item["id"].get<std::string>());
    for (const auto& c : t.invoke("library_list_chapters", {{"bookId", book}}).value)
      ids.push_back(c["id"].get<std::string>());
    sql("UPDATE books SET updated_at='2020-01-01 00:00:00' WHERE id=?1", book);
    t.invoke("library_add_annotation", {{"input", {{"bookId", book}, {"chapterId", ids[1]},
                                                   {"startOffset", 0}, {"endOffset", 1},
                                                   {"selectedText", "b"}}}});
    t.invoke("library_save_progress", {{"input", {{"bookId", book}, {"chapterIndex", 1},
                                                  {"progress", 0.5}, {"scrollOffset", 9},
                                                  {"fontSize", 22}, {"theme", "dark"}}}});
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& c : t.invoke("library_list_chapters", {{"bookId", book}}).value)
      out.push_back(c["id"].get<std::string>());
    return out;
  }
  void expect_kept() {
    EXPECT_EQ(listed_ids(), ids);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM reading_annotations"), 1);
    EXPECT_EQ(t.invoke("library_get_progress", {{"bookId", book}}).value["chapterIndex"], 1);
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM books WHERE id=?1", book),
              "2020-01-01 00:00:00");
  }
};

// Chapters of tens of kilobytes with text that needs escapes: the listing is written straight
// into one growing text, so long cells and the growth between them must come out whole.
TEST(LibraryChapters, LongChaptersAreListedWhole) {
  ::halcyra::testing::TestApp t;
  ::halcyra::testing::TempDir src;
  EpubFixture f;
  std::string paragraph;
  for (int i = 0; i < 1500; ++i) paragraph += "Say \"hi\" \\ 中文 back\\slash &amp; more " + std::to_string(i) + " ";
  for (int c = 0; c < 12; ++c)
    f.chapter("c" + std::to_string(c), "Text/c" + std::to_string(c) + ".xhtml",
              "<h1>Part " + std::to_string(c) + "</h1><p>" + paragraph.substr(0, 5000 * static_cast<std::size_t>(c + 1)) + "</p>");
  fs::path file = f.write(src.path() / "Long.epub");
  auto imported = t.invoke("library_import_archive", {{"sourcePath", file.string()}});
  ASSERT_TRUE(imported.ok) << imported.error;
  std::string book = value<std::string>("SELECT id FROM books WHERE archive_id=?1",
                                        imported.value["id"].get<std::string>());
  auto chapters = t.invoke("library_list_chapters", {{"bookId", book}});
  ASSERT_TRUE(chapters.ok) << chapters.error;
  ASSERT_EQ(chapters.value.size(), 12u);
  for (std::int64_t i = 0; i < 12; ++i) {
    std::string stored = value<std::string>(
        "SELECT content FROM local_chapters WHERE book_id=?1 AND chapter_index=?2", book, i);
    EXPECT_GT(stored.size(), 3000u * static_cast<std::size_t>(i + 1));
    EXPECT_EQ(chapters.value[static_cast<std::size_t>(i)]["content"], stored) << i;
    EXPECT_EQ(chapters.value[static_cast<std::size_t>(i)]["chapterIndex"], i);
  }
}

TEST(LibraryChapters, FallbackTitlesAndNoCoverAreNotReadAgain) {
  FallbackBook f;
  ASSERT_EQ(f.ids.size(), 3u);
  EXPECT_EQ(f.t.invoke("library_list_chapters", {{"bookId", f.book}}).value[0]["title"], "第 1 章");
  for (int round = 0; round < 2; ++round) f.expect_kept();
  // The file now has a cover: it is not read, so the book keeps none.
  EpubFixture covered;
  covered.item("img", "c.png", "image/png", "properties=\"cover-image\"");
  covered.files.emplace_back("OEBPS/c.png", "P");
  for (const char* c : {"a", "b", "c"}) covered.chapter(c, std::string(c) + ".xhtml", "<p>x</p>");
  covered.write(f.stored);
  f.expect_kept();
  EXPECT_EQ(value<std::int64_t>("SELECT cover_path IS NULL FROM books WHERE id=?1", f.book), 1);
}

TEST(LibraryChapters, OlderImportsAreRefreshedAndRebuiltOnlyWhenTheirContentChanged) {
  FallbackBook f;
  // As an older importer left it: no record of a reading, placeholder titles.
  sql("DELETE FROM library_epub_checks");
  f.expect_kept();  // same content: titles stay, nothing rebuilt or reset

  sql("DELETE FROM library_epub_checks");
  sql("UPDATE books SET metadata_version=1 WHERE id=?1", f.book);
  sql("UPDATE local_chapters SET title='x', toc_level=3 WHERE chapter_index=0");
  auto listed = f.t.invoke("library_list_chapters", {{"bookId", f.book}}).value;
  EXPECT_EQ(listed[0]["title"], "第 1 章");
  EXPECT_EQ(listed[0]["tocLevel"], 0);
  EXPECT_EQ(f.listed_ids(), f.ids);
  EXPECT_EQ(value<std::int64_t>("SELECT metadata_version FROM books WHERE id=?1", f.book), 2);

  // Changed content with placeholder titles: rebuilt, underlines gone, position reset.
  sql("DELETE FROM library_epub_checks");
  sql("UPDATE local_chapters SET content='old' WHERE chapter_index=2");
  auto rebuilt = f.listed_ids();
  ASSERT_EQ(rebuilt.size(), 3u);
  EXPECT_NE(rebuilt, f.ids);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM reading_annotations"), 0);
  auto progress = f.t.invoke("library_get_progress", {{"bookId", f.book}}).value;
  EXPECT_EQ(progress["chapterIndex"], 0);
  EXPECT_TRUE(progress["chapterId"].is_null());
  EXPECT_EQ(progress["fontSize"], 22);
  EXPECT_EQ(progress["theme"], "dark");
  EXPECT_EQ(f.listed_ids(), rebuilt);

  // An unreadable file leaves the stored chapters and tries again next time.
  sql("DELETE FROM library_epub_checks");
  sql("UPDATE books SET metadata_version=0 WHERE id=?1", f.book);
  fs::remove(f.stored);
  EXPECT_EQ(f.listed_ids(), rebuilt);
  EXPECT_EQ(value<std::int64_t>("SELECT metadata_version FROM books WHERE id=?1", f.book), 0);
  EXPECT_EQ(f.t.invoke("library_list_chapters", {{"bookId", "nobody"}}).dump(), "[]");
}

}  // namespace
}  // namespace halcyra::library
