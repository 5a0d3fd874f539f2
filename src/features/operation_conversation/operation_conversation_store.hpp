// Operation conversation records: one row per agent operation, tying the operation id issued
// here to a project and a conversation, with a status text the front end sets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/conversation/conversation_store.hpp"
#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::operation_conversation {

struct OperationConversationFile {
  std::string operation_id;
  std::optional<std::string> project_id;
  std::optional<std::string> conversation_id;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

struct CreatedOperationReply {
  bool success = true;
  std::string operation_id;
};

// Throws the column type error of a row that does not fit.
OperationConversationFile operation_conversation_file_from_row(const db::Row& row);

// An absent project or conversation is stored as NULL; the record is then found by its id.
CreatedOperationReply insert_operation_conversation_file(
    db::Connection& connection, const std::optional<std::string>& project_id,
    const std::optional<std::string>& conversation_id);
void update_operation_conversation_file_status(db::Connection& connection,
                                               const std::string& status,
                                               const std::string& operation_id);
// None for no row and for a row that cannot be read.
std::optional<OperationConversationFile>
select_operation_conversation_file_by_project_and_conversation(db::Connection& connection,
                                                               const std::string& project_id,
                                                               const std::string& conversation_id);
std::optional<OperationConversationFile> select_operation_conversation_file_by_id(
    db::Connection& connection, const std::string& operation_id);
std::vector<OperationConversationFile> select_operation_conversation_files_by_conversation(
    db::Connection& connection, const std::string& conversation_id);
std::vector<OperationConversationFile> select_operation_conversation_files_by_project(
    db::Connection& connection, const std::string& project_id);
std::vector<OperationConversationFile> select_all_operation_conversation_files(
    db::Connection& connection);

void delete_operation_conversation_file_by_id(db::Connection& connection,
                                              const std::string& operation_id);
// Deletes the given operation of the project and conversation and every one recorded after
// it. See the definition for how "after" is decided.
conversation::DeletedCountReply delete_operation_conversation_files_from_operation(
    db::Connection& connection, const std::string& project_id, const std::string& conversation_id,
    const std::string& operation_id);

}  // namespace halcyra::operation_conversation

HALCYRA_RECORD(halcyra::operation_conversation::OperationConversationFile,
               "OperationConversationFile", field("operation_id", &T::operation_id),
               field("project_id", &T::project_id), field("conversation_id", &T::conversation_id),
               field("status", &T::status), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::operation_conversation::CreatedOperationReply,
               "CreatedOperationReply", field("success", &T::success),
               field("operation_id", &T::operation_id));
