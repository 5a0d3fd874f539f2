// The files the coding agent changed in an operation, waiting for the user's decision: one
// operation_files row per file. Every function runs on the connection its caller holds under
// the database lock; statement failures pass as db::SqliteError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::operation_file {

struct OperationFile {
  std::int64_t operation_file_id = 0;
  std::string operation_id;
  std::optional<std::string> project_id;
  std::optional<std::string> conversation_id;
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> history_id;
  std::string file_path;
  std::optional<std::string> file_content;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

struct OperationFileStats {
  std::int64_t total = 0;
  std::int64_t pending = 0;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
  std::int64_t undone = 0;
};

struct NewOperationFile {
  std::optional<std::string> operation_id;  // none: a new UUID
  std::optional<std::string> project_id;
  std::optional<std::string> conversation_id;
  std::string file_path;
  std::optional<std::string> file_content;
};

// Inserts the row (status "pending") and answers its operation id.
std::string create_operation_file(db::Connection& connection, const NewOperationFile& file);

// The rows whose columns equal the values, in the order given (an ORDER BY clause).
struct OperationFileQuery {
  std::vector<std::pair<const char*, std::string>> equal;  // column, value
  const char* order;
};
std::vector<OperationFile> list_operation_files(db::Connection& connection,
                                                const OperationFileQuery& query);
// None when no row has the id or the row cannot be read.
std::optional<OperationFile> operation_file_by_id(db::Connection& connection, std::int64_t id);
// Counts of the operation's rows; all 0 for an operation without rows.
OperationFileStats operation_file_stats(db::Connection& connection,
                                        const std::string& operation_id);

void update_operation_file_status(db::Connection& connection, std::int64_t id,
                                  const std::string& status);
// Sets the status of the operation's rows and mirrors one of the four known statuses onto the
// operation's Write and Edit tool calls; answers the number of operation rows changed.
int update_operation_files_status_by_operation_id(db::Connection& connection,
                                                  const std::string& operation_id,
                                                  const std::string& status);

void delete_operation_file(db::Connection& connection, std::int64_t id);
int delete_operation_files_by_operation_id(db::Connection& connection,
                                           const std::string& operation_id);
int delete_operation_files_by_project_and_conversation(db::Connection& connection,
                                                       const std::string& project_id,
                                                       const std::string& conversation_id);
// Deletes the pair's rows from the operation on; answers how many.
int delete_operation_files_from_operation(db::Connection& connection, const std::string& project_id,
                                          const std::string& conversation_id,
                                          const std::string& operation_id);

}  // namespace halcyra::operation_file

HALCYRA_RECORD(halcyra::operation_file::OperationFile, "OperationFile",
               field("operation_file_id", &T::operation_file_id),
               field("operation_id", &T::operation_id), field("project_id", &T::project_id),
               field("conversation_id", &T::conversation_id), field("file_id", &T::file_id),
               field("history_id", &T::history_id), field("file_path", &T::file_path),
               field("file_content", &T::file_content), field("status", &T::status),
               field("created_at", &T::created_at), field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::operation_file::OperationFileStats, "OperationFileStats",
               field("total", &T::total), field("pending", &T::pending),
               field("accepted", &T::accepted), field("rejected", &T::rejected),
               field("undone", &T::undone));
