#include "db/database.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "app/store_files.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "db/private_file.hpp"
#include "db/schema.hpp"

namespace halcyra::db {

namespace {

// The write-once slot: empty until init_database succeeds, then the lock that owns the one
// connection until close_database at the end of the process (tests may empty it through
// testing::reset_database).
std::atomic<DatabaseLock*> g_database{nullptr};
// The exit's checkpoint took the connection out of WAL mode (checkpoint_database_for_exit).
std::atomic<bool> g_out_of_wal{false};

// A data folder whose file this very build brought up to date is opened on first use rather
// than at start (most one-shot commands never reach the database). Guarded by g_deferred_mutex.
std::mutex g_deferred_mutex;
std::optional<std::string> g_deferred_dir;

// The folder and the file hold conversations, history and saved sessions: owner-only. A
// folder made here is 0700; the file is made 0600 before SQLite opens it (SQLite gives its
// write-ahead log and shared-memory files the file's own mode), and a file an older version
// left readable by others is narrowed to the owner. Answers the file's first 100 bytes (an
// SQLite file's header) when it holds that many.
using FileHeader = std::array<unsigned char, 100>;
std::optional<FileHeader> prepare_private_file(const std::string& folder, const std::string& file) {
  app::create_private_folder(folder);
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;  // SQLite's own open reports why
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
    ::fchmod(fd, info.st_mode & 0700);
  FileHeader header;
  const bool read_all = ::pread(fd, header.data(), header.size(), 0) ==
                        static_cast<ssize_t>(header.size());
  ::close(fd);
  if (!read_all) return std::nullopt;
  return header;
}

// The build id the linker wrote into the running program; empty when it wrote none.
const std::string& program_build_id() {
  static const std::string id = [] {
    std::string found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_NOTE) continue;
            const std::size_t align = segment.p_align == 8 ? 8 : 4;
            const auto padded = [align](std::size_t n) { return (n + align - 1) / align * align; };
            const char* at = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
            const char* end = at + segment.p_memsz;
            while (end - at >= static_cast<std::ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
              ElfW(Nhdr) note;
              std::memcpy(&note, at, sizeof note);
              const char* name = at + sizeof note;
              const char* desc = name + padded(note.n_namesz);
              const char* next = desc + padded(note.n_descsz);
              if (next > end || desc > end) break;
              if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                  std::memcmp(name, "GNU", 4) == 0) {
                static_cast<std::string*>(out)->assign(desc, note.n_descsz);
                return 1;
              }
              at = next;
            }
          }
          return 1;  // the first object is the program itself: look no further
        },
        &found);
    return found;
  }();
  return id;
}

// What `PRAGMA user_version` holds once this build has run every table step on a file whose
// schema is then at `schema_version`: a hash of the two, never 0 (SQLite's own default). None
// without a build id, so every start runs every step.
std::optional<std::int32_t> steps_done_stamp(std::int64_t schema_version) {
  const std::string& id = program_build_id();
  if (id.empty()) return std::nullopt;
  const std::uint32_t hash = util::fnv1a(
      {reinterpret_cast<const char*>(&schema_version), sizeof schema_version}, util::fnv1a(id));
  const auto stamp = static_cast<std::int32_t>(hash & 0x7fffffffu);
  return stamp == 0 ? 1 : stamp;
}

}  // namespace

std::string database_folder(const std::string& data_dir) {
  return data_dir + "/database";
}

std::string database_file(const std::string& data_dir) {
  return database_folder(data_dir) + "/Halcyra.db";
}

void make_private_database_file(const std::string& folder, const std::string& file) {
  prepare_private_file(folder, file);
}

