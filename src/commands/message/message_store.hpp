// The messages of a conversation: one row per assistant turn with the canonical turn text and
// hash the front end computed, its listing with the chat items of each message, and removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::commands::message {

// The argument "params" of add_message (snake_case keys).
struct CreateMessageParams {
  std::optional<std::string> message_id;
  std::string conversation_id;
  std::string project_id;
  std::optional<std::string> user_message;
  std::optional<std::string> canonical_turn_json;
  std::optional<std::string> canonical_turn_hash;
  std::optional<std::string> operation_id;
};

// Stores the message, marks its conversation active and answers {"success": true,
// "message": the stored row without "project_id"}.
json::Json add_message(db::Connection& connection, const CreateMessageParams& params);
// A ConversationMessageRecord, or null when no row matches or it cannot be read.
json::Json get_message(db::Connection& connection, const std::string& message_id);
// Replaces user_message and canonical_turn_json when update holds them as strings.
json::Json update_message(db::Connection& connection, const std::string& message_id,
                          const json::Json& update);

// One page of the conversation's messages, newest first, each with "chatMessages".
json::Json list_conversation_messages(db::Connection& connection,
                                      const std::string& conversation_id, std::int32_t limit,
                                      std::int32_t offset);
std::int64_t count_conversation_messages(db::Connection& connection,
                                         const std::string& conversation_id);

json::Json delete_message(db::Connection& connection, const std::string& message_id);
// The messages whose operation id, read as a number, is at least operation_id.
json::Json delete_messages_by_operation_id(db::Connection& connection, std::int64_t operation_id,
                                           const std::optional<std::string>& project_id);
json::Json clear_conversation_messages(db::Connection& connection,
                                       const std::string& conversation_id);

}  // namespace halcyra::commands::message

HALCYRA_RECORD(halcyra::commands::message::CreateMessageParams, "CreateMessageParams",
               field("message_id", &T::message_id), field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id), field("user_message", &T::user_message),
               field("canonical_turn_json", &T::canonical_turn_json),
               field("canonical_turn_hash", &T::canonical_turn_hash),
               field("operation_id", &T::operation_id));
