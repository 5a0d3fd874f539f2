#include "features/library/books.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "app/errors.hpp"
#include "app/setup.hpp"
#include "db/database.hpp"
#include "features/library/shelf.hpp"
#include "features/requirement/row_record.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::library {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.string()); }

// The lower-cased extension of the last path component, or none.
std::optional<std::string> extension_of(const fs::path& path) {
  std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  return util::to_ascii_lower(ext);
}

void record_epub_check(db::Connection& db, const std::string& book_id, bool has_cover) {
  db.execute("INSERT OR REPLACE INTO library_epub_checks(book_id,has_cover) VALUES(?1,?2)",
             book_id, std::int64_t{has_cover ? 1 : 0});
}

struct RefreshNeed {
  std::string source_path;
  bool rebuild = false;
};

// An EPUB book needs its file read again when an older importer made it, or (until this reader
// has read it once) when it has no cover or placeholder chapter titles.
std::optional<RefreshNeed> refresh_need(db::Connection& db, const std::string& book_id) {
  ensure_epub_checks_table(db);
  auto statement = db.prepare_cached(R"sql(
SELECT b.source_path,
       ((SELECT COUNT(*) FROM local_chapters WHERE book_id=b.id) > 2 AND
        ((SELECT COUNT(DISTINCT title) FROM local_chapters WHERE book_id=b.id) <= 2 OR
         (SELECT COUNT(*) FROM local_chapters WHERE book_id=b.id AND title GLOB '第 * 章') > 2))
FROM books b
WHERE b.id=?1 AND b.source_type='epub' AND
      (b.metadata_version < 2 OR
       (NOT EXISTS (SELECT 1 FROM library_epub_checks c WHERE c.book_id=b.id) AND
        (b.cover_path IS NULL OR b.cover_path='' OR
         ((SELECT COUNT(*) FROM local_chapters WHERE book_id=b.id) > 2 AND
          ((SELECT COUNT(DISTINCT title) FROM local_chapters WHERE book_id=b.id) <= 2 OR
           (SELECT COUNT(*) FROM local_chapters WHERE book_id=b.id AND title GLOB '第 * 章') > 2))))))sql");
  statement->bind_all(book_id);
  return statement->query_optional([](const db::Row& row) {
    return RefreshNeed{row.get<std::optional<std::string>>(0).value_or(""),
                       row.get<std::int64_t>(1) != 0};
  });
}

// Whether the stored chapters hold exactly the texts the file gives, in order: then the book's
// content has not changed, and its chapter ids, underlines and reading position stay.
bool same_content(db::Connection& db, const std::string& book_id, const ParsedEpub& parsed) {
  auto statement =
      db.prepare("SELECT content FROM local_chapters WHERE book_id=?1 ORDER BY chapter_index");
  statement.bind_all(book_id);
  std::size_t i = 0;
  bool same = true;
  statement.for_each([&](const db::Row& row) {
    if (!same) return;
    if (i >= parsed.chapters.size() || row.get<std::string>(0) != parsed.chapters[i].content)
      same = false;
    ++i;
  });
  return same && i == parsed.chapters.size();
}

void rebuild_chapters(db::Connection& db, const std::string& book_id, const ParsedEpub& parsed) {
  db.execute("DELETE FROM reading_annotations WHERE book_id=?1", book_id);
  db.execute("DELETE FROM local_chapters WHERE book_id=?1", book_id);
  auto insert = db.prepare(
      "INSERT INTO local_chapters(id,book_id,title,content,chapter_index,toc_level) "
      "VALUES(?1,?2,?3,?4,?5,?6)");
  for (std::size_t i = 0; i < parsed.chapters.size(); ++i) {
    const ParsedChapter& c = parsed.chapters[i];
    insert.bind_all(util::new_uuid_v4(), book_id, c.title, c.content, static_cast<std::int64_t>(i),
                    static_cast<std::int64_t>(c.toc_level));
    insert.execute();
  }
  db.execute(
      "UPDATE books SET chapter_count=?2,metadata_version=2,updated_at=datetime('now') WHERE id=?1",
      book_id, static_cast<std::int64_t>(parsed.chapters.size()));
  db.execute(
      "UPDATE reading_progress SET chapter_id=NULL,chapter_index=0,progress=0,scroll_offset=0,"
      "updated_at=datetime('now') WHERE book_id=?1",
      book_id);
}

// Titles and levels by index; only rows that differ are written. Answers whether any did.
bool refresh_titles(db::Connection& db, const std::string& book_id, const ParsedEpub& parsed) {
  auto update = db.prepare(
      "UPDATE local_chapters SET title=?3,toc_level=?4,updated_at=datetime('now') "
      "WHERE book_id=?1 AND chapter_index=?2 AND (title IS NOT ?3 OR toc_level IS NOT ?4)");
  bool changed = false;
  for (std::size_t i = 0; i < parsed.chapters.size(); ++i) {
    const ParsedChapter& c = parsed.chapters[i];
    update.bind_all(book_id, static_cast<std::int64_t>(i), c.title,
                    static_cast<std::int64_t>(c.toc_level));
    changed = update.execute() > 0 || changed;
  }
  return changed;
}

