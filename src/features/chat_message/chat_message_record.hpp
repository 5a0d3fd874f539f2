// The chat items of conversation messages (text parts and tool calls): the payload the front
// end stores, the record it reads back, and the small readers of a Write or Edit call's
// arguments and result data that undo and redo use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::chat_message {

// Status codes of Write and Edit items.
inline constexpr std::int64_t kStatusPending = 2;
inline constexpr std::int64_t kStatusAccepted = 3;
inline constexpr std::int64_t kStatusRejected = 4;
inline constexpr std::int64_t kStatusUndone = 66;

// The argument "messageData" of create_chat_message; one member per column.
struct ChatMessagePayload {
  std::string id;
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  std::string message_id;
  std::optional<std::string> content;
  std::optional<std::int64_t> status;
  std::optional<std::string> result_data;
};

// The select list every statement feeding chat_message_record_from_row uses, in order.
inline constexpr const char* kRecordColumns =
    "rowid, id, type, name, arguments, message_id, content, timestamp, status, result_data";
inline constexpr const char* kRecordColumnsPrefixed =
    "cm.rowid, cm.id, cm.type, cm.name, cm.arguments, cm.message_id, cm.content, cm.timestamp, "
    "cm.status, cm.result_data";

// One stored chat item as the commands answer it.
struct ChatMessageRecord {
  std::int64_t rowid = 0;
  std::string id;
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  std::string message_id;
  std::optional<std::string> content;
  std::optional<std::string> timestamp;
  std::optional<std::int64_t> status;
  std::optional<std::string> result_data;
};

// The record of a row selected with kRecordColumns. A column holding another kind of value
// throws the database layer's column type error.
ChatMessageRecord chat_message_record_from_row(const db::Row& row);

// The member's text when value is an object holding a string under key; none otherwise.
std::optional<std::string> string_member(const json::Json& value, std::string_view key);

// An Edit item's result data stored compactly when it parses as JSON; anything else unchanged.
std::optional<std::string> normalize_edit_result_data(
    const std::optional<std::string>& name, const std::optional<std::string>& result_data);

// True when the result data parses as JSON whose top-level "success" is the boolean false.
bool result_data_failed(const std::optional<std::string>& result_data);
// The same test on a record's result data.
bool record_failed(const ChatMessageRecord& record);

// "file_path", else "filePath", from the call's arguments.
std::optional<std::string> extract_file_path(const std::optional<std::string>& arguments);
// diffData.originalContent, data.originalContent, old_content.
std::optional<std::string> extract_original_content(const std::optional<std::string>& result_data);
// diffData.modifiedContent, data.modifiedContent, new_content.
std::optional<std::string> extract_modified_content(const std::optional<std::string>& result_data);
// "data" (a string), else "content", from a Write call's result.
std::optional<std::string> extract_written_content(const std::optional<std::string>& result_data);

// Creates the missing folders above path; failures are left for the write to report.
void create_parent_dirs(const std::string& path);

// The message and every message of its project and conversation created at the same time or
// later, newest first; empty when no message has that id.
std::vector<std::string> list_message_ids_from(db::Connection& connection,
                                               const std::string& message_id);

}  // namespace halcyra::chat_message

HALCYRA_RECORD(halcyra::chat_message::ChatMessagePayload, "ChatMessagePayload",
               field("id", &T::id), field("type", &T::type), field("name", &T::name),
               field("arguments", &T::arguments), field("message_id", &T::message_id),
               field("content", &T::content), field("status", &T::status),
               field("result_data", &T::result_data));
HALCYRA_RECORD(halcyra::chat_message::ChatMessageRecord, "ChatMessageRecord",
               field("_rowid", &T::rowid), field("id", &T::id), field("type", &T::type),
               field("name", &T::name), field("arguments", &T::arguments),
               field("message_id", &T::message_id), field("content", &T::content),
               field("timestamp", &T::timestamp), field("status", &T::status),
               field("result_data", &T::result_data));
