// Small shared functions with no feature of their own: a migration step of the requirements
// table and the extraction of prompt text from JSON values for the system prompt.
// (The hexadecimal form of digests is util::hex_encode_bytes.)
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "json/json.hpp"

namespace halcyra::app {

// An SQLite failure; what() is SQLite's own message, unchanged.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }  // extended result code

 private:
  int code_;
};

// Adds column to the table "requirements" unless a column of exactly that name (case
// included) is listed by PRAGMA table_info. The name and the definition come from our own
// code and are put into the statement unquoted. The caller holds the connection; no lock is
// taken here. Throws SqliteError with SQLite's message ("duplicate column name: x",
// "no such table: requirements", ...).
void add_requirements_column_if_missing(sqlite3* connection, std::string_view column,
                                        std::string_view definition);

// The prompt text a JSON value holds: a string trimmed of Unicode white space, or for an
// object the first present member of "prompt", "instructions", "content" read that way.
// Nothing for blank text, other types, or when the deciding member is not a string.
std::optional<std::string> json_prompt_text(const json::Json& value);

// "## NAME\nTEXT" for one member of the MCP-instructions object, nothing when the value holds
// no prompt text.
std::optional<std::string> mcp_instruction_section(std::string_view name, const json::Json& value);

}  // namespace halcyra::app
