// Undo and redo of the file changes of the agent's Write and Edit calls, from one
// conversation message onwards, and the query whether anything is undone there.
//
// All three hold the database lock (the caller's connection) for their whole run, file writes
// included, so they never overlap each other or any other database work.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::chat_message {

// What undo or redo did with one Write or Edit item; the members that do not apply to the
// action are left out.
struct EditOutcome {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> file_path;
  std::string action;
  std::optional<std::string> content;  // the text written
  std::optional<std::string> reason;   // why nothing was written
};

struct EditRunReply {
  bool success = true;
  std::vector<EditOutcome> results;
  std::vector<std::string> affected_message_ids;  // in order, each run of one id once
};

struct UndoStateReply {
  bool success = true;
  bool has_undone = false;
  bool is_undo_trigger = false;
  std::vector<std::string> affected_message_ids;  // empty when nothing is undone
};

// Each answers its reply record, or the refusal envelope {"success": false, "error": ...}
// when the message is unknown or there is nothing to undo or redo.

json::Json undo_message_operations(db::Connection& connection, const std::string& message_id);
json::Json redo_message_operations(db::Connection& connection, const std::string& message_id);
json::Json count_undone_operations(db::Connection& connection, const std::string& message_id);

}  // namespace halcyra::chat_message

HALCYRA_RECORD(halcyra::chat_message::EditOutcome, "EditOutcome", field("id", &T::id),
               field("name", &T::name, kSkipNone), field("filePath", &T::file_path, kSkipNone),
               field("action", &T::action), field("content", &T::content, kSkipNone),
               field("reason", &T::reason, kSkipNone));
HALCYRA_RECORD(halcyra::chat_message::EditRunReply, "EditRunReply",
               field("success", &T::success), field("results", &T::results),
               field("affectedMessageIds", &T::affected_message_ids));
HALCYRA_RECORD(halcyra::chat_message::UndoStateReply, "UndoStateReply",
               field("success", &T::success), field("hasUndone", &T::has_undone),
               field("isUndoTrigger", &T::is_undo_trigger),
               field("affectedMessageIds", &T::affected_message_ids));
