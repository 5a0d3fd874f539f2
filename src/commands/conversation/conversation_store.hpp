// The conversations of the AI assistant: one row per conversation of a user in a project, and
// its deletion together with what is stored under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::commands::conversation {

// The argument "params" of create_conversation (snake_case keys).
struct CreateConversationParams {
  std::optional<std::string> conversation_id;
  std::string project_id;
  std::string user_id;
  std::optional<std::string> title;
  std::optional<std::int32_t> status;
};

inline constexpr const char* kDefaultTitle = "新对话";

// {"success": true, "conversation": {...the five inserted values}} or, for a project that does
// not exist, {"success": false, "error": "项目不存在，无法创建对话: " + project id}.
json::Json create_conversation(db::Connection& connection, const CreateConversationParams& params);

// ConversationRecord objects, most recently updated first.
json::Json list_user_conversations(db::Connection& connection, const std::string& user_id,
                                   const std::string& project_id, std::int32_t limit,
                                   std::int32_t offset);
// One ConversationRecord, or null when no row matches or the row cannot be read.
json::Json get_conversation(db::Connection& connection, const std::string& conversation_id,
                            const std::optional<std::string>& project_id);
std::int64_t count_user_conversations(db::Connection& connection, const std::string& user_id,
                                      const std::string& project_id);
json::Json update_conversation_title(db::Connection& connection, const std::string& conversation_id,
                                     const std::string& title,
                                     const std::optional<std::string>& project_id);

// Deletes the conversation with its chat items, messages, compaction records and the other
// rows that refer to it, as one transaction: all of it or nothing. {"success": true}.
json::Json delete_conversation(db::Connection& connection, const std::string& conversation_id,
                               const std::optional<std::string>& project_id);
// The same for every conversation of the user and project with the status, as one
// transaction. {"success": true, "deletedCount": n}.
json::Json delete_conversations_by_status(db::Connection& connection, const std::string& user_id,
                                          const std::string& project_id, std::int32_t status);

}  // namespace halcyra::commands::conversation

HALCYRA_RECORD(halcyra::commands::conversation::CreateConversationParams,
               "CreateConversationParams", field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id), field("user_id", &T::user_id),
               field("title", &T::title), field("status", &T::status));
