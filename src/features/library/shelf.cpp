#include "features/library/shelf.hpp"

#include "app/errors.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::library {

namespace {

std::string select_books(const char* tail) {
  return std::string("SELECT ") + kBookColumns + " FROM books " + tail;
}

}  // namespace

std::vector<Book> list_books(db::Connection& db) {
  auto statement = db.prepare_cached(
      select_books("WHERE is_on_bookshelf=1 ORDER BY is_pinned DESC, updated_at DESC"));
  return statement->query_map(book_from_row);
}

std::optional<Book> get_book(db::Connection& db, const std::string& id) {
  auto statement = db.prepare_cached(select_books("WHERE id=?1"));
  statement->bind_all(id);
  return statement->query_optional(book_from_row);
}

std::vector<BookshelfGroup> list_groups(db::Connection& db) {
  auto statement = db.prepare_cached(
      "SELECT id,name,sort_order FROM bookshelf_groups ORDER BY sort_order,created_at");
  return statement->query_map(group_from_row);
}

std::string checked_group_name(const std::string& name) {
  std::string_view trimmed = util::trim_unicode(name);
  if (trimmed.empty()) throw app::CommandError(kEmptyGroupNameText);
  return std::string(trimmed);
}

std::string create_group(db::Connection& db, const std::string& trimmed_name) {
  std::string id = util::new_uuid_v4();
  db.execute(
      "INSERT INTO bookshelf_groups(id,name,sort_order) VALUES(?1,?2,"
      "(SELECT COALESCE(MAX(sort_order),-1)+1 FROM bookshelf_groups))",
      id, trimmed_name);
  return id;
}

void rename_group(db::Connection& db, const std::string& id, const std::string& trimmed_name) {
  db.execute("UPDATE bookshelf_groups SET name=?2,updated_at=datetime('now') WHERE id=?1", id,
             trimmed_name);
}

void delete_group(db::Connection& db, const std::string& id) {
  db.transaction([&] {
    db.execute("UPDATE books SET group_id=NULL WHERE group_id=?1", id);
    db.execute("DELETE FROM bookshelf_groups WHERE id=?1", id);
  });
}

void set_book_pinned(db::Connection& db, const std::string& id, bool pinned) {
  db.execute("UPDATE books SET is_pinned=?2,updated_at=datetime('now') WHERE id=?1", id,
             std::int64_t{pinned ? 1 : 0});
}

void move_book_to_group(db::Connection& db, const std::string& id,
                        const std::optional<std::string>& group_id) {
  db.execute("UPDATE books SET group_id=?2,updated_at=datetime('now') WHERE id=?1", id, group_id);
}

void remove_from_bookshelf(db::Connection& db, const std::string& id) {
  db.execute(
      "UPDATE books SET is_on_bookshelf=0,is_pinned=0,updated_at=datetime('now') WHERE id=?1", id);
  db.execute(
      "UPDATE archive_items SET is_on_bookshelf=0,updated_at=datetime('now') "
      "WHERE id=(SELECT archive_id FROM books WHERE id=?1)",
      id);
}

std::string add_archive_to_bookshelf(db::Connection& db, const std::string& archive_id) {
  return db.transaction([&] {
    auto statement =
        db.prepare("SELECT title,author,file_type,stored_path FROM archive_items WHERE id=?1");
    statement.bind_all(archive_id);
    struct Item {
      std::string title;
      std::optional<std::string> author;
      std::string file_type, stored_path;
    };
    Item item = statement.query_row([](const db::Row& row) {
      return Item{row.get<std::string>(0), row.get<std::optional<std::string>>(1),
                  row.get<std::string>(2), row.get<std::string>(3)};
    });
    std::string book_id =
        db.query_optional_value<std::string>("SELECT id FROM books WHERE archive_id=?1", archive_id)
            .value_or(util::new_uuid_v4());
    db.execute(
        "INSERT INTO books(id,archive_id,title,author,source_type,source_path,is_on_bookshelf) "
        "VALUES(?1,?2,?3,?4,?5,?6,1) "
        "ON CONFLICT(id) DO UPDATE SET is_on_bookshelf=1,updated_at=datetime('now')",
        book_id, archive_id, item.title, item.author, item.file_type, item.stored_path);
    db.execute("UPDATE archive_items SET is_on_bookshelf=1,updated_at=datetime('now') WHERE id=?1",
               archive_id);
    return book_id;
  });
}

void save_progress(db::Connection& db, const SaveProgressInput& input) {
  db.execute(
      "INSERT INTO reading_progress(id,book_id,chapter_id,chapter_index,progress,scroll_offset,"
      "font_size,theme) VALUES(?1,?2,?3,?4,?5,?6,?7,?8) "
      "ON CONFLICT(book_id) DO UPDATE SET chapter_id=excluded.chapter_id,"
      "chapter_index=excluded.chapter_index,progress=excluded.progress,"
      "scroll_offset=excluded.scroll_offset,font_size=excluded.font_size,theme=excluded.theme,"
      "updated_at=datetime('now')",
      util::new_uuid_v4(), input.book_id, input.chapter_id, input.chapter_index, input.progress,
      input.scroll_offset, input.font_size, input.theme);
}

std::optional<ReadingProgress> get_progress(db::Connection& db, const std::string& book_id) {
  auto statement = db.prepare_cached(
      "SELECT book_id,chapter_id,chapter_index,progress,scroll_offset,font_size,theme "
      "FROM reading_progress WHERE book_id=?1");
  statement->bind_all(book_id);
  return statement->query_optional(progress_from_row);
}

void check_annotation(const AddReadingAnnotationInput& input) {
  if (input.start_offset < 0 || input.end_offset <= input.start_offset ||
      util::trim_unicode(input.selected_text).empty())
    throw app::CommandError(kInvalidRangeText);
}

ReadingAnnotation add_annotation(db::Connection& db, const AddReadingAnnotationInput& input) {
  ReadingAnnotation a{util::new_uuid_v4(), input.book_id,     input.chapter_id,
                      input.start_offset,  input.end_offset, input.selected_text};
  db.execute(
      "INSERT INTO reading_annotations(id,book_id,chapter_id,start_offset,end_offset,"
      "selected_text,annotation_type) VALUES(?1,?2,?3,?4,?5,?6,'underline')",
      a.id, a.book_id, a.chapter_id, a.start_offset, a.end_offset, a.selected_text);
  return a;
}

std::vector<ReadingAnnotation> list_annotations(db::Connection& db, const std::string& book_id,
                                                const std::string& chapter_id) {
  auto statement = db.prepare_cached(
      "SELECT id,book_id,chapter_id,start_offset,end_offset,selected_text FROM reading_annotations "
      "WHERE book_id=?1 AND chapter_id=?2 AND annotation_type='underline' ORDER BY start_offset");
  statement->bind_all(book_id, chapter_id);
  return statement->query_map(annotation_from_row);
}

std::vector<ArchiveItem> list_archives(db::Connection& db) {
  auto statement = db.prepare_cached(std::string("SELECT ") + kArchiveColumns +
                                     " FROM archive_items ORDER BY created_at DESC");
  return statement->query_map(archive_from_row);
}

std::string delete_archive_rows(db::Connection& db, const std::string& id) {
  auto stored =
      db.query_value<std::string>("SELECT stored_path FROM archive_items WHERE id=?1", id);
  db.transaction([&] {
    db.execute("DELETE FROM books WHERE archive_id=?1", id);
    db.execute("DELETE FROM archive_items WHERE id=?1", id);
  });
  return stored;
}

}  // namespace halcyra::library
