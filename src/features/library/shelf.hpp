// The bookshelf, its groups, reading progress, underlines and the archive list: statements over
// the main database connection the caller holds (db::with_database), failures as SQLite's own
// texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "features/library/records.hpp"

namespace halcyra::library {

inline constexpr const char* kEmptyGroupNameText = "分组名称不能为空";
inline constexpr const char* kInvalidRangeText = "画线范围无效";

std::vector<Book> list_books(db::Connection& db);
std::optional<Book> get_book(db::Connection& db, const std::string& id);

std::vector<BookshelfGroup> list_groups(db::Connection& db);
// The trimmed name, or CommandError kEmptyGroupNameText when nothing is left.
std::string checked_group_name(const std::string& name);
std::string create_group(db::Connection& db, const std::string& trimmed_name);
void rename_group(db::Connection& db, const std::string& id, const std::string& trimmed_name);
void delete_group(db::Connection& db, const std::string& id);

void set_book_pinned(db::Connection& db, const std::string& id, bool pinned);
void move_book_to_group(db::Connection& db, const std::string& id,
                        const std::optional<std::string>& group_id);
void remove_from_bookshelf(db::Connection& db, const std::string& id);
// The book made from the archive item (reused when it exists), now on the bookshelf.
std::string add_archive_to_bookshelf(db::Connection& db, const std::string& archive_id);

void save_progress(db::Connection& db, const SaveProgressInput& input);
std::optional<ReadingProgress> get_progress(db::Connection& db, const std::string& book_id);

// Throws CommandError kInvalidRangeText before the database is touched.
void check_annotation(const AddReadingAnnotationInput& input);
ReadingAnnotation add_annotation(db::Connection& db, const AddReadingAnnotationInput& input);
std::vector<ReadingAnnotation> list_annotations(db::Connection& db, const std::string& book_id,
                                                const std::string& chapter_id);

std::vector<ArchiveItem> list_archives(db::Connection& db);
// Deletes the item and its books in one transaction and answers the stored path, whose folder
// the caller removes; "Query returned no rows" when there is no such item.
std::string delete_archive_rows(db::Connection& db, const std::string& id);

}  // namespace halcyra::library
