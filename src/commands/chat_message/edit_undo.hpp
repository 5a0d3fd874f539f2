// Undo and redo of the file changes of the agent's Write and Edit calls, from one
// conversation message onwards, and the query whether anything is undone there.
//
// All three hold the database lock (the caller's connection) for their whole run, file writes
// included, so they never overlap each other or any other database work.
#pragma once

#include <string>

#include "db/connection.hpp"
#include "json/json.hpp"

namespace halcyra::commands::chat_message {

json::Json undo_message_operations(db::Connection& connection, const std::string& message_id);
json::Json redo_message_operations(db::Connection& connection, const std::string& message_id);
json::Json count_undone_operations(db::Connection& connection, const std::string& message_id);

}  // namespace halcyra::commands::chat_message
