// The library's two costs that matter:
// - importing a generated EPUB of 300 chapters (about 5 MB of text) with library_import_archive's
//   work (copy, EPUB reading, rows in one transaction). Goal: under 300 ms;
// - listing that book's chapters a second time (no re-read, no write). Goal: under 5 ms; beside
//   it SQLite's own JSON functions writing the same array, for scale.
// Repetitions run interleaved; compare the medians.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "bench/support/interleaved_main.hpp"
#include "db/database.hpp"
#include "features/library/books.hpp"
#include "platform/system/archive.hpp"
#include "util/files.hpp"

namespace {

using namespace halcyra;
namespace fs = std::filesystem;

std::string xhtml(const std::string& body) {
  return "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title>"
         "</head><body>" + body + "</body></html>";
}

// 300 chapters of about 17 KB of paragraphs each, with a navigation document.
std::string generated_epub() {
  platform::ZipWriter zip;
  zip.add_file("mimetype", "application/epub+zip");
  zip.add_file("META-INF/container.xml",
               "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>");
  std::string manifest = "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
  std::string spine, nav = "<nav><ol>";
  std::string paragraph;
  for (int i = 0; i < 6; ++i)
    paragraph += "The quick brown fox jumps over the lazy dog while the library reads along. ";
  for (int c = 0; c < 300; ++c) {
    std::string id = "c" + std::to_string(c);
    manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"" + id + "\"/>";
    nav += "<li><a href=\"" + id + ".xhtml\">Chapter " + std::to_string(c + 1) + "</a></li>";
    std::string body = "<h1>Chapter " + std::to_string(c + 1) + "</h1>";
    for (int p = 0; p < 38; ++p) body += "<p>" + paragraph + "<em>" + std::to_string(p) + "</em></p>";
    zip.add_file("OEBPS/" + id + ".xhtml", xhtml(body));
  }
  zip.add_file("OEBPS/nav.xhtml", xhtml(nav + "</ol></nav>"));
  zip.add_file("OEBPS/content.opf",
               "<package><metadata><dc:title>Bench</dc:title></metadata><manifest>" + manifest +
                   "</manifest><spine>" + spine + "</spine></package>");
  return zip.finish();
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / "halcyra-library-bench";
  fs::path source;
  std::unique_ptr<app::App> app;
  std::string book_id;

  Fixture() {
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    source = dir / "bench.epub";
    util::write_file(source, generated_epub());
    app = std::make_unique<app::App>(dir / "data");
    db::init_database((dir / "data").string());
    library::ArchiveItem item = library::import_archive(*app, source.string());
    book_id = db::with_database([&](db::Connection& db) {
      return db.query_value<std::string>("SELECT id FROM books WHERE archive_id=?1", item.id);
    });
    library::list_chapters_json(book_id);
  }
  ~Fixture() {
    app.reset();
    db::testing::reset_database();
    fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ImportEpub300Chapters(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(library::import_archive(*f.app, f.source.string()));
}
BENCHMARK(BM_ImportEpub300Chapters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListChaptersSecondCall(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(library::list_chapters_json(f.book_id));
}
BENCHMARK(BM_ListChaptersSecondCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer of the listing: SQLite's own JSON functions writing the same array of the same rows
// (same keys, same order) as one text, on the same connection.
void BM_ListChaptersSqliteJson(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(db::with_database([&](db::Connection& db) {
      return db.query_value<std::string>(
          "SELECT json_group_array(json_object('id',id,'bookId',book_id,'remoteChapterId',"
          "remote_chapter_id,'title',title,'content',content,'chapterIndex',chapter_index,"
          "'tocLevel',toc_level)) FROM (SELECT * FROM local_chapters WHERE book_id=?1 "
          "ORDER BY chapter_index)",
          f.book_id);
    }));
}
BENCHMARK(BM_ListChaptersSqliteJson)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(
      argc, argv, 10, {{"BM_ListChaptersSecondCall", "BM_ListChaptersSqliteJson"}});
}
