// The library's records as the front end receives them, and the row readers that build them.
// Each row reader expects the columns of its select list in the record's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/statement.hpp"
#include "json/record.hpp"

namespace halcyra::library {

struct Book {
  std::string id;
  std::optional<std::string> remote_id;
  std::optional<std::string> archive_id;
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> cover_path;
  std::string source_type;
  std::optional<std::string> source_path;
  std::optional<std::string> group_id;
  bool is_pinned = false;
  bool is_on_bookshelf = false;
  std::int64_t chapter_count = 0;
};

struct BookshelfGroup {
  std::string id;
  std::string name;
  std::int64_t sort_order = 0;
};

struct ArchiveItem {
  std::string id;
  std::string title;
  std::optional<std::string> author;
  std::string file_type;
  std::string original_path;
  std::string stored_path;
  std::int64_t file_size = 0;
  bool is_on_bookshelf = false;
};

struct LocalChapter {
  std::string id;
  std::string book_id;
  std::optional<std::string> remote_chapter_id;
  std::string title;
  std::string content;
  std::int64_t chapter_index = 0;
  std::int64_t toc_level = 0;
};

struct ReadingProgress {
  std::string book_id;
  std::optional<std::string> chapter_id;
  std::int64_t chapter_index = 0;
  double progress = 0;
  double scroll_offset = 0;
  std::int64_t font_size = 0;
  std::string theme;
};

// What the reader saves; the same fields as ReadingProgress.
using SaveProgressInput = ReadingProgress;

struct ReadingAnnotation {
  std::string id;
  std::string book_id;
  std::string chapter_id;
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;
  std::string selected_text;
};

struct AddReadingAnnotationInput {
  std::string book_id;
  std::string chapter_id;
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;
  std::string selected_text;
};

struct TtsModelStatus {
  bool installed = false;
  std::string status;
  std::string model_dir;
  std::vector<std::string> missing_files;
  std::optional<std::string> error;
};

// The select lists the row readers expect.
inline constexpr const char* kBookColumns =
    "id,remote_id,archive_id,title,author,description,cover_path,source_type,source_path,"
    "group_id,is_pinned,is_on_bookshelf,chapter_count";
inline constexpr const char* kArchiveColumns =
    "id,title,author,file_type,original_path,stored_path,file_size,is_on_bookshelf";
inline constexpr const char* kChapterColumns =
    "id,book_id,remote_chapter_id,title,content,chapter_index,toc_level";

Book book_from_row(const db::Row& row);
BookshelfGroup group_from_row(const db::Row& row);
ArchiveItem archive_from_row(const db::Row& row);
LocalChapter chapter_from_row(const db::Row& row);
ReadingProgress progress_from_row(const db::Row& row);
ReadingAnnotation annotation_from_row(const db::Row& row);

}  // namespace halcyra::library

HALCYRA_RECORD(halcyra::library::Book, "LibraryBook", field("id", &T::id),
               field("remoteId", &T::remote_id), field("archiveId", &T::archive_id),
               field("title", &T::title), field("author", &T::author),
               field("description", &T::description), field("coverPath", &T::cover_path),
               field("sourceType", &T::source_type), field("sourcePath", &T::source_path),
               field("groupId", &T::group_id), field("isPinned", &T::is_pinned),
               field("isOnBookshelf", &T::is_on_bookshelf),
               field("chapterCount", &T::chapter_count));

HALCYRA_RECORD(halcyra::library::BookshelfGroup, "BookshelfGroup", field("id", &T::id),
               field("name", &T::name), field("sortOrder", &T::sort_order));

HALCYRA_RECORD(halcyra::library::ArchiveItem, "ArchiveItem", field("id", &T::id),
               field("title", &T::title), field("author", &T::author),
               field("fileType", &T::file_type), field("originalPath", &T::original_path),
               field("storedPath", &T::stored_path), field("fileSize", &T::file_size),
               field("isOnBookshelf", &T::is_on_bookshelf));

HALCYRA_RECORD(halcyra::library::LocalChapter, "LocalChapter", field("id", &T::id),
               field("bookId", &T::book_id), field("remoteChapterId", &T::remote_chapter_id),
               field("title", &T::title), field("content", &T::content),
               field("chapterIndex", &T::chapter_index), field("tocLevel", &T::toc_level));

HALCYRA_RECORD(halcyra::library::ReadingProgress, "SaveProgressInput", field("bookId", &T::book_id),
               field("chapterId", &T::chapter_id), field("chapterIndex", &T::chapter_index),
               field("progress", &T::progress), field("scrollOffset", &T::scroll_offset),
               field("fontSize", &T::font_size), field("theme", &T::theme));

HALCYRA_RECORD(halcyra::library::ReadingAnnotation, "ReadingAnnotation", field("id", &T::id),
               field("bookId", &T::book_id), field("chapterId", &T::chapter_id),
               field("startOffset", &T::start_offset), field("endOffset", &T::end_offset),
               field("selectedText", &T::selected_text));

HALCYRA_RECORD(halcyra::library::AddReadingAnnotationInput, "AddReadingAnnotationInput",
               field("bookId", &T::book_id), field("chapterId", &T::chapter_id),
               field("startOffset", &T::start_offset), field("endOffset", &T::end_offset),
               field("selectedText", &T::selected_text));

HALCYRA_RECORD(halcyra::library::TtsModelStatus, "LibraryTtsStatus",
               field("installed", &T::installed), field("status", &T::status),
               field("modelDir", &T::model_dir), field("missingFiles", &T::missing_files),
               field("error", &T::error));
