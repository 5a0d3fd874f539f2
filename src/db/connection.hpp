// One SQLite connection with the operations table owners use: batches, single statements,
// prepared and cached statements, column lists, transactions, last insert id and changes.
//
// A Connection is not synchronised: the main database's connection is only reached through
// the process-wide lock of db/database.hpp.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "db/statement.hpp"

namespace halcyra::db {

class Connection;

// A statement taken from the connection's cache; it goes back to the cache (reset, bindings
// cleared) when the object ends. Use it where the same SQL text runs often.
class CachedStatement {
 public:
  CachedStatement(Connection& owner, Statement statement)
      : owner_(&owner), statement_(std::move(statement)) {}
  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() { return statement_; }
  Statement* operator->() { return &statement_; }

 private:
  Connection* owner_;
  Statement statement_;
};

enum class TransactionBehavior { Deferred, Immediate, Exclusive };

class Connection {
 public:
  // SQLite's open flags for the main database: read-write, created when missing, URI file
  // names accepted, SQLite's own connection mutex off (our lock serialises all use).
  static constexpr int kMainDatabaseFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  Connection() = default;  // not open
  // Opens path with the flags, extended result codes on and the busy timeout set. A file
  // that cannot be opened throws SQLite's message followed by ": " and the path.
  static Connection open(const std::string& path, int flags = kMainDatabaseFlags,
                         int busy_timeout_ms = 5000);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return connection_ != nullptr; }
  sqlite3* handle() const { return connection_; }
  // Closes now (cached statements are finalized first); the object is then not open.
  void close();

  // Runs one or more statements separated by semicolons, one after another; rows they
  // return are ignored; the first failing statement throws and those before it stay done.
  void execute_batch(Sql sql);
  // Runs exactly one statement with the arguments bound to ?1, ?2, ... and answers the
  // number of changed rows; a statement that returns a row throws.
  template <class... Args>
  int execute(Sql sql, const Args&... params) {
    Statement statement = prepare(sql);
    statement.bind_all(params...);
    return statement.execute();
  }

  Statement prepare(Sql sql) { return Statement(require_open(), sql); }
  // A statement from the cache of recently used SQL texts, prepared when not there.
  CachedStatement prepare_cached(Sql sql);

  // The first column of the one row the query gives; no row throws QueryReturnedNoRows.
  template <class T, class... Args>
  T query_value(Sql sql, const Args&... params) {
    Statement statement = prepare(sql);
    statement.bind_all(params...);
    return statement.query_row([](const Row& row) { return row.get<T>(0); });
  }
  // The first column of the first row, or nothing when there is no row.
  template <class T, class... Args>
  std::optional<T> query_optional_value(Sql sql, const Args&... params) {
    Statement statement = prepare(sql);
    statement.bind_all(params...);
    return statement.query_optional([](const Row& row) { return row.get<T>(0); });
  }

  // The column names of a table, in order, from "PRAGMA table_info(TABLE)" (the name is put
  // into the statement unquoted: it comes from our code). No table gives no names.
  std::vector<std::string> table_columns(std::string_view table);
  bool table_exists(std::string_view name);

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(require_open()); }
  int changes() const { return sqlite3_changes(require_open()); }
  // True outside an explicit transaction.
  bool autocommit() const { return sqlite3_get_autocommit(require_open()) != 0; }

  // Runs fn() inside BEGIN ... COMMIT; an exception from fn (or a failed COMMIT) rolls the
  // transaction back and passes on. Answers fn's result.
  template <class F>
  auto transaction(F&& fn, TransactionBehavior behavior = TransactionBehavior::Deferred)
      -> std::invoke_result_t<F>;
  // The same with a savepoint, which also nests inside an open transaction: fn's changes
  // are kept (released) or undone as a whole.
  template <class F>
  auto savepoint(F&& fn) -> std::invoke_result_t<F>;

 private:
  friend class CachedStatement;
  static constexpr std::size_t kStatementCacheCapacity = 32;

  sqlite3* require_open() const;
  void undo_savepoint() noexcept;
  void give_back(Statement statement);
  void clear_statement_cache();

  sqlite3* connection_ = nullptr;
  // Most recently used first.
  std::list<Statement> statement_cache_;
};

// An explicit transaction: BEGIN at construction, rolled back when the object ends without
// commit() (so an exception leaves nothing half done).
class Transaction {
 public:
  explicit Transaction(Connection& connection,
                       TransactionBehavior behavior = TransactionBehavior::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  void rollback();

 private:
  Connection& connection_;
  bool active_ = true;
};

template <class F>
auto Connection::transaction(F&& fn, TransactionBehavior behavior) -> std::invoke_result_t<F> {
  Transaction transaction(*this, behavior);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    transaction.commit();
  } else {
    auto result = fn();
    transaction.commit();
    return result;
  }
}

// Adds the column unless PRAGMA table_info lists one of exactly that name (case included):
// "ALTER TABLE TABLE ADD COLUMN COLUMN DEFINITION". The names and the definition come from our
// own code and go into the statement unquoted. Throws SqliteError with SQLite's message
// ("duplicate column name: x", "no such table: t", ...).
void add_column_if_missing(Connection& db, std::string_view table, std::string_view column,
                           std::string_view definition);

template <class F>
auto Connection::savepoint(F&& fn) -> std::invoke_result_t<F> {
  execute_batch("SAVEPOINT halcyra_savepoint");
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      execute_batch("RELEASE halcyra_savepoint");
    } else {
      auto result = fn();
      execute_batch("RELEASE halcyra_savepoint");
      return result;
    }
  } catch (...) {
    undo_savepoint();
    throw;
  }
}

}  // namespace halcyra::db
