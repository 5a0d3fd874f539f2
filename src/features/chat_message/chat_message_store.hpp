// The database work of the chat-item commands; each function runs on the connection its
// caller holds under the database lock and answers the command's JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/chat_message/chat_message_record.hpp"
#include "db/connection.hpp"
#include "json/json.hpp"

namespace halcyra::chat_message {

inline constexpr const char* kChatMessageMissing = "聊天消息不存在";

// The answer of get_chat_message and update_chat_message for an item that exists.
struct ChatMessageReply {
  bool success = true;
  ChatMessageRecord message;
};

// The pending Write and Edit items of a message or conversation, failed calls left out.
struct FileOperationsReply {
  bool success = true;
  std::vector<ChatMessageRecord> messages;
};

// Inserts the item, or replaces the six value columns of the item with the same id and
// message id (keeping its rowid and timestamp).
void upsert_chat_message(db::Connection& connection, const ChatMessagePayload& payload);

// The members update_chat_message reads (json::Form: texts count only as strings, `status`
// only as an integer in signed 64-bit range; other keys are ignored).
struct ChatMessageUpdate {
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  std::optional<std::string> content;
  std::optional<std::int64_t> status;
  std::optional<std::string> result_data;
};

// Writes the members update holds, mirrors a known status to operation_files, then reads the
// item back.
json::Json apply_chat_message_update(db::Connection& connection, const std::string& id,
                                     const std::string& message_id,
                                     const ChatMessageUpdate& update);

// A ChatMessageReply or the refusal envelope {"success": false, "error": "聊天消息不存在"}.
json::Json select_chat_message(db::Connection& connection, const std::string& id,
                               const std::optional<std::string>& message_id);

// Every item of the conversation's messages, oldest first (a bare array).
std::vector<ChatMessageRecord> select_chat_messages_by_conversation(
    db::Connection& connection, const std::string& conversation_id);

FileOperationsReply select_file_operations_by_message(db::Connection& connection,
                                                      const std::string& message_id);
FileOperationsReply select_file_operations_by_conversation(db::Connection& connection,
                                                           const std::string& conversation_id);

// The items of one conversation message, oldest first.
std::vector<ChatMessageRecord> select_chat_messages_of_message(db::Connection& connection,
                                                               const std::string& message_id);

}  // namespace halcyra::chat_message

HALCYRA_RECORD(halcyra::chat_message::ChatMessageUpdate, "ChatMessageUpdate",
               field("type", &T::type, kSkipNone), field("name", &T::name, kSkipNone),
               field("arguments", &T::arguments, kSkipNone),
               field("content", &T::content, kSkipNone), field("status", &T::status, kSkipNone),
               field("result_data", &T::result_data, kSkipNone));
HALCYRA_RECORD(halcyra::chat_message::ChatMessageReply, "ChatMessageReply",
               field("success", &T::success), field("message", &T::message));
HALCYRA_RECORD(halcyra::chat_message::FileOperationsReply, "FileOperationsReply",
               field("success", &T::success), field("messages", &T::messages));
