// Backups: the catalogue in table `backups`, SQLite's online copy, and the work of the
// backup, restore, dump and execute-file commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "db/database.hpp"
#include "features/db_client/reply.hpp"
#include "features/db_client/sqlite_driver.hpp"
#include "features/db_client/streamed_result.hpp"
#include "features/db_client/transfer.hpp"
#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/files_scratch.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

constexpr const char* kBackupColumns =
    "SELECT id, connection_id, db_name, backup_name, file_path, file_size, mode, comment, "
    "created_at FROM backups";

json::Json backup_from_row(const db::Row& row) {
  json::Json out = json::Json::object();
  out["id"] = row.get<std::int64_t>(0);
  out["connection_id"] = row.get<std::int64_t>(1);
  out["db_name"] = row.get<std::string>(2);
  out["backup_name"] = row.get<std::string>(3);
  out["file_path"] = row.get<std::string>(4);
  out["file_size"] = row.get<std::int64_t>(5);
  out["mode"] = row.get<std::string>(6);
  auto comment = row.get<std::optional<std::string>>(7);
  out["comment"] = comment ? json::Json(*comment) : json::Json(nullptr);
  out["created_at"] = row.get<std::int64_t>(8);
  return out;
}

std::optional<std::int64_t> file_size_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

// A backup name names a file directly in the chosen folder: no separators, no NUL, not made
// of dots only.
void check_backup_name(const std::string& name) {
  bool only_dots = name.find_first_not_of('.') == std::string::npos;
  if (only_dots || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    throw util::Error("备份名称无效");
}

}  // namespace

// ---- catalogue ----

json::Json insert_backup_row(std::int64_t connection_id, const std::string& db_name,
                             const std::string& backup_name, const std::string& file_path,
                             std::int64_t file_size, const std::string& mode,
                             const std::string& comment) {
  std::string trimmed(util::trim_unicode(comment));
  std::optional<std::string> stored;
  if (!trimmed.empty()) stored = trimmed;
  std::int64_t id = db::with_database([&](db::Connection& db) {
    db.execute(
        "INSERT INTO backups(connection_id, db_name, backup_name, file_path, file_size, mode, "
        "comment, created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, unixepoch())",
        connection_id, db_name, backup_name, file_path, file_size, mode, stored);
    return db.last_insert_rowid();
  });
  return get_backup_row(id);
}

json::Json get_backup_row(std::int64_t id) {
  return db::with_database([&](db::Connection& db) {
    auto statement = db.prepare_cached(std::string(kBackupColumns) + "\nWHERE id = ?1\nLIMIT 1");
    statement->bind_all(id);
    auto found = statement->query_optional(backup_from_row);
    if (!found) throw util::Error("备份记录不存在");
    return std::move(*found);
  });
}

json::Json list_backup_records(std::int64_t connection_id, const std::string& db_name) {
  json::Json records = db::with_database([&](db::Connection& db) {
    auto statement = db.prepare_cached(std::string(kBackupColumns) +
                                       "\nWHERE connection_id = ?1 AND db_name = ?2\nORDER BY "
                                       "created_at DESC, id DESC");
    statement->bind_all(connection_id, db_name);
    json::Json out = json::Json::array();
    statement->for_each([&](const db::Row& row) { out.push_back(backup_from_row(row)); });
    for (auto& record : out)
      if (auto size = file_size_of(record["file_path"].get<std::string>()))
        record["file_size"] = *size;
    return out;
  });
  return db_client_ok_reply(std::move(records));
}

json::Json delete_backup_record(std::int64_t id) {
  json::Json record = get_backup_row(id);
  std::string path = record["file_path"];
  if (file_size_of(path) && ::unlink(path.c_str()) != 0)
    throw util::Error("删除备份文件失败：" + io_error_text(errno));
  db::with_database(
      [&](db::Connection& db) { return db.execute("DELETE FROM backups WHERE id = ?1", id); });
  json::Json data = json::Json::object();
  data["success"] = true;
  return db_client_ok_reply(std::move(data));
}

