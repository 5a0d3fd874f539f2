// The chat-message table, and the rebuild of its older layout (one row per message, keyed by
// conversation_id) into the current one (message parts and tool calls keyed by id and
// message_id, message_id referencing conversation_messages).
//
// The older rows name a conversation where the current layout needs a conversation message,
// so most of them cannot satisfy the foreign key; copying them blindly with foreign keys on
// fails and stops start-up. The rebuild therefore copies the rows that satisfy every
// constraint and keeps each other row unchanged, all its columns as they were, in the side
// table chat_messages_unmigrated, so nothing is lost and nothing dangles. The whole rebuild
// is one savepoint: it either happens completely or leaves the file as it was.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/log.hpp"
#include "db/schema.hpp"

namespace halcyra::db::schema {

namespace {

constexpr const char* kUnmigratedTable = "chat_messages_unmigrated";

void create_current_layout(Connection& db, std::string_view table) {
  db.execute_batch("CREATE TABLE IF NOT EXISTS " + std::string(table) + R"sql( (
    id TEXT NOT NULL,
    type TEXT NOT NULL,
    name TEXT,
    arguments TEXT,
    message_id TEXT NOT NULL,
    content TEXT,
    timestamp TEXT DEFAULT CURRENT_TIMESTAMP,
    status INTEGER,
    result_data TEXT,
    PRIMARY KEY (id, message_id),
    FOREIGN KEY (message_id) REFERENCES conversation_messages(message_id)
);)sql");
}

std::string quoted_name(std::string_view name) {
  std::string text = "\"";
  for (char c : name) {
    if (c == '"') text += '"';
    text += c;
  }
  return text + "\"";
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The older row `o` as the current layout stores it: the id and conversation_id as text.
// A column the older table lacks reads as NULL (the row then goes to the side table rather
// than failing the rebuild).
struct LegacyColumns {
  std::string id, role, conversation_id, content, created_at;
};

LegacyColumns legacy_columns(const std::vector<std::string>& columns) {
  auto column = [&](std::string_view name) {
    return contains(columns, name) ? "o." + quoted_name(name) : std::string("NULL");
  };
  return {column("id"), column("role"), column("conversation_id"), column("content"),
          column("created_at")};
}

// True for an older row that the current layout takes: an id, and a conversation_id that is
// the key of a conversation message (compared as the text the row will hold; a blob is never
// converted on insert, so it cannot match a text key).
std::string satisfies_constraints(const LegacyColumns& c) {
  return c.id + " IS NOT NULL AND typeof(" + c.conversation_id +
         ") IN ('integer', 'real', 'text') AND EXISTS (SELECT 1 FROM conversation_messages m "
         "WHERE m.message_id = CAST(" +
         c.conversation_id + " AS TEXT))";
}

// True for an older row whose data is in chat_messages_new: same key and same content.
std::string already_copied(const LegacyColumns& c) {
  return "EXISTS (SELECT 1 FROM chat_messages_new n WHERE n.id = CAST(" + c.id +
         " AS TEXT) AND n.message_id = CAST(" + c.conversation_id +
         " AS TEXT) AND n.content IS CAST(" + c.content + " AS TEXT))";
}

// Moves the older rows that were not copied into the side table, creating it (or adding
// columns it lacks) from the older table's columns. Answers how many rows it kept.
std::int64_t keep_uncopied_rows(Connection& db, const std::vector<std::string>& columns,
                                const LegacyColumns& c) {
  std::string uncopied = " FROM chat_messages o WHERE NOT " + already_copied(c);
  auto count = db.query_value<std::int64_t>("SELECT COUNT(*)" + uncopied);
  if (count == 0) return 0;

  db.execute("CREATE TABLE IF NOT EXISTS " + std::string(kUnmigratedTable) +
             " AS SELECT * FROM chat_messages WHERE 0");
  std::vector<std::string> kept_columns = db.table_columns(kUnmigratedTable);
  std::string list;
  std::string selected;
  for (const std::string& column : columns) {
    if (!contains(kept_columns, column))
      db.execute("ALTER TABLE " + std::string(kUnmigratedTable) + " ADD COLUMN " +
                 quoted_name(column));
    if (!list.empty()) {
      list += ", ";
      selected += ", ";
    }
    list += quoted_name(column);
    selected += "o." + quoted_name(column);
  }
  db.execute("INSERT INTO " + std::string(kUnmigratedTable) + " (" + list + ") SELECT " + selected +
             uncopied);
  return count;
}

void rebuild_legacy_layout(Connection& db, const std::vector<std::string>& columns) {
  LegacyColumns c = legacy_columns(columns);
  std::int64_t kept = 0;
  db.savepoint([&] {
    // A rebuild cut short by an earlier version may have left chat_messages_new with
    // rows in it: they stay, and rows already there are skipped.
    create_current_layout(db, "chat_messages_new");
    // id as text, the role as type ('text' when none), conversation_id as message_id,
    // created_at as timestamp; the columns the older layout lacks are NULL.
    std::string values = "CAST(" + c.id + " AS TEXT), COALESCE(" + c.role + ", 'text'), " +
                         "NULL, NULL, " + c.conversation_id + ", " + c.content + ", " +
                         c.created_at + ", NULL, NULL";
    db.execute(
        "INSERT OR IGNORE INTO chat_messages_new (id, type, name, arguments, message_id, "
        "content, timestamp, status, result_data) SELECT " +
        values + " FROM chat_messages o WHERE " + satisfies_constraints(c));
    kept = keep_uncopied_rows(db, columns, c);
    db.execute_batch(
        "DROP TABLE IF EXISTS chat_messages;"
        "ALTER TABLE chat_messages_new RENAME TO chat_messages;");
  });
  if (kept > 0)
    app::log::warn("chat_messages: kept " + std::to_string(kept) + " rows of the older layout in " +
                   kUnmigratedTable + " (no conversation message matches their conversation_id)");
}

}  // namespace

void ensure_chat_messages_table(Connection& db) {
  create_current_layout(db, "chat_messages");
  std::vector<std::string> columns = db.table_columns("chat_messages");
  if (!contains(columns, "conversation_id")) return;  // the current layout already
  rebuild_legacy_layout(db, columns);
}

}  // namespace halcyra::db::schema
