#include "app/shared_text.hpp"

#include <memory>
#include <vector>

#include "util/text.hpp"

namespace halcyra::app {

namespace {

constexpr std::string_view kRequirementsTable = "requirements";

[[noreturn]] void throw_sqlite_error(sqlite3* connection) {
  throw SqliteError(sqlite3_extended_errcode(connection), sqlite3_errmsg(connection));
}

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

std::vector<std::string> requirements_column_names(sqlite3* connection) {
  std::string sql = "PRAGMA table_info(" + std::string(kRequirementsTable) + ")";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw_sqlite_error(connection);
  Statement statement(raw);

  std::vector<std::string> names;
  for (;;) {
    int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw_sqlite_error(connection);
    const unsigned char* name = sqlite3_column_text(statement.get(), 1);
    int length = sqlite3_column_bytes(statement.get(), 1);
    if (name != nullptr) names.emplace_back(reinterpret_cast<const char*>(name), length);
  }
  return names;
}

}  // namespace

void add_requirements_column_if_missing(sqlite3* connection, std::string_view column,
                                        std::string_view definition) {
  for (const auto& name : requirements_column_names(connection))
    if (name == column) return;

  std::string sql = "ALTER TABLE " + std::string(kRequirementsTable) + " ADD COLUMN " +
                    std::string(column) + " " + std::string(definition);
  char* message = nullptr;
  if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(connection);
    sqlite3_free(message);
    throw SqliteError(sqlite3_extended_errcode(connection), text);
  }
}

std::optional<std::string> json_prompt_text(const json::Json& value) {
  if (value.is_string()) {
    std::string_view text = util::trim_unicode(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  if (value.is_object()) {
    // The first of these members that is present decides alone, usable or not.
    for (std::string_view key : {"prompt", "instructions", "content"}) {
      const json::Json* member = json::find_member(value, key);
      if (member == nullptr) continue;
      if (!member->is_string()) return std::nullopt;
      return json_prompt_text(*member);
    }
  }
  return std::nullopt;
}

std::optional<std::string> mcp_instruction_section(std::string_view name, const json::Json& value) {
  std::optional<std::string> text = json_prompt_text(value);
  if (!text) return std::nullopt;
  return "## " + std::string(name) + "\n" + *text;
}

}  // namespace halcyra::app