void write_refresh(db::Connection& db, const std::string& book_id, bool rebuild,
                   const ParsedEpub& parsed) {
  db.transaction([&] {
    bool changed = false;
    if (parsed.cover)
      changed = db.execute(
                    "UPDATE books SET cover_path=?2,updated_at=datetime('now') "
                    "WHERE id=?1 AND cover_path IS NOT ?2",
                    book_id, *parsed.cover) > 0;
    if (rebuild && !same_content(db, book_id, parsed)) {
      rebuild_chapters(db, book_id, parsed);
    } else {
      changed = refresh_titles(db, book_id, parsed) || changed;
      int old = db.execute("UPDATE books SET metadata_version=2 WHERE id=?1 AND metadata_version<2",
                           book_id);
      if (changed || old > 0)
        db.execute("UPDATE books SET updated_at=datetime('now') WHERE id=?1", book_id);
    }
    record_epub_check(db, book_id, parsed.cover.has_value());
  });
}

}  // namespace

void ensure_epub_checks_table(db::Connection& db) {
  auto statement = db.prepare_cached(
      "CREATE TABLE IF NOT EXISTS library_epub_checks ("
      "book_id TEXT PRIMARY KEY REFERENCES books(id) ON DELETE CASCADE,"
      "has_cover INTEGER NOT NULL DEFAULT 0,"
      "checked_at TEXT NOT NULL DEFAULT (datetime('now')))");
  statement->execute();
}

ArchiveItem import_archive(app::App& app, const std::string& source_path) {
  fs::path source(source_path);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw app::CommandError("选择的文件不存在");
  std::optional<std::string> ext = extension_of(source);
  if (!ext || (*ext != "pdf" && *ext != "epub")) throw app::CommandError("仅支持导入 PDF 或 EPUB");
  std::string archive_id = util::new_uuid_v4();
  fs::path folder = app.paths().data_dir() / "books" / archive_id;
  app::create_private_folder(folder);  // owner-only, as the rest of the data folder
  fs::create_directories(folder, ec);  // reports what the line above could not make
  if (ec) throw app::CommandError(util::os_error_text(ec));
  fs::path name = source.filename();
  if (name.empty()) throw app::CommandError("文件名无效");
  fs::path stored = folder / name;
  // The stored copy is whole or absent, and of one version of the source.
  try {
    util::copy_file_atomically(source, stored, util::ReplaceOptions{.owner_only = true});
  } catch (const util::Error& e) {
    throw app::CommandError(std::string("复制文件失败: ") + e.what());
  }
  auto size = fs::file_size(stored, ec);
  if (ec) throw app::CommandError(util::os_error_text(ec));

  ParsedEpub parsed;
  if (*ext == "epub") {
    parsed = parse_epub(stored);
  } else {
    parsed.title = util::to_valid_utf8(source.stem().string());
  }
  ArchiveItem item{archive_id,        parsed.title, parsed.author, *ext, source_path,
                   path_text(stored), static_cast<std::int64_t>(size), false};
  db::with_database([&](db::Connection& db) {
    if (*ext == "epub") ensure_epub_checks_table(db);
    db.transaction([&] {
      db.execute(
          "INSERT INTO archive_items(id,title,author,file_type,original_path,stored_path,"
          "file_size,cover_path) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
          item.id, item.title, item.author, item.file_type, item.original_path, item.stored_path,
          item.file_size, parsed.cover);
      if (*ext != "epub") return;
      std::string book_id = util::new_uuid_v4();
      db.execute(
          "INSERT INTO books(id,archive_id,title,author,cover_path,source_type,source_path,"
          "is_on_bookshelf,chapter_count,metadata_version) VALUES(?1,?2,?3,?4,?5,'epub',?6,0,?7,2)",
          book_id, item.id, item.title, item.author, parsed.cover, item.stored_path,
          static_cast<std::int64_t>(parsed.chapters.size()));
      auto insert = db.prepare(
          "INSERT INTO local_chapters(id,book_id,title,content,chapter_index,toc_level) "
          "VALUES(?1,?2,?3,?4,?5,?6)");
      for (std::size_t i = 0; i < parsed.chapters.size(); ++i) {
        const ParsedChapter& c = parsed.chapters[i];
        insert.bind_all(util::new_uuid_v4(), book_id, c.title, c.content,
                        static_cast<std::int64_t>(i), static_cast<std::int64_t>(c.toc_level));
        insert.execute();
      }
      record_epub_check(db, book_id, parsed.cover.has_value());
    });
  });
  return item;
}

std::string list_chapters_json(const std::string& book_id) {
  auto need = db::with_database([&](db::Connection& db) { return refresh_need(db, book_id); });
  if (need) {
    std::optional<ParsedEpub> parsed;
    try {
      parsed = parse_epub(need->source_path);
    } catch (const std::exception&) {
      // An unreadable file leaves the stored chapters as they are; the next listing tries again.
    }
    if (parsed)
      db::with_database(
          [&](db::Connection& db) { write_refresh(db, book_id, need->rebuild, *parsed); });
  }
  return db::with_database([&](db::Connection& db) {
    auto statement =
        db.prepare_cached(std::string("SELECT ") + kChapterColumns +
                          " FROM local_chapters WHERE book_id=?1 ORDER BY chapter_index");
    statement->bind_all(book_id);
    return requirement::rows_as_json<LocalChapter>(*statement);
  });
}

void delete_archive(const std::string& id) {
  db::with_database([&](db::Connection& db) {
    fs::path stored = delete_archive_rows(db, id);
    fs::path folder = stored.parent_path();
    if (folder.empty() || folder == stored.root_path()) return;
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      throw app::CommandError("删除藏书文件失败: " + util::os_error_text(ENOENT));
    }
    fs::remove_all(folder, ec);
    if (ec) throw app::CommandError("删除藏书文件失败: " + util::os_error_text(ec));
  });
}

}  // namespace halcyra::library