std::string default_backup_dir(const app::App& app) {
  std::filesystem::path folder =
      std::filesystem::path(db::database_folder(app.paths().data_dir().string())) / "backup";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return util::to_valid_utf8(folder.string());
}

// ---- SQLite copy ----

namespace {

// How long a restore waits for another program's lock on a database before it gives up: the
// busy timeout of the client's other SQLite commands.
constexpr auto kRestoreLockWait = std::chrono::seconds(5);
constexpr const char* kDatabaseInUseText = "the database is in use by another program";

// Copies every page of the open source into the open target (SQLite's online copy). A raised
// `stop` (the caller gone) ends it between two bursts: the target's write is rolled back, so
// it keeps what it held. With a `lock_wait`, a database another program holds locked is
// waited for at most that long in all, then the copy is refused, the target as it was.
void copy_sqlite_pages(app::App& app, const std::string& event, db::Connection& from,
                       db::Connection& to, std::stop_token stop = {},
                       std::optional<std::chrono::milliseconds> lock_wait = std::nullopt) {
  emit_dump_progress(app, event, 0, 1, "", "copy");
  // The waiting is this loop's own (in short pauses that see the caller leave), not SQLite's
  // busy handler, which would hold a step for its whole timeout.
  if (lock_wait) {
    sqlite3_busy_timeout(to.handle(), 0);
    sqlite3_busy_timeout(from.handle(), 0);
  }
  sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (!backup) {
    const int code = sqlite3_errcode(to.handle());
    if (lock_wait && (code == SQLITE_BUSY || code == SQLITE_LOCKED))
      throw util::Error(kDatabaseInUseText);
    throw util::Error(sqlite3_errmsg(to.handle()));
  }
  // Copy in bursts of up to 50 ms, then pause briefly so that writers of the source get their
  // turn; a busy or locked source is waited for and tried again.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> waited_since;
  int rc = SQLITE_OK;
  for (;;) {
    auto burst_end = Clock::now() + std::chrono::milliseconds(50);
    do {
      rc = sqlite3_backup_step(backup, 1024);
    } while (rc == SQLITE_OK && Clock::now() < burst_end);
    if (rc == SQLITE_DONE) break;
    if (stop.stop_requested()) {
      sqlite3_backup_finish(backup);
      throw util::Error(std::string(kCallerGone));
    }
    if (rc == SQLITE_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (!waited_since) waited_since = Clock::now();
      if (lock_wait && Clock::now() - *waited_since >= *lock_wait) {
        sqlite3_backup_finish(backup);
        throw util::Error(kDatabaseInUseText);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      sqlite3_backup_finish(backup);
      throw util::Error(sqlite3_errstr(rc));
    }
  }
  if (sqlite3_backup_finish(backup) != SQLITE_OK) throw util::Error(sqlite3_errmsg(to.handle()));
  emit_dump_progress(app, event, 1, 1, "", "copy");
}

// A database file opened only to be read as it stands on disk: no lock taken, no journal or
// WAL looked for (a backup has none), nothing created beside it.
db::Connection open_as_it_stands(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += "?immutable=1";
  try {
    return db::Connection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  } catch (const db::SqliteError& e) {
    throw util::Error(e.what());
  }
}

// Checks a copy's pages as SQLite reads them: its integrity check where the file is small
// enough for it to be quick, else its quick check (every page and b-tree, not the indexes'
// agreement with their tables). Answers SQLite's own words of what is wrong, or nothing.
std::optional<std::string> sqlite_damage(db::Connection& db, std::int64_t bytes) {
  constexpr std::int64_t kIntegrityCheckBytes = std::int64_t{32} << 20;
  const char* check =
      bytes <= kIntegrityCheckBytes ? "PRAGMA integrity_check(20)" : "PRAGMA quick_check(20)";
  std::vector<std::string> words;
  try {
    for (const auto& row : sqlite_rows_to_json(db, check).rows_json())
      for (const auto& [key, value] : row.items())
        if (value.is_string()) words.push_back(value.get<std::string>());
  } catch (const util::Error& e) {
    return std::string(e.what());
  }
  if (words.size() == 1 && words[0] == "ok") return std::nullopt;
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : "; ") + w;
  return text.empty() ? std::string(sqlite3_errstr(SQLITE_CORRUPT)) : text;
}

// A backup file is restored only when it is whole: an SQLite database by its header, as long
// as its header says (and as the catalogue recorded), and sound page by page. Checked before
// anything of the target is touched; the refusal says why.
void check_sqlite_backup_file(const std::string& path, std::optional<std::int64_t> recorded) {
  auto refuse = [](const std::string& why) { throw util::Error("备份文件无法恢复：" + why); };
  const std::optional<std::int64_t> size = file_size_of(path);
  if (!size) throw util::Error("备份文件不存在");
  if (*size == 0) refuse("文件为空（0 字节）");
  if (recorded && *recorded > 0 && *size != *recorded)
    refuse("文件大小 " + std::to_string(*size) + " 字节，与备份时的 " + std::to_string(*recorded) +
           " 字节不符");
  std::string header(100, '\0');
  try {
    util::UniqueFd fd = util::open_regular_file(path, O_RDONLY);
    const ssize_t got = ::pread(fd.get(), header.data(), header.size(), 0);
    if (got < 0) refuse(io_error_text(errno));
    header.resize(static_cast<std::size_t>(got));
  } catch (const util::FileError& e) {
    refuse(e.what());
  }
  if (header.size() < 100 || header.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0)
    refuse("不是 SQLite 数据库（" + std::string(sqlite3_errstr(SQLITE_NOTADB)) + "）");
  auto be = [&](std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(header[at + i]);
    return v;
  };
  std::uint64_t page_size = be(16, 2);
  if (page_size == 1) page_size = 65536;
  // The header's page count holds where the file was last written by an SQLite that keeps it
  // (its change counter matches the count's "valid for" number).
  if (be(24, 4) == be(92, 4) && page_size >= 512) {
    const std::uint64_t expected = be(28, 4) * page_size;
    if (static_cast<std::uint64_t>(*size) < expected)
      refuse("文件不完整（" + std::to_string(*size) + " 字节，文件头记载 " +
             std::to_string(expected) + " 字节）");
  }
  db::Connection db = open_as_it_stands(path);
  if (auto damage = sqlite_damage(db, *size)) refuse(*damage);
}

// A backup's file: "name.ext", else the first free of "name (1).ext", "name (2).ext", … taken
// only by the whole backup (two backups at once never share a name), owner-only. Until then
// the backup is written beside it under a temporary name of the program's, which a failed
// backup removes and the next write into the folder takes over from a killed one, so nothing
// under a backup's name is ever less than the whole backup. Answers the name it took.
std::string write_backup(app::App& app, DbClientContext& context, const ConnectionSummary& summary,
                         std::int64_t connection_id, const std::string& db_name,
                         const std::string& folder, const std::string& name) {
  const util::ReplaceOptions options{.owner_only = true, .first_free_name = true};
  if (summary.type != "sqlite") {
    const std::string extension = summary.type == "redis" ? ".redis" : ".sql";
    const std::string path = (std::filesystem::path(folder) / (name + extension)).string();
    return db_dump_write(app, context,
                         {kBackupProgressEvent, connection_id, db_name, path, true, options});
  }
  std::string source = sqlite_check_file(summary.host.value_or(""));
  db::Connection from = sqlite_open_read_write(source);
  std::optional<util::AtomicReplacement> file;
  try {
    util::ReplaceOptions by_name = options;
    by_name.named = true;  // SQLite writes it by its name
    file.emplace(std::filesystem::path(folder) / (name + ".db"), by_name);
  } catch (const util::FileError& e) {
    throw util::Error(io_error_text(e.error_number()));
  }
  {
    db::Connection to = sqlite_open_read_write(file->new_content_path().string());
    // Nothing beside the copy: no journal of a file nobody reads before it is whole.
    sqlite_rows_to_json(to, "PRAGMA journal_mode = OFF");
    copy_sqlite_pages(app, kBackupProgressEvent, from, to, context.caller_gone);
    // A copy counts only when sound: a damaged source gives a damaged copy, refused in
    // SQLite's words, and nothing is listed.
    if (auto damage =
            sqlite_damage(to, file_size_of(file->new_content_path().string()).value_or(0)))
      throw util::Error("数据库已损坏，未创建备份：" + *damage);
  }
  try {
    file->commit();
  } catch (const util::FileError& e) {
    throw util::Error(e.error_number() == EEXIST ? "备份名称无效" : io_error_text(e.error_number()));
  }
  return util::to_valid_utf8(file->target().string());
}

}  // namespace

