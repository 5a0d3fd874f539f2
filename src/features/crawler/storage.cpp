#include "features/crawler/storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/out_of_memory.hpp"
#include "features/crawler/text.hpp"
#include "util/csv_field.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/files_open.hpp"

namespace halcyra::crawler {

namespace {

std::string file_name(SaveTarget target, std::string_view item_type, std::string_view stamp) {
  std::string s(stamp);
  switch (target) {
    case SaveTarget::kJsonl: return std::string(item_type) + "_" + s + ".jsonl";
    case SaveTarget::kJson: return std::string(item_type) + "_" + s + ".json";
    case SaveTarget::kCsv: return std::string(item_type) + "_" + s + ".csv";
    case SaveTarget::kSqlite: return "contents_" + s + ".sqlite";
  }
  return {};
}

std::string os_text(int error) { return std::strerror(error); }

[[noreturn]] void fail_write(const std::string& path, int error) {
  throw util::Error("无法写入 " + path + "：" + os_text(error));
}

// Appends bytes, creating the file owner-only when missing; an existing file is never
// truncated.
void append_bytes(const std::string& path, std::string_view bytes) {
  util::UniqueFd fd;
  try {
    // A named pipe or a device is refused at once, never waited on.
    fd = util::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  } catch (const util::NotRegularFileError& e) {
    throw util::Error("无法写入 " + path + "：" + e.what());
  } catch (const util::FileError& e) {
    fail_write(path, e.error_number());
  }
  try {
    util::write_all(fd.get(), bytes);
  } catch (const util::FileError& e) {
    throw util::Error("无法写入 " + path + "：" + e.what());
  }
}

std::string cell_text(const json::Json& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

void save_jsonl(const std::string& path, const json::Json& record) {
  std::string line = json::dump(record);
  line.push_back('\n');
  append_bytes(path, line);
}

// The records of the JSON file at path: none when it is missing or holds only blanks. Anything
// but an array is refused with the file's own fault.
json::Json stored_array(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return json::Json::array();
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::exception& e) {
    throw util::Error("无法读取 " + path + "：" + app::failure_text(e));
  }
  if (!util::is_valid_utf8(text))
    throw util::Error("无法读取 " + path + "：stream did not contain valid UTF-8");
  if (util::trim_unicode(text).empty()) return json::Json::array();
  json::Json list;
  try {
    list = json::parse(text);
  } catch (const std::exception& e) {
    throw util::Error("无法解析 " + path + "：" + app::failure_text(e));
  }
  if (!list.is_array())
    throw util::Error("无法解析 " + path + "：invalid type: " + json::describe_unexpected(list) +
                      ", expected a sequence");
  return list;
}

// One element of the pretty array text: the value's own pretty text one level in.
void append_element(std::string& text, const json::Json& value) {
  text += text.size() > 2 ? ",\n  " : "  ";
  const std::string pretty = json::dump_pretty(value);
  for (char c : pretty) {
    text.push_back(c);
    if (c == '\n') text += "  ";  // strings hold no raw line feed: every one is the layout's
  }
}

void save_csv(const std::string& path, const json::Json& record) {
  std::vector<std::pair<std::string, std::string>> cells;
  for (auto it = record.begin(); it != record.end(); ++it)
    cells.emplace_back(it.key(), cell_text(it.value()));
  std::sort(cells.begin(), cells.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::error_code ec;
  bool header_due = !std::filesystem::exists(path, ec) || ec;
  std::string text;
  auto append_record = [&](auto field_of) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) text.push_back(',');
      util::append_csv_field(text, field_of(cells[i]));
    }
    text.push_back('\n');
  };
  if (header_due) append_record([](const auto& cell) -> std::string_view { return cell.first; });
  append_record([](const auto& cell) -> std::string_view { return cell.second; });
  append_bytes(path, text);
}

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS crawler_items (id INTEGER PRIMARY KEY AUTOINCREMENT, item_type "
    "TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL)";
constexpr const char* kInsert =
    "INSERT INTO crawler_items (item_type, payload, created_at) VALUES (?1, ?2, ?3)";

}  // namespace

struct SqliteOutput::Handles {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  bool in_transaction = false;
  bool closed = false;
  ~Handles() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
};

void SqliteOutput::check(int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw util::Error(sqlite3_errmsg(handles_->db));
}