Connection open_main_database(const std::string& data_dir) {
  // A folder that cannot be made shows up as the open's own failure just below.
  prepare_private_file(database_folder(data_dir), database_file(data_dir));

  Connection connection = Connection::open(database_file(data_dir));
  connection.execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  // A page cache of up to 32 MiB (SQLite's default is 2 MiB): lists that read megabytes of
  // text (a book's chapters) are then served from memory, not read from the file each time.
  connection.execute_batch("PRAGMA cache_size=-32768;");
  // All steps commit together: one sync instead of one per statement, and a step that fails
  // leaves the file as it was (the next start runs every step again either way). A start that
  // changed no row and no table writes nothing: the transaction is rolled back instead, since
  // even an ignored insert into an AUTOINCREMENT table rewrites sqlite_sequence.
  Transaction transaction(connection, TransactionBehavior::Immediate);
  const auto schema_version = [&] {
    return connection.query_value<std::int64_t>("PRAGMA schema_version");
  };
  const auto user_version = [&] {
    return connection.query_value<std::int64_t>("PRAGMA user_version");
  };
  const std::int64_t schema_before = schema_version();
  const sqlite3_int64 changes_before = sqlite3_total_changes64(connection.handle());
  // Every step is repeatable, so once this very build ran them all on this file, and no table,
  // column or index changed since (SQLite counts each change in schema_version), running them
  // again would only put back deleted default rows: then only that part runs, which spares a
  // start most of its SQL. Another build, an older file or any schema change runs them all.
  const std::optional<std::int32_t> stamp = steps_done_stamp(schema_before);
  const bool steps_done = stamp && user_version() == *stamp;
  for (const schema::Step& step : schema::startup_steps()) {
    if (!steps_done)
      step.run(connection);
    else if (step.rows)
      step.rows(connection);
    // SQLite ends a transaction by itself after some failures (a full disk, an I/O error);
    // one inside a step that ignores its failures must not go unnoticed.
    if (connection.autocommit())
      throw SqliteError(SQLITE_ABORT, "the start-up transaction was rolled back in step " +
                                          std::string(step.name));
  }
  bool stamped = false;
  if (!steps_done) {
    if (auto after = steps_done_stamp(schema_version()); after && user_version() != *after) {
      connection.execute_batch("PRAGMA user_version = " + std::to_string(*after));
      stamped = true;
    }
  }
  if (!stamped && sqlite3_total_changes64(connection.handle()) == changes_before &&
      schema_version() == schema_before)
    transaction.rollback();
  else
    transaction.commit();
  return connection;
}