std::string copy_sqlite_database(app::App& app, const std::string& event, const std::string& source,
                                 const std::string& target, std::stop_token stop) {
  db::Connection from = sqlite_open_read_write(source);
  db::Connection to = sqlite_open_read_write(target);
  copy_sqlite_pages(app, event, from, to, stop);
  return util::to_valid_utf8(target);
}

// ---- the commands' work ----

json::Json dump_database_work(app::App& app, DbClientContext& context, std::int64_t connection_id,
                              const std::string& db_name, const std::string& output_dir,
                              const std::string& mode) {
  bool include_data = util::trim_unicode(mode) != "structure";
  ConnectionSummary summary = read_summary(context, connection_id);
  std::string folder = prepare_output_dir(output_dir);
  std::string path = (std::filesystem::path(folder) /
                      dump_file_name(db_name, include_data, summary.type, dump_timestamp()))
                         .string();
  std::string written =
      db_dump_write(app, context, {kDumpProgressEvent, connection_id, db_name, path, include_data});
  json::Json data = json::Json::object();
  data["filePath"] = written;
  return db_client_ok_reply(std::move(data));
}

json::Json create_backup_work(app::App& app, DbClientContext& context, std::int64_t connection_id,
                              const std::string& db_name, const std::string& backup_name,
                              const std::string& output_dir, const std::string& comment) {
  try {
    // The backup's name is a label trimmed as such: its file is made new, at the first free name.
    std::string name(util::trim_unicode(backup_name));
    if (name.empty()) throw util::Error("备份名称不能为空");
    check_backup_name(name);
    ConnectionSummary summary = read_summary(context, connection_id);
    std::string folder = prepare_output_dir(output_dir);
    std::string written =
        write_backup(app, context, summary, connection_id, db_name, folder, name);
    struct stat info {};
    if (::stat(written.c_str(), &info) != 0) throw util::Error(io_error_text(errno));
    json::Json record;
    try {
      // A caller gone by now gets no backup: neither the file nor its entry.
      if (context.caller_gone.stop_requested()) throw util::Error(std::string(kCallerGone));
      record = insert_backup_row(connection_id, db_name, name, written, info.st_size,
                                 "structure_data", comment);
    } catch (...) {
      // Not in the catalogue: the backup's file goes too, when it is still that file.
      struct stat now {};
      if (::lstat(written.c_str(), &now) == 0 && now.st_dev == info.st_dev &&
          now.st_ino == info.st_ino)
        ::unlink(written.c_str());
      throw;
    }
    emit_dump_progress(app, kBackupProgressEvent, 1, 1, "", "complete");
    return db_client_ok_reply(std::move(record));
  } catch (const db::SqliteError& e) {
    emit_progress_failure(app, kBackupProgressEvent, e.what());
    throw;
  } catch (const util::Error& e) {
    emit_progress_failure(app, kBackupProgressEvent, e.what());
    throw;
  }
}