SqliteOutput::SqliteOutput(const std::string& path) : handles_(std::make_unique<Handles>()) {
  if (sqlite3_open_v2(path.c_str(), &handles_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK)
    throw util::Error("无法打开 SQLite 数据库 " + path + "：" +
                      (handles_->db ? sqlite3_errmsg(handles_->db) : "out of memory"));
  sqlite3_busy_timeout(handles_->db, 5000);
  auto run = [&](const char* statement) {
    char* error = nullptr;
    if (sqlite3_exec(handles_->db, statement, nullptr, nullptr, &error) == SQLITE_OK) return;
    std::string message = error ? error : sqlite3_errmsg(handles_->db);
    sqlite3_free(error);
    throw util::Error(message);
  };
  run("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  run(kCreateTable);
  check(sqlite3_prepare_v2(handles_->db, kInsert, -1, &handles_->insert, nullptr));
}

SqliteOutput::~SqliteOutput() {
  try {
    close();
  } catch (const std::exception&) {
    // The rows committed before stay stored; the run has already failed or stopped.
  }
}

void SqliteOutput::save(std::string_view item_type, std::string_view payload) {
  if (!handles_->in_transaction) {
    check(sqlite3_exec(handles_->db, "BEGIN", nullptr, nullptr, nullptr));
    handles_->in_transaction = true;
  }
  const std::string created = crawler_now_rfc3339();
  sqlite3_stmt* s = handles_->insert;
  sqlite3_bind_text(s, 1, item_type.data(), static_cast<int>(item_type.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 3, created.data(), static_cast<int>(created.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(s);
  const std::string failure = rc == SQLITE_DONE ? "" : sqlite3_errmsg(handles_->db);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) throw util::Error(failure);
}

void SqliteOutput::commit() {
  if (!handles_->in_transaction) return;
  const int rc = sqlite3_exec(handles_->db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(handles_->db);
    sqlite3_exec(handles_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    handles_->in_transaction = false;
    throw util::Error(message);
  }
  handles_->in_transaction = false;
}

void SqliteOutput::close() {
  if (handles_->closed) return;
  handles_->closed = true;
  commit();
  // Back to the ordinary journal: the write-ahead log is folded into the file and removed.
  check(sqlite3_exec(handles_->db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr));
}

std::string JsonArrayOutput::twin_of(const std::string& path) {
  return path + ".jsonl";
}

JsonArrayOutput::JsonArrayOutput(std::string path) : path_(std::move(path)) {}

JsonArrayOutput::~JsonArrayOutput() {
  try {
    close();
  } catch (const std::exception&) {
    // The twin keeps every record saved; the run has already failed or stopped.
  }
}

void JsonArrayOutput::save(const json::Json& record) {
  if (closed_) throw util::Error("无法写入 " + path_ + "：the output is closed");
  if (!twin_.valid()) {
    // A file that is there already must take records: refused now, before any is kept.
    (void)stored_array(path_);
    const std::string twin = twin_of(path_);
    try {
      twin_ = util::open_regular_file(twin, O_WRONLY | O_APPEND | O_CREAT, 0600);
    } catch (const util::FileError& e) {
      fail_write(twin, e.error_number());
    }
  }
  std::string line = json::dump(record);
  line.push_back('\n');
  try {
    util::write_all(twin_.get(), line);
  } catch (const util::FileError& e) {
    throw util::Error("无法写入 " + twin_of(path_) + "：" + e.what());
  }
}

void JsonArrayOutput::close() {
  if (closed_ || !twin_.valid()) {
    closed_ = true;
    return;
  }
  closed_ = true;
  twin_.reset();
  const std::string twin = twin_of(path_);
  std::string text = "[\n";
  for (const json::Json& earlier : stored_array(path_)) append_element(text, earlier);
  std::string lines;
  try {
    lines = util::read_file(twin);
  } catch (const std::exception& e) {
    throw util::Error("无法读取 " + twin + "：" + app::failure_text(e));
  }
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    std::string_view line(lines.data() + at, end - at);
    at = end + 1;
    if (util::trim_unicode(line).empty()) continue;
    try {
      append_element(text, json::parse(line));
    } catch (const json::ParseError&) {
      // A line a killed earlier run left half written holds no whole record.
    }
  }
  text = text.size() > 2 ? text + "\n]" : "[]";
  try {
    util::replace_file_atomically(path_, text, true);
  } catch (const util::Error& e) {
    throw util::Error("无法写入 " + path_ + "：" + e.what());
  }
  std::error_code ignored;
  std::filesystem::remove(twin, ignored);
}

CrawlOutput::CrawlOutput(std::string folder, SaveTarget target, std::string run_stamp)
    : folder_(std::move(folder)), target_(target), stamp_(std::move(run_stamp)) {}

void CrawlOutput::save_json(std::string_view item_type, const json::Json& record) {
  if (target_ == SaveTarget::kJson) {
    auto& output = item_type == "comments" ? json_comments_ : json_contents_;
    if (!output)
      output = std::make_unique<JsonArrayOutput>(
          (std::filesystem::path(folder_) / file_name(target_, item_type, stamp_)).string());
    output->save(record);
    return;
  }
  if (target_ != SaveTarget::kSqlite) {
    crawler_save_json(folder_, target_, item_type, stamp_, record);
    return;
  }
  if (!sqlite_) {
    const std::string path =
        (std::filesystem::path(folder_) / file_name(target_, item_type, stamp_)).string();
    sqlite_ = std::make_unique<SqliteOutput>(path);
  }
  sqlite_->save(item_type, json::dump(record));
}

void CrawlOutput::commit() {
  if (sqlite_) sqlite_->commit();
}

void CrawlOutput::close() {
  if (sqlite_) sqlite_->close();
  sqlite_.reset();
  for (auto* output : {&json_contents_, &json_comments_}) {
    if (*output) (*output)->close();
    output->reset();
  }
}

void crawler_save_json(const std::string& folder, SaveTarget target, std::string_view item_type,
                       std::string_view run_stamp, const json::Json& record) {
  std::string path =
      (std::filesystem::path(folder) / file_name(target, item_type, run_stamp)).string();
  switch (target) {
    case SaveTarget::kJsonl: return save_jsonl(path, record);
    case SaveTarget::kJson: {
      JsonArrayOutput output(path);
      output.save(record);
      output.close();
      return;
    }
    case SaveTarget::kCsv: return save_csv(path, record);
    case SaveTarget::kSqlite: {
      SqliteOutput output(path);
      output.save(item_type, json::dump(record));
      output.close();
      return;
    }
  }
}

}  // namespace halcyra::crawler