namespace {

void publish(std::unique_ptr<DatabaseLock> lock) {
  DatabaseLock* expected = nullptr;
  if (!g_database.compare_exchange_strong(expected, lock.get(), std::memory_order_acq_rel))
    throw std::runtime_error("Database already initialized");  // `lock` closes its connection
  lock.release();
}

// The big-endian 32-bit number at that offset of an SQLite file's header.
std::uint32_t header_word(const FileHeader& header, int at) {
  return static_cast<std::uint32_t>(header[at]) << 24 |
         static_cast<std::uint32_t>(header[at + 1]) << 16 |
         static_cast<std::uint32_t>(header[at + 2]) << 8 | header[at + 3];
}

// Whether the file's header shows it brought up to date by this build (the stamp
// open_main_database leaves), with no write-ahead log beside it that could hold a newer
// header: a log with frames means another connection is at work or one ended abruptly, and
// then SQLite must look. Parses no schema. The open on first use checks the stamp again
// through SQLite, so a header that is stale by then costs nothing but the deferral.
bool stamped_by_this_build(const std::string& file, const FileHeader& header) {
  std::error_code ec;
  const auto wal_size = std::filesystem::file_size(file + "-wal", ec);
  if (!ec && wal_size > 0) return false;
  if (std::memcmp(header.data(), "SQLite format 3", 16) != 0) return false;
  if (header[18] != 2 || header[19] != 2) return false;  // not in WAL mode
  const auto big_endian = [&header](int at) { return header_word(header, at); };
  const std::optional<std::int32_t> stamp =
      steps_done_stamp(static_cast<std::int64_t>(big_endian(40)));  // the schema cookie
  return stamp && static_cast<std::int32_t>(big_endian(60)) == *stamp;  // user_version
}

// Whether a file beside the database holds something SQLite has still to fold in or roll back:
// the database file alone then does not show the whole database.
bool has_pending_log(const std::string& file) {
  std::error_code ec;
  for (const char* suffix : {"-wal", "-journal"}) {
    const auto size = std::filesystem::file_size(file + suffix, ec);
    if (!ec && size > 0) return true;
  }
  return false;
}

// Whether the file is shorter than its own header says (a copy or a disk cut short): SQLite
// would open it and fail every later read of the missing pages as malformed. Reads the header
// and the file's size only, so it costs the same for any size of database. The header's page
// count is trusted only where SQLite trusts it (it was written by the same change as the
// change counter), and not while a log is pending, whose frames may hold the missing pages.
bool cut_short(const std::string& file, const FileHeader& header) {
  if (std::memcmp(header.data(), "SQLite format 3", 16) != 0) return false;
  if (has_pending_log(file)) return false;
  const auto big_endian = [&header](int at) { return header_word(header, at); };
  const std::uint32_t raw_page_size = static_cast<std::uint32_t>(header[16]) << 8 | header[17];
  const std::uint64_t page_size = raw_page_size == 1 ? 65536 : raw_page_size;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return false;
  const std::uint32_t pages = big_endian(28);
  if (pages == 0 || big_endian(92) != big_endian(24)) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return !ec && size < page_size * pages;
}

// Whether SQLite's failure says the file is no database or a malformed one: never a failure of
// the disk, of access or of a lock, which leave the file as it is.
bool is_damage(const SqliteError& e) {
  const int primary = e.code() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Keeps the damaged file as "Halcyra.db.damaged-<time>", its write-ahead log (which holds part
// of its content) and shared-memory index beside it as "…-wal" and "…-shm", moved before the
// database: a crash between the moves leaves no log beside a database it does not belong to.
// The next open makes a new database. Logs and prints where the copy is
// (app::set_aside_damaged_store).
void set_aside_damaged_database(const std::string& file, const std::string& why) {
  app::log::warn("the database cannot be read (" + why + "): it is set aside and a new one made");
  app::set_aside_damaged_store(file, {"-wal", "-shm", "-journal"});
}

// open_main_database, but a file SQLite finds to be no database or malformed while opening it
// is set aside and a new one opened in its place.
Connection open_or_replace_damaged(const std::string& data_dir) {
  try {
    return open_main_database(data_dir);
  } catch (const SqliteError& e) {
    if (!is_damage(e)) throw;
    set_aside_damaged_database(database_file(data_dir), e.what());
  }
  return open_main_database(data_dir);
}

}  // namespace

void init_database(const std::string& data_dir) {
  {
    std::lock_guard<std::mutex> hold(g_deferred_mutex);
    if (g_deferred_dir) {
      // Initialised already, only not opened yet: a second call is refused the same way.
      (void)open_main_database(data_dir);
      throw std::runtime_error("Database already initialized");
    }
    if (g_database.load(std::memory_order_acquire) == nullptr) {
      const std::string file = database_file(data_dir);
      std::optional<FileHeader> header = prepare_private_file(database_folder(data_dir), file);
      if (header && cut_short(file, *header)) {
        set_aside_damaged_database(file, "the file is shorter than its header says");
        header = prepare_private_file(database_folder(data_dir), file);
      }
      if (header && stamped_by_this_build(file, *header)) {
        g_deferred_dir = data_dir;
        return;
      }
    }
  }
  publish(std::make_unique<DatabaseLock>(open_or_replace_damaged(data_dir)));
}

DatabaseLock& database() {
  DatabaseLock* lock = g_database.load(std::memory_order_acquire);
  if (lock != nullptr) return *lock;
  // A deferred open runs now, once: the same open a start would have run (the default rows
  // put back, in its one transaction). A failure leaves it deferred, for the next caller.
  std::lock_guard<std::mutex> hold(g_deferred_mutex);
  lock = g_database.load(std::memory_order_acquire);
  if (lock != nullptr) return *lock;
  if (!g_deferred_dir) throw DatabaseNotInitialized();
  auto opened = std::make_unique<DatabaseLock>(open_or_replace_damaged(*g_deferred_dir));
  g_database.store(opened.get(), std::memory_order_release);
  g_deferred_dir.reset();
  return *opened.release();
}

void close_database() noexcept {
  {
    std::lock_guard<std::mutex> hold(g_deferred_mutex);
    g_deferred_dir.reset();
  }
  DatabaseLock* lock = g_database.exchange(nullptr, std::memory_order_acq_rel);
  // A file the exit took out of WAL mode is put back in it (the header of a file this build
  // keeps up to date says WAL, which lets the next start open it on first use); the close
  // leaves no log either way.
  if (lock != nullptr && g_out_of_wal.exchange(false, std::memory_order_acq_rel)) {
    try {
      if (auto guard = lock->try_lock_value()) (**guard).execute_batch("PRAGMA journal_mode=WAL");
    } catch (const std::exception&) {
    }
  }
  // The connection closes with the lock: SQLite folds the write-ahead log back into the file
  // and removes it when the last connection goes.
  delete lock;
}

void checkpoint_database_for_exit() noexcept {
  DatabaseLock* lock = g_database.load(std::memory_order_acquire);
  if (lock == nullptr) return;
  try {
    auto guard = lock->try_lock_value();
    if (!guard) return;
    Connection& connection = **guard;
    detail::roll_back_open_transaction(connection);
    connection.execute_batch("PRAGMA journal_mode=DELETE");
    g_out_of_wal.store(true, std::memory_order_release);
  } catch (const std::exception& e) {
    app::log::warn(std::string("the database could not be checkpointed at the exit: ") +
                   app::failure_text(e));
  }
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
                                              app::failure_text(e));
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
