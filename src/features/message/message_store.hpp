// The messages of a conversation: one row per assistant turn with the canonical turn text and
// hash the front end computed, its listing with the chat items of each message, and removal.
// Clearing a conversation's messages is conversation::delete_conversation_messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/chat_message/chat_message_record.hpp"
#include "features/conversation/conversation_store.hpp"
#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::message {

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

// One stored message; NULL columns are written as null.
struct ConversationMessageRecord {
  std::string message_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> project_id;  // always read; left out of add_message's answer
  std::optional<std::string> user_message;
  std::optional<std::string> canonical_turn_json;
  std::optional<std::string> canonical_turn_hash;
  std::optional<std::string> operation_id;
  std::string created_at;
  std::string updated_at;
  // "chatMessages", the message's chat items: only in listings.
  std::optional<std::vector<chat_message::ChatMessageRecord>> chat_messages;
};

struct AddedMessageReply {
  bool success = true;
  ConversationMessageRecord message;
};

// Stores the message, marks its conversation active and answers the stored row without
// "project_id".
AddedMessageReply add_message(db::Connection& connection, const CreateMessageParams& params);
// None when no row matches or it cannot be read.
std::optional<ConversationMessageRecord> get_message(db::Connection& connection,
                                                     const std::string& message_id);
// The members update_message reads (json::TypedForm: each a string, null or absent leaving
// its column as it is; another type refuses the call; other keys are ignored).
struct MessageUpdate {
  std::optional<std::string> user_message;
  std::optional<std::string> canonical_turn_json;
};

// Replaces user_message and canonical_turn_json when update holds them. A message_id that
// names no message fails with AppError::not_found ("Not found: message ID"), nothing changed.
void update_message(db::Connection& connection, const std::string& message_id,
                    const MessageUpdate& update);

// One page of the conversation's messages, newest first, each with "chatMessages".
std::vector<ConversationMessageRecord> list_conversation_messages(
    db::Connection& connection, const std::string& conversation_id, std::int32_t limit,
    std::int32_t offset);
std::int64_t count_conversation_messages(db::Connection& connection,
                                         const std::string& conversation_id);

void delete_message(db::Connection& connection, const std::string& message_id);
// The messages whose operation id, read as a number, is at least operation_id.
conversation::DeletedCountReply delete_messages_by_operation_id(
    db::Connection& connection, std::int64_t operation_id,
    const std::optional<std::string>& project_id);

}  // namespace halcyra::message

HALCYRA_RECORD(halcyra::message::MessageUpdate, "MessageUpdate",
               field("user_message", &T::user_message, kSkipNone),
               field("canonical_turn_json", &T::canonical_turn_json, kSkipNone));
HALCYRA_RECORD(halcyra::message::CreateMessageParams, "CreateMessageParams",
               field("message_id", &T::message_id), field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id), field("user_message", &T::user_message),
               field("canonical_turn_json", &T::canonical_turn_json),
               field("canonical_turn_hash", &T::canonical_turn_hash),
               field("operation_id", &T::operation_id));
HALCYRA_RECORD(halcyra::message::ConversationMessageRecord, "ConversationMessageRecord",
               field("message_id", &T::message_id), field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id, kSkipNone),
               field("user_message", &T::user_message),
               field("canonical_turn_json", &T::canonical_turn_json),
               field("canonical_turn_hash", &T::canonical_turn_hash),
               field("operation_id", &T::operation_id), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at),
               field("chatMessages", &T::chat_messages, kSkipNone));
HALCYRA_RECORD(halcyra::message::AddedMessageReply, "AddedMessageReply",
               field("success", &T::success), field("message", &T::message));
