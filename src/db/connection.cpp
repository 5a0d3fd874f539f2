#include "db/connection.hpp"

#include "db/query_plans.hpp"

namespace halcyra::db {

// ---- CachedStatement ----

CachedStatement::~CachedStatement() {
  if (owner_ != nullptr && statement_.handle() != nullptr) owner_->give_back(std::move(statement_));
}

// ---- Connection ----

Connection Connection::open(const std::string& path, int flags, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    int code = raw != nullptr ? sqlite3_extended_errcode(raw) : rc;
    sqlite3_close_v2(raw);
    // SQLite's text does not say which file; the path makes a start-up failure readable.
    if ((code & 0xff) == SQLITE_CANTOPEN) message += ": " + path;
    throw SqliteError(code, message);
  }
  Connection connection;
  connection.connection_ = raw;
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      statement_cache_(std::move(other.statement_cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::exchange(other.connection_, nullptr);
    statement_cache_ = std::move(other.statement_cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  clear_statement_cache();
  if (connection_ != nullptr) sqlite3_close_v2(connection_);
  connection_ = nullptr;
}

sqlite3* Connection::require_open() const {
  if (connection_ == nullptr) throw SqliteError(SQLITE_MISUSE, "connection is not open");
  return connection_;
}

void Connection::execute_batch(Sql sql) {
  sqlite3* connection = require_open();
  std::string text(sql.text());
  char* message = nullptr;
  int rc = sqlite3_exec(connection, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(connection);
    sqlite3_free(message);
    throw SqliteError(sqlite3_extended_errcode(connection), error);
  }
  if (query_plans::recording()) query_plans::note_batch(connection, text, sql.where());
}

CachedStatement Connection::prepare_cached(Sql sql) {
  for (auto it = statement_cache_.begin(); it != statement_cache_.end(); ++it) {
    if (it->sql() == sql.text()) {
      Statement statement = std::move(*it);
      statement_cache_.erase(it);
      return CachedStatement(*this, std::move(statement));
    }
  }
  return CachedStatement(*this, prepare(sql));
}

void Connection::give_back(Statement statement) {
  if (connection_ == nullptr) return;
  statement.reset();
  statement.clear_bindings();
  statement_cache_.push_front(std::move(statement));
  while (statement_cache_.size() > kStatementCacheCapacity) statement_cache_.pop_back();
}

void Connection::undo_savepoint() noexcept {
  // Rolling back to a savepoint keeps it open; releasing it then ends it (and, when it began
  // the transaction, the transaction too).
  sqlite3_exec(connection_, "ROLLBACK TO halcyra_savepoint", nullptr, nullptr, nullptr);
  sqlite3_exec(connection_, "RELEASE halcyra_savepoint", nullptr, nullptr, nullptr);
}

void Connection::clear_statement_cache() {
  statement_cache_.clear();
}

std::vector<std::string> Connection::table_columns(std::string_view table) {
  Statement statement = prepare("PRAGMA table_info(" + std::string(table) + ")");
  std::vector<std::string> names;
  statement.for_each([&](const Row& row) {
    if (row.type(1) == SQLITE_TEXT) names.push_back(row.get<std::string>(1));
  });
  return names;
}

bool Connection::table_exists(std::string_view name) {
  return query_value<std::int64_t>(
             "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name) > 0;
}

// ---- Transaction ----

namespace {

const char* begin_statement(TransactionBehavior behavior) {
  switch (behavior) {
    case TransactionBehavior::Immediate:
      return "BEGIN IMMEDIATE";
    case TransactionBehavior::Exclusive:
      return "BEGIN EXCLUSIVE";
    case TransactionBehavior::Deferred:
      break;
  }
  return "BEGIN DEFERRED";
}

}  // namespace

Transaction::Transaction(Connection& connection, TransactionBehavior behavior)
    : connection_(connection) {
  connection_.execute_batch(begin_statement(behavior));
}

Transaction::~Transaction() {
  if (!active_) return;
  // Ending without commit, often while an exception unwinds: undo, and never throw here.
  sqlite3* handle = connection_.handle();
  if (handle != nullptr && sqlite3_get_autocommit(handle) == 0)
    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  connection_.execute_batch("COMMIT");
  active_ = false;
}

void Transaction::rollback() {
  active_ = false;
  connection_.execute_batch("ROLLBACK");
}

void add_column_if_missing(Connection& db, std::string_view table, std::string_view column,
                           std::string_view definition) {
  for (const std::string& name : db.table_columns(table))
    if (name == column) return;
  db.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
             std::string(definition));
}

}  // namespace halcyra::db
