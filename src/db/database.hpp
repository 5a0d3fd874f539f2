// The main database: "database/Halcyra.db" under the data folder, opened once per process by
// the setup hook, and the one lock through which every table owner reaches its connection.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "app/errors.hpp"
#include "app/poison_mutex.hpp"
#include "db/connection.hpp"
#include "db/errors.hpp"
#include "util/error.hpp"

namespace halcyra::app {
class StartupSteps;
}

namespace halcyra::db {

using DatabaseLock = app::PoisonMutex<Connection>;
using DatabaseGuard = DatabaseLock::Guard;

// Reaching the database before init_database succeeded: a programming error that ends the
// calling work abnormally (start-up order rules it out).
class DatabaseNotInitialized : public std::logic_error {
 public:
  DatabaseNotInitialized() : std::logic_error("Database not initialized") {}
};

// "DATA_DIR/database" and "DATA_DIR/database/Halcyra.db", appended to the text as given.
std::string database_folder(const std::string& data_dir);
std::string database_file(const std::string& data_dir);

// Creates the folder, opens the file in WAL mode with foreign keys on and runs every table
// step in order, without publishing the connection (init_database publishes it; tests and
// benchmarks use this to look at a file directly). Throws SqliteError of the first failure.
Connection open_main_database(const std::string& data_dir);

// open_main_database, then publishes the connection behind the process-wide lock. A file
// whose header shows this very build brought it up to date (and no write-ahead log with
// frames beside it) is opened on first use instead, by database(): a start that never reaches
// the database then spends nothing on it. A second call runs every step once more on a
// connection of its own, closes it and throws std::runtime_error("Database already
// initialized"); the first connection stays in use.
void init_database(const std::string& data_dir);

// The process-wide lock that owns the connection, opening it first when init_database
// deferred that (a failure of that open is thrown, and the next call tries again). Throws
// DatabaseNotInitialized when init_database has not succeeded.
DatabaseLock& database();

// Closes the published connection at the end of the process, once no work can reach the
// database any more: the write-ahead log is checkpointed into the file and removed. Later
// calls of database() throw DatabaseNotInitialized.
void close_database() noexcept;

// The first step of the back end's end, before it waits for any work: the write-ahead log is
// folded into the file and removed with its shared-memory file (the connection leaves WAL
// mode until close_database puts it back), so the folder holds the database whole however the
// end goes on, an end abandoned later included. Work still running afterwards writes through a
// rollback journal. Nothing when the database was never opened.
void checkpoint_database_for_exit() noexcept;

// Locks the connection for the caller until the guard ends. Throws DatabaseNotInitialized,
// or app::Poisoned when an earlier holder failed while holding it (then every later call
// throws it too). The lock is not re-entrant: do not lock again while holding a guard.
// Any exception that leaves a guard's scope poisons the lock for the rest of the process:
// code that reports ordinary failures (an SQLite error, a refusal) while holding the lock
// should use with_database, which lets those pass without breaking the lock.
DatabaseGuard lock_database();

// Runs work(Connection&) under the lock and answers its result. Ordinary failures thrown by
// work (SqliteError, app::AppError, util::Error and so app::CommandError) and an allocation that
// failed (app::is_out_of_memory: SQLite's own SQLITE_NOMEM is an SqliteError, the connection
// stays usable) pass to the caller, after rolling back a transaction work left open, without
// poisoning the lock (app::PoisonMutex::with); any other exception is an unexpected fault and
// poisons it, like a failure under a guard of lock_database.
template <class F>
auto with_database(F&& work) -> std::invoke_result_t<F, Connection&>;

// Adds the database step of start-up: init_database on the data folder, between the log
// lines "initializing database" and "database initialized"; a failure stops the start with
// "Failed to initialize database: " and its cause.
void register_database_startup(app::StartupSteps& steps);

namespace testing {
// Closes the published connection and empties the slot, so one process can open many data
// folders in turn. Only for tests: no guard may be held and no other thread may use the
// database meanwhile.
void reset_database();
}  // namespace testing

namespace detail {
void roll_back_open_transaction(Connection& connection) noexcept;
}

template <class F>
auto with_database(F&& work) -> std::invoke_result_t<F, Connection&> {
  return database().with<SqliteError>(std::forward<F>(work), [](Connection& connection) noexcept {
    detail::roll_back_open_transaction(connection);
  });
}

}  // namespace halcyra::db
