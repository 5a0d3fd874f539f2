// Operation conversation records: one row per agent operation, tying the operation id issued
// here to a project and a conversation, with a status text the front end sets.
#pragma once

#include <string>

#include "db/connection.hpp"
#include "json/json.hpp"

namespace halcyra::commands::operation_conversation {

// OperationConversationFile: "operation_id", "project_id", "conversation_id", "status",
// "created_at", "updated_at", in that order; throws the column type error of a row that
// does not fit.
json::Json operation_conversation_file_from_row(const db::Row& row);

// {"success": true, "operation_id": new id}.
json::Json insert_operation_conversation_file(db::Connection& connection,
                                              const std::string& project_id,
                                              const std::string& conversation_id);
json::Json update_operation_conversation_file_status(db::Connection& connection,
                                                     const std::string& status,
                                                     const std::string& operation_id);
// One record or null (no row, or a row that cannot be read).
json::Json select_operation_conversation_file_by_project_and_conversation(
    db::Connection& connection, const std::string& project_id, const std::string& conversation_id);
json::Json select_operation_conversation_file_by_id(db::Connection& connection,
                                                    const std::string& operation_id);
// Arrays of records.
json::Json select_operation_conversation_files_by_conversation(db::Connection& connection,
                                                               const std::string& conversation_id);
json::Json select_operation_conversation_files_by_project(db::Connection& connection,
                                                          const std::string& project_id);
json::Json select_all_operation_conversation_files(db::Connection& connection);

json::Json delete_operation_conversation_file_by_id(db::Connection& connection,
                                                    const std::string& operation_id);
// Deletes the given operation of the project and conversation and every one recorded after
// it: {"success": true, "deletedCount": n}. See the definition for how "after" is decided.
json::Json delete_operation_conversation_files_from_operation(db::Connection& connection,
                                                              const std::string& project_id,
                                                              const std::string& conversation_id,
                                                              const std::string& operation_id);

}  // namespace halcyra::commands::operation_conversation
