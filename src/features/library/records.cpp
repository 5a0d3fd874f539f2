#include "features/library/records.hpp"

namespace halcyra::library {

Book book_from_row(const db::Row& row) {
  Book b;
  b.id = row.get<std::string>(0);
  b.remote_id = row.get<std::optional<std::string>>(1);
  b.archive_id = row.get<std::optional<std::string>>(2);
  b.title = row.get<std::string>(3);
  b.author = row.get<std::optional<std::string>>(4);
  b.description = row.get<std::optional<std::string>>(5);
  b.cover_path = row.get<std::optional<std::string>>(6);
  b.source_type = row.get<std::string>(7);
  b.source_path = row.get<std::optional<std::string>>(8);
  b.group_id = row.get<std::optional<std::string>>(9);
  b.is_pinned = row.get<std::int64_t>(10) != 0;
  b.is_on_bookshelf = row.get<std::int64_t>(11) != 0;
  b.chapter_count = row.get<std::int64_t>(12);
  return b;
}

BookshelfGroup group_from_row(const db::Row& row) {
  return {row.get<std::string>(0), row.get<std::string>(1), row.get<std::int64_t>(2)};
}

ArchiveItem archive_from_row(const db::Row& row) {
  ArchiveItem a;
  a.id = row.get<std::string>(0);
  a.title = row.get<std::string>(1);
  a.author = row.get<std::optional<std::string>>(2);
  a.file_type = row.get<std::string>(3);
  a.original_path = row.get<std::string>(4);
  a.stored_path = row.get<std::string>(5);
  a.file_size = row.get<std::int64_t>(6);
  a.is_on_bookshelf = row.get<std::int64_t>(7) != 0;
  return a;
}

LocalChapter chapter_from_row(const db::Row& row) {
  LocalChapter c;
  c.id = row.get<std::string>(0);
  c.book_id = row.get<std::string>(1);
  c.remote_chapter_id = row.get<std::optional<std::string>>(2);
  c.title = row.get<std::string>(3);
  c.content = row.get<std::string>(4);
  c.chapter_index = row.get<std::int64_t>(5);
  c.toc_level = row.get<std::int64_t>(6);
  return c;
}

ReadingProgress progress_from_row(const db::Row& row) {
  ReadingProgress p;
  p.book_id = row.get<std::string>(0);
  p.chapter_id = row.get<std::optional<std::string>>(1);
  p.chapter_index = row.get<std::int64_t>(2);
  p.progress = row.get<double>(3);
  p.scroll_offset = row.get<double>(4);
  p.font_size = row.get<std::int64_t>(5);
  p.theme = row.get<std::string>(6);
  return p;
}

ReadingAnnotation annotation_from_row(const db::Row& row) {
  ReadingAnnotation a;
  a.id = row.get<std::string>(0);
  a.book_id = row.get<std::string>(1);
  a.chapter_id = row.get<std::string>(2);
  a.start_offset = row.get<std::int64_t>(3);
  a.end_offset = row.get<std::int64_t>(4);
  a.selected_text = row.get<std::string>(5);
  return a;
}

}  // namespace halcyra::library
