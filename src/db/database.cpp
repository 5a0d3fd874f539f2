#include "db/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/setup.hpp"
#include "util/text.hpp"
#include "db/schema.hpp"

namespace halcyra::db {

namespace {

// The write-once slot: empty until init_database succeeds, then the lock that owns the one
// connection until close_database at the end of the process (tests may empty it through
// testing::reset_database).
std::atomic<DatabaseLock*> g_database{nullptr};

// The folder and the file hold conversations, history and saved sessions: owner-only. A
// folder made here is 0700; the file is made 0600 before SQLite opens it (SQLite gives its
// write-ahead log and shared-memory files the file's own mode), and a file an older version
// left readable by others is narrowed to the owner.
void prepare_private_file(const std::string& folder, const std::string& file) {
  app::create_private_folder(folder);
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // SQLite's own open reports why
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
    ::fchmod(fd, info.st_mode & 0700);
  ::close(fd);
}

}  // namespace

std::string database_folder(const std::string& data_dir) {
  return data_dir + "/database";
}

std::string database_file(const std::string& data_dir) {
  return database_folder(data_dir) + "/Halcyra.db";
}

Connection open_main_database(const std::string& data_dir) {
  // A folder that cannot be made shows up as the open's own failure just below.
  prepare_private_file(database_folder(data_dir), database_file(data_dir));

  Connection connection = Connection::open(database_file(data_dir));
  connection.execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  // All steps commit together: one sync instead of one per statement, and a step that fails
  // leaves the file as it was (the next start runs every step again either way). A start that
  // changed no row and no table writes nothing: the transaction is rolled back instead, since
  // even an ignored insert into an AUTOINCREMENT table rewrites sqlite_sequence.
  Transaction transaction(connection, TransactionBehavior::Immediate);
  const auto schema_version = [&] {
    return connection.query_value<std::int64_t>("PRAGMA schema_version");
  };
  const std::int64_t schema_before = schema_version();
  const sqlite3_int64 changes_before = sqlite3_total_changes64(connection.handle());
  for (const schema::Step& step : schema::startup_steps()) {
    step.run(connection);
    // SQLite ends a transaction by itself after some failures (a full disk, an I/O error);
    // one inside a step that ignores its failures must not go unnoticed.
    if (connection.autocommit())
      throw SqliteError(SQLITE_ABORT, "the start-up transaction was rolled back in step " +
                                          std::string(step.name));
  }
  if (sqlite3_total_changes64(connection.handle()) == changes_before &&
      schema_version() == schema_before)
    transaction.rollback();
  else
    transaction.commit();
  return connection;
}

void init_database(const std::string& data_dir) {
  auto lock = std::make_unique<DatabaseLock>(open_main_database(data_dir));
  DatabaseLock* expected = nullptr;
  if (!g_database.compare_exchange_strong(expected, lock.get(), std::memory_order_acq_rel))
    throw std::runtime_error("Database already initialized");  // `lock` closes its connection
  lock.release();
}

DatabaseLock& database() {
  DatabaseLock* lock = g_database.load(std::memory_order_acquire);
  if (lock == nullptr) throw DatabaseNotInitialized();
  return *lock;
}

void close_database() noexcept {
  // The connection closes with the lock: SQLite folds the write-ahead log back into the file
  // and removes it when the last connection goes.
  delete g_database.exchange(nullptr, std::memory_order_acq_rel);
}

DatabaseGuard lock_database() {
  return database().lock();
}

void register_database_startup(app::StartupSteps& steps) {
  steps.add({"database", app::StartupPhase::Data, 0, [](app::App& app) {
               app::log::info("initializing database");
               std::string dir = app.paths().data_dir().string();
               if (!util::is_valid_utf8(dir))
                 throw app::FatalStartupError(
                     "Failed to initialize database: data folder path is not valid UTF-8");
               try {
                 init_database(dir);
               } catch (const std::exception& e) {
                 throw app::FatalStartupError(std::string("Failed to initialize database: ") +
                                              e.what());
               }
               app::log::info("database initialized");
             }});
}

namespace testing {

void reset_database() {
  close_database();
}

}  // namespace testing

namespace detail {

void roll_back_open_transaction(Connection& connection) noexcept {
  sqlite3* handle = connection.handle();
  if (handle != nullptr && sqlite3_get_autocommit(handle) == 0)
    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace detail

}  // namespace halcyra::db
