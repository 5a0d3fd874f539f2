#include "db/query_plans.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "util/files.hpp"

namespace halcyra::db {

namespace {

// The detail lines of the statement's plan; none when SQLite cannot explain it.
std::optional<std::vector<std::string>> explain(sqlite3* connection, std::string_view sql) {
  const std::string text = "EXPLAIN QUERY PLAN " + std::string(sql);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, text.c_str(), static_cast<int>(text.size()), &statement,
                         nullptr) != SQLITE_OK ||
      statement == nullptr) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  std::vector<std::string> details;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* detail = sqlite3_column_text(statement, 3);
    details.emplace_back(detail != nullptr ? reinterpret_cast<const char*>(detail) : "");
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) return std::nullopt;
  return details;
}

// The name a SCAN step reads ("SCAN f USING INDEX i" reads f), none for another step.
std::optional<std::string> scanned_name(const std::string& detail) {
  if (detail.rfind("SCAN ", 0) != 0 || detail == "SCAN CONSTANT ROW") return std::nullopt;
  const std::size_t end = detail.find(' ', 5);
  return detail.substr(5, end == std::string::npos ? std::string::npos : end - 5);
}

bool has_scan(const std::vector<std::string>& plan) {
  for (const std::string& detail : plan)
    if (scanned_name(detail)) return true;
  return false;
}

// The scanned names that are tables of the connection's database, from the schema SQLite holds
// in memory: a table the statement does not name is read through a foreign key or a trigger.
std::vector<std::string> scanned_tables(sqlite3* connection, const std::vector<std::string>& plan) {
  std::vector<std::string> tables;
  for (const std::string& detail : plan) {
    std::optional<std::string> name = scanned_name(detail);
    if (name && sqlite3_table_column_metadata(connection, nullptr, name->c_str(), nullptr,
                                              nullptr, nullptr, nullptr, nullptr,
                                              nullptr) == SQLITE_OK)
      tables.push_back(*name);
  }
  return tables;
}

// The program and the test it runs ("db_tests --gtest_filter=Schema.Steps"), for the report.
std::string process_text() {
  std::string text;
  try {
    std::string line = util::read_file("/proc/self/cmdline", 1 << 16);
    std::size_t at = 0;
    bool first = true;
    while (at < line.size()) {
      std::size_t end = line.find('\0', at);
      if (end == std::string::npos) end = line.size();
      std::string_view argument(line.data() + at, end - at);
      if (first) {
        std::size_t slash = argument.rfind('/');
        text = std::string(slash == std::string_view::npos ? argument : argument.substr(slash + 1));
        first = false;
      } else if (argument.rfind("--gtest_filter=", 0) == 0) {
        text += " " + std::string(argument);
      }
      at = end + 1;
    }
  } catch (const std::exception&) {
  }
  return text;
}

std::string database_name(sqlite3* connection) {
  const char* file = sqlite3_db_filename(connection, "main");
  std::string_view name = file != nullptr ? file : "";
  std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

class Recorder {
 public:
  Recorder() {
    const char* folder = std::getenv("HALCYRA_QUERY_PLANS");
    if (folder != nullptr && *folder != '\0') folder_ = folder;
    on_.store(folder_.has_value(), std::memory_order_relaxed);
  }

  bool on() const { return on_.load(std::memory_order_relaxed); }

  void note(sqlite3* connection, std::string_view sql, const std::source_location& where) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!folder_) return;
    std::string key = std::string(where.file_name()) + ":" + std::to_string(where.line()) + "\n";
    key += sql;
    if (!seen_.insert(std::move(key)).second) return;
    std::optional<std::vector<std::string>> plan = explain(connection, sql);
    if (!plan || (!every_plan_ && !has_scan(*plan))) return;
    if (process_.empty()) process_ = process_text();
    json::Json record = {{"sql", std::string(sql)},
                         {"file", where.file_name()},
                         {"line", where.line()},
                         {"function", where.function_name()},
                         {"database", database_name(connection)},
                         {"plan", *plan},
                         {"tables", scanned_tables(connection, *plan)},
                         {"process", process_}};
    write(json::dump(record) + "\n");
  }

  std::optional<std::string> record_to(std::optional<std::string> folder, bool every_plan) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::optional<std::string> before = std::move(folder_);
    folder_ = std::move(folder);
    every_plan_ = every_plan;
    seen_.clear();
    path_.clear();
    on_.store(folder_.has_value(), std::memory_order_relaxed);
    return before;
  }

 private:
  // One file per process (a child forked after a record names its own), opened for each
  // record and closed again: records are few (one per statement and place), and no
  // descriptor stays open that a test counting its descriptors would see.
  void write(const std::string& line) {
    if (path_.empty() || path_pid_ != ::getpid()) {
      const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
      path_ = *folder_ + "/plans-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) +
              ".jsonl";
      path_pid_ = ::getpid();
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    try {
      util::write_all(fd, line);
    } catch (const std::exception&) {
    }
    ::close(fd);
  }

  std::mutex mutex_;
  std::atomic<bool> on_{false};
  std::optional<std::string> folder_;
  bool every_plan_ = false;
  std::set<std::string> seen_;  // file:line and SQL text of every statement looked at
  std::string process_;
  std::string path_;
  pid_t path_pid_ = 0;
};

// Made on first use and never destroyed: statements may be prepared while the process ends.
Recorder& recorder() {
  static Recorder* instance = new Recorder();
  return *instance;
}

}  // namespace

std::vector<std::string> query_plan(Connection& connection, std::string_view sql) {
  // Prepared as itself first (not through Statement: this is no statement of a store), so one
  // that cannot be prepared throws SQLite's own message.
  sqlite3* handle = connection.handle();
  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  sqlite3_finalize(statement);
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
  std::optional<std::vector<std::string>> plan = explain(handle, sql);
  if (!plan) throw SqliteError(SQLITE_ERROR, "the statement cannot be explained");
  return *plan;
}

namespace query_plans {

bool recording() noexcept {
  return recorder().on();
}

void note(sqlite3* connection, sqlite3_stmt* statement,
          const std::source_location& where) noexcept {
  try {
    const char* sql = sqlite3_sql(statement);
    if (sql != nullptr) recorder().note(connection, sql, where);
  } catch (...) {
  }
}

void note_batch(sqlite3* connection, std::string_view sql,
                const std::source_location& where) noexcept {
  try {
    const std::string text(sql);
    const char* at = text.c_str();
    const char* end = at + text.size();
    while (at < end) {
      sqlite3_stmt* statement = nullptr;
      const char* tail = nullptr;
      const int rc =
          sqlite3_prepare_v2(connection, at, static_cast<int>(end - at), &statement, &tail);
      // A statement the batch itself made impossible to prepare again (a table it dropped)
      // is passed over.
      if (rc == SQLITE_OK && statement != nullptr) note(connection, statement, where);
      sqlite3_finalize(statement);
      if (tail == nullptr || tail <= at) break;
      at = tail;
    }
  } catch (...) {
  }
}

namespace testing {

std::optional<std::string> record_to(std::optional<std::string> folder, bool every_plan) {
  return recorder().record_to(std::move(folder), every_plan);
}

}  // namespace testing

}  // namespace query_plans
}  // namespace halcyra::db
