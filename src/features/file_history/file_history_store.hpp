// The versions of the files saved into projects: one file_history row per version, at most
// one of a file flagged latest (the file's current text). Every function runs on the
// connection its caller holds under the database lock; statement failures pass as
// db::SqliteError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::file_history {

// One version as the front end receives it.
struct FileHistoryEntry {
  std::int64_t history_id = 0;
  std::optional<std::int64_t> file_id;
  std::optional<std::string> project_id;
  std::string file_content;
  bool is_latest = false;
  std::string created_at;
};

inline constexpr const char* kFileMissing = "文件不存在";
inline constexpr const char* kHistoryMissing = "历史记录不存在";
inline constexpr const char* kNoSecondLast = "没有倒数第二条历史记录";

// Clears the latest flag of the file's versions and inserts content as its new latest version,
// both or neither; answers the new history id.
std::int64_t record_latest_version(db::Connection& connection, std::int64_t file_id,
                                   const std::optional<std::string>& project_id,
                                   const std::string& content);

// The file's current text: its version flagged latest, or none (also when the read fails).
std::optional<std::string> latest_content(db::Connection& connection, std::int64_t file_id);

// Every version of the file, newest created_at first.
std::vector<FileHistoryEntry> file_history(db::Connection& connection, std::int64_t file_id);
// At most limit versions, highest id first (a negative limit gives all).
std::vector<FileHistoryEntry> file_history_list(db::Connection& connection, std::int64_t file_id,
                                                std::int64_t limit);
// The version with that id; none throws db::QueryReturnedNoRows.
FileHistoryEntry history_by_id(db::Connection& connection, std::int64_t history_id);
// The version with the second-highest id, or none (also when the read fails).
std::optional<FileHistoryEntry> second_last_history(db::Connection& connection,
                                                    std::int64_t file_id);
std::int64_t history_count(db::Connection& connection, std::int64_t file_id);

// Records content as the latest version; without a project given, the file's own project.
std::int64_t create_file_history(db::Connection& connection, std::int64_t file_id,
                                 const std::string& content,
                                 const std::optional<std::string>& project_id);
// {"success": true, "historyId": id}, or {"success": false, "error": "文件不存在"} for a file
// without a files row; also refreshes the file's updated_at.
json::Json update_file_content(db::Connection& connection, std::int64_t file_id,
                               const std::string& new_content);

// Copies the current text (when it differs) and then the text of the version into the file's
// history, as versions without project or latest flag. A missing version throws
// AppError::not_found("历史记录不存在").
void restore_file_to_history(db::Connection& connection, std::int64_t file_id,
                             std::int64_t history_id);
// The same with the file's second-last version, which is then deleted. Throws
// AppError::not_found("没有倒数第二条历史记录") when there is none.
void restore_to_second_last_history(db::Connection& connection, std::int64_t file_id);

void delete_history(db::Connection& connection, std::int64_t history_id);
void delete_all_history_by_file_id(db::Connection& connection, std::int64_t file_id);
// Keeps the file's keep_count newest versions by id and deletes its others; a keep count of 0
// deletes nothing, a negative one keeps all.
void cleanup_file_history(db::Connection& connection, std::int64_t file_id,
                          std::int64_t keep_count);

}  // namespace halcyra::file_history

HALCYRA_RECORD(halcyra::file_history::FileHistoryEntry, "FileHistoryEntry",
               field("history_id", &T::history_id), field("file_id", &T::file_id),
               field("project_id", &T::project_id), field("file_content", &T::file_content),
               field("is_latest", &T::is_latest), field("created_at", &T::created_at));
