// The database work of the chat-item commands; each function runs on the connection its
// caller holds under the database lock and answers the command's JSON value.
#pragma once

#include <optional>
#include <string>

#include "commands/chat_message/chat_message_record.hpp"
#include "db/connection.hpp"
#include "json/json.hpp"

namespace halcyra::commands::chat_message {

inline constexpr const char* kChatMessageMissing = "聊天消息不存在";

// Inserts the item, or replaces the six value columns of the item with the same id and
// message id (keeping its rowid and timestamp). {"success": true}.
json::Json upsert_chat_message(db::Connection& connection, const ChatMessagePayload& payload);

// Writes the members of update that have the expected JSON type, mirrors a known status to
// operation_files, then reads the item back.
json::Json apply_chat_message_update(db::Connection& connection, const std::string& id,
                                     const std::string& message_id, const json::Json& update);

// {"success": true, "message": record} or {"success": false, "error": "聊天消息不存在"}.
json::Json select_chat_message(db::Connection& connection, const std::string& id,
                               const std::optional<std::string>& message_id);

// Every item of the conversation's messages, oldest first (a bare array).
json::Json select_chat_messages_by_conversation(db::Connection& connection,
                                                const std::string& conversation_id);

// The pending Write and Edit items, failed calls left out: {"success": true, "messages": [...]}.
json::Json select_file_operations_by_message(db::Connection& connection,
                                             const std::string& message_id);
json::Json select_file_operations_by_conversation(db::Connection& connection,
                                                  const std::string& conversation_id);

// The items of one conversation message, oldest first, as records.
json::Json select_chat_messages_of_message(db::Connection& connection,
                                           const std::string& message_id);

}  // namespace halcyra::commands::chat_message