json::Json execute_sql_file_work(app::App& app, DbClientContext& context,
                                 std::int64_t connection_id, const std::string& db_name,
                                 const std::string& file_path) {
  // The script as named: "a.sql " is another file than "a.sql", never run in its place.
  std::string path = util::name_as_given(file_path);
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec) ||
      std::filesystem::is_directory(path, ec))
    throw util::Error("SQL 文件不存在");
  // Its bytes as they are: the session reads them in its own character set, as its client does.
  const std::unique_ptr<ScriptFile> text = read_script_file(path);
  ConnectionSummary summary = read_summary(context, connection_id);
  return sql_script_execute(app, context, kExecuteSqlProgressEvent, connection_id, db_name,
                            prepare_script_statements(summary.type, *text, path));
}

namespace {

json::Json restore_sqlite_file(app::App& app, const std::string& backup_path,
                               const std::string& target_path, std::stop_token stop,
                               std::optional<std::int64_t> recorded_size) {
  check_sqlite_backup_file(backup_path, recorded_size);
  // The database's copy taken before the restore goes in a scratch folder beside it
  // ("NAME.restore_tmp-XXXXXXXX", its journal with it), removed with the folder however the
  // restore ends (a full disk, a failure of either copy) and, after a kill, by the next start.
  std::optional<util::ScratchFolder> scratch;
  try {
    const std::filesystem::path target(target_path);
    scratch.emplace(target.parent_path().empty() ? "." : target.parent_path(),
                    target.filename().string() + ".restore_tmp-");
  } catch (const util::FileError& e) {
    throw util::Error(e.error_number() == ENOSPC ? sqlite3_errstr(SQLITE_FULL)
                                                 : io_error_text(e.error_number()));
  }
  const std::string safety = (scratch->path() / "copy.db").string();
  // Another program's lock on the database is waited for a few seconds, then the restore is
  // refused, the database as it was.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRestoreLockWait);
  {
    db::Connection from = sqlite_open_read_write(target_path);
    db::Connection to = sqlite_open_read_write(safety);
    copy_sqlite_pages(app, kRestoreProgressEvent, from, to, stop, wait);
  }
  {
    db::Connection from = sqlite_open_read_write(backup_path);
    db::Connection to = sqlite_open_read_write(target_path);
    copy_sqlite_pages(app, kRestoreProgressEvent, from, to, stop, wait);
  }
  json::Json data = json::Json::object();
  data["total"] = 1;
  data["success"] = 1;
  data["errors"] = json::Json::array();
  return db_client_ok_reply(std::move(data));
}

}  // namespace

json::Json sqlite_file_restore(app::App& app, const std::string& backup_path,
                               const std::string& target_path, std::stop_token stop) {
  return restore_sqlite_file(app, backup_path, target_path, stop, std::nullopt);
}

json::Json restore_backup_work(app::App& app, DbClientContext& context, std::int64_t backup_id) {
  json::Json record = get_backup_row(backup_id);
  if (!record["file_path"].is_string()) throw util::Error("备份文件路径无效");
  std::string file_path = record["file_path"];
  if (!util::path_exists(file_path)) throw util::Error("备份文件不存在");
  if (!record["connection_id"].is_number_integer()) throw util::Error("备份连接无效");
  std::int64_t connection_id = record["connection_id"];
  if (!record["db_name"].is_string()) throw util::Error("备份数据库名称无效");
  std::string db_name = record["db_name"];
  ConnectionSummary summary = read_summary(context, connection_id);
  if (summary.type == "sqlite" && file_path.size() >= 3 &&
      file_path.compare(file_path.size() - 3, 3, ".db") == 0) {
    std::string target = sqlite_check_file(summary.host.value_or(""));
    // The size the catalogue recorded: a file cut short (or emptied) since is refused.
    std::optional<std::int64_t> recorded;
    if (record["file_size"].is_number_integer()) recorded = record["file_size"].get<std::int64_t>();
    return restore_sqlite_file(app, file_path, target, context.caller_gone, recorded);
  }
  const std::unique_ptr<ScriptFile> text = read_script_file(file_path);
  return sql_script_execute(app, context, kRestoreProgressEvent, connection_id, db_name,
                            prepare_script_statements(summary.type, *text, file_path));
}

}  // namespace halcyra::db_client
