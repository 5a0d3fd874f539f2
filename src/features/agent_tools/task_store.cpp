#include "features/agent_tools/task_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "app/out_of_memory.hpp"
#include "db/connection.hpp"
#include "json/integers.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"

namespace halcyra::agent_tools {

using json::Json;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The conversation's task rows, cancelled ones too: their ids still count for the next id.
constexpr const char* kLoadSql =
    "SELECT task_id, subject, description, active_form, status, owner, blocks, blocked_by, "
    "metadata, created_at, updated_at FROM requirements WHERE conversation_id = ? AND task_id "
    "IS NOT NULL ORDER BY CAST(task_id AS INTEGER) ASC";

constexpr const char* kTabSql =
    "SELECT id, name FROM planner_tabs WHERE project_id = ? ORDER BY id ASC LIMIT 1";
// The conversation's task rows as stored, in the order of the columns an update writes (then
// the creation time), so a save can leave every row that would not change alone.
constexpr const char* kExistingRowsSql =
    "SELECT task_id, subject, description, active_form, status, owner, blocks, blocked_by, "
    "metadata, tab_id, tab_name, updated_at, created_at FROM requirements WHERE conversation_id "
    "= ? AND task_id IS NOT NULL";
constexpr int kWrittenColumns = 11;  // subject … updated_at
constexpr const char* kUpdateSql =
    "UPDATE requirements SET subject = ?, description = ?, active_form = ?, status = ?, "
    "owner = ?, blocks = ?, blocked_by = ?, metadata = ?, tab_id = ?, tab_name = ?, "
    "updated_at = COALESCE(?, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
    "WHERE conversation_id = ? AND task_id = ? RETURNING created_at";
// Only a requirement that is nobody's task yet (no task id; no conversation, or this one)
// is taken over: a row of another conversation's list stays as it is.
constexpr const char* kTakeoverSql =
    "UPDATE requirements SET conversation_id = ?, task_id = ?, project_id = ?, tab_id = ?, "
    "tab_name = ?, subject = ?, description = ?, active_form = ?, status = ?, owner = ?, "
    "blocks = ?, blocked_by = ?, metadata = ?, "
    "updated_at = COALESCE(?, strftime('%Y-%m-%dT%H:%M:%fZ','now')) WHERE id = ? "
    "AND project_id = ? AND (task_id IS NULL OR task_id = '') "
    "AND (conversation_id IS NULL OR conversation_id = '' OR conversation_id = ?) "
    "RETURNING created_at";
constexpr const char* kInsertSql =
    "INSERT INTO requirements (conversation_id, task_id, project_id, tab_id, tab_name, subject, "
    "description, active_form, status, owner, blocks, blocked_by, metadata, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "COALESCE(?, strftime('%Y-%m-%dT%H:%M:%fZ','now')), "
    "COALESCE(?, strftime('%Y-%m-%dT%H:%M:%fZ','now')))";
constexpr const char* kCancelSql =
    "UPDATE requirements SET status = 'cancelled', updated_at = "
    "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE conversation_id = ? AND task_id = ?";

db::Connection open_task_database(const std::string& db_path) {
  try {
    return db::Connection::open(db_path, db::Connection::kMainDatabaseFlags, kBusyTimeoutMs);
  } catch (const std::exception& e) {
    throw util::Error(std::string("无法打开数据库: ") + app::failure_text(e));
  }
}

// ---- reading a row -------------------------------------------------------------------------

// A column's text: none for NULL; a value that is not valid UTF-8 text sets bad.
std::optional<std::string> text_column(const db::Row& row, int index, bool& bad) {
  int type = row.type(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    bad = true;
    return std::nullopt;
  }
  std::string text = row.get<std::string>(index);
  if (!util::is_valid_utf8(text)) {
    bad = true;
    return std::nullopt;
  }
  return text;
}

std::vector<std::string> id_list(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  if (!text) return ids;
  try {
    Json value = json::parse(*text);
    if (!value.is_array()) return ids;
    for (const auto& element : value) {
      if (!element.is_string()) return {};
      ids.push_back(element.get<std::string>());
    }
  } catch (const json::ParseError&) {
    return {};
  }
  return ids;
}

std::int64_t timestamp_ms(const db::Value& stored, std::int64_t now_ms) {
  if (const auto* number = std::get_if<std::int64_t>(&stored)) return *number;
  if (const auto* real = std::get_if<double>(&stored)) {
    const double value = *real;
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
  }
  if (const auto* text = std::get_if<std::string>(&stored)) {
    auto millis = rfc3339_to_millis(*text);
    return millis ? *millis : now_ms;
  }
  return now_ms;
}

std::int64_t timestamp_ms_from_column(const db::Row& row, int index, std::int64_t now_ms) {
  return timestamp_ms(row.get<db::Value>(index), now_ms);
}

std::optional<AgentTask> task_from_row(const db::Row& row) {
  bool bad = false;
  auto task_id = text_column(row, 0, bad);
  auto subject = text_column(row, 1, bad);
  if (bad || !task_id || !subject) return std::nullopt;
  bool bad_description = false;
  auto description = text_column(row, 2, bad_description);
  auto active_form = text_column(row, 3, bad);
  auto status = text_column(row, 4, bad);
  auto owner = text_column(row, 5, bad);
  auto blocks = text_column(row, 6, bad);
  auto blocked_by = text_column(row, 7, bad);
  auto metadata = text_column(row, 8, bad);
  if (bad || !status || *status == "cancelled") return std::nullopt;

  AgentTask task;
  task.task_id = std::move(*task_id);
  task.subject = std::move(*subject);
  task.description = description.value_or("");
  task.active_form = std::move(active_form);
  task.status = *status == "complete" ? "completed" : std::move(*status);
  task.owner = std::move(owner);
  task.blocks = id_list(blocks);
  task.blocked_by = id_list(blocked_by);
  if (metadata) {
    try {
      task.metadata = parse_json_value(*metadata);
    } catch (const json::ParseError&) {
    }
  }
  std::int64_t now = util::unix_millis();
  task.created_at = timestamp_ms_from_column(row, 9, now);
  task.updated_at = timestamp_ms_from_column(row, 10, now);
  return task;
}

// ---- writing -------------------------------------------------------------------------------

struct PlanningTab {
  std::int64_t id = 0;
  std::string name;
};

std::optional<PlanningTab> planning_tab(db::Connection& connection,
                                        const std::string& project_id) {
  try {
    auto statement = connection.prepare(kTabSql);
    statement.bind(1, project_id);
    return statement.query_optional([](const db::Row& row) -> std::optional<PlanningTab> {
      if (row.type(0) != SQLITE_INTEGER || row.type(1) != SQLITE_TEXT) return std::nullopt;
      return PlanningTab{row.get<std::int64_t>(0), row.get<std::string>(1)};
    }).value_or(std::nullopt);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

// One stored row of a task: the values of the columns an update writes, in its order, and the
// stored creation time.
struct StoredRow {
  std::vector<db::Value> written;
  db::Value created_at;
};
// The conversation's stored task rows by task id (a task id given to two rows names both).
using StoredRows = std::map<std::string, std::vector<StoredRow>>;

StoredRows existing_task_rows(db::Connection& connection, const std::string& conversation_id) {
  db::Statement statement;
  try {
    statement = connection.prepare(kExistingRowsSql);
    statement.bind(1, conversation_id);
  } catch (const std::exception& e) {
    throw util::Error(std::string("查询已有任务失败: ") + app::failure_text(e));
  }
  StoredRows rows;
  try {
    while (statement.step()) {
      auto row = statement.row();
      if (row.type(0) != SQLITE_TEXT) continue;
      std::string id = row.get<std::string>(0);
      if (!util::is_valid_utf8(id)) continue;
      StoredRow stored;
      for (int i = 1; i <= kWrittenColumns; ++i) stored.written.push_back(row.get<db::Value>(i));
      stored.created_at = row.get<db::Value>(kWrittenColumns + 1);
      rows[std::move(id)].push_back(std::move(stored));
    }
  } catch (const std::exception&) {
    // The rows gathered so far stand.
  }
  statement.reset();
  return rows;
}

db::Value value_of(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

std::string ids_text(const std::vector<std::string>& ids) {
  return json::dump(json::encode(ids));
}

// The column values shared by the three writing statements.
struct RowValues {
  std::string status;
  std::string blocks;
  std::string blocked_by;
  std::optional<std::string> metadata;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// A task's time as the column stores it, so what is stored reads back as the same
// milliseconds; none (the database's clock then) for a time outside years 1970 to 9999.
std::optional<std::string> stored_time(std::int64_t millis) {
  constexpr std::int64_t kLastMillis = 253402300799999;  // 9999-12-31T23:59:59.999Z
  if (millis < 0 || millis > kLastMillis) return std::nullopt;
  return util::format_rfc3339_millis_z(millis * 1000000);
}

// The row's stored creation time, which an update never changes (a revived or taken-over
// row keeps its own): the task answers it from now on.
std::optional<std::int64_t> returned_created_at(db::Statement& statement, std::int64_t fallback) {
  return statement.query_optional(
      [&](const db::Row& row) { return timestamp_ms_from_column(row, 0, fallback); });
}

// The values an update of the task's row writes, as kExistingRowsSql reads them back; none
// when the update takes the database's clock (no time of the task's own), which always
// changes the row.
std::optional<std::vector<db::Value>> written_values(const AgentTask& task, const RowValues& values,
                                                     const std::optional<std::int64_t>& tab_id,
                                                     const std::optional<std::string>& tab_name) {
  if (!values.updated_at) return std::nullopt;
  db::Value tab = nullptr;
  if (tab_id) tab = *tab_id;
  return std::vector<db::Value>{
      task.subject,       task.description,          value_of(task.active_form),
      values.status,      value_of(task.owner),      values.blocks,
      values.blocked_by,  value_of(values.metadata), tab,
      value_of(tab_name), *values.updated_at};
}

// The task's stored creation time when every row of its id already holds what an update would
// write: the save then leaves them as they are.
std::optional<std::int64_t> unchanged_created_at(
    const std::vector<StoredRow>& stored, const std::optional<std::vector<db::Value>>& written,
    std::int64_t fallback) {
  if (!written) return std::nullopt;
  for (const StoredRow& row : stored)
    if (row.written != *written) return std::nullopt;
  return timestamp_ms(stored.front().created_at, fallback);
}

RowValues row_values(const AgentTask& task) {
  RowValues values;
  values.status = task.status == "completed" ? "complete" : task.status;
  values.blocks = ids_text(task.blocks);
  values.blocked_by = ids_text(task.blocked_by);
  if (task.metadata) values.metadata = json::dump(*task.metadata);
  values.created_at = stored_time(task.created_at);
  values.updated_at = stored_time(task.updated_at);
  return values;
}

// A statement prepared on first use and reused for every task of the save.
class LazyStatement {
 public:
  LazyStatement(db::Connection& connection, const char* sql) : connection_(connection), sql_(sql) {}
  db::Statement& get() {
    if (!statement_) statement_ = connection_.prepare(sql_);
    return *statement_;
  }

 private:
  db::Connection& connection_;
  const char* sql_;
  std::optional<db::Statement> statement_;
};

}  // namespace

std::optional<std::int64_t> rfc3339_to_millis(std::string_view s) {
  std::size_t pos = 0;
  auto number = [&](std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += width;
    out = value;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!(number(4, year) && literal('-') && number(2, month) && literal('-') && number(2, day)))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!(number(2, hour) && literal(':') && number(2, minute) && literal(':') && number(2, second)))
    return std::nullopt;
  int millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 3) millis = millis * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 3; ++i) millis *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!(number(2, oh) && literal(':') && number(2, om)) || oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  // Days from the civil date (proleptic Gregorian calendar).
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

void write_task_diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  try {
    util::write_all(STDERR_FILENO, text);  // one write: lines of parallel calls stay whole
  } catch (const util::FileError&) {
    // No console (a closed standard error): the line is lost, as it may be.
  }
}

std::optional<std::uint64_t> numeric_task_id(std::string_view id) {
  return util::parse_decimal_uint64(id, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int64_t> planning_link(const std::optional<Json>& metadata) {
  auto value = planner_requirement_id_of(metadata);
  if (!value) return std::nullopt;
  if (value->is_number()) return json::integer_as_i64(*value);
  if (!value->is_string()) return std::nullopt;
  return util::parse_decimal_int64(value->get_ref<const std::string&>());
}

TaskStore load(const std::string& db_path, const std::string& conversation_id) {
  if (db_path.empty()) throw util::Error("dbPath 不能为空");
  db::Connection connection = open_task_database(db_path);
  db::Statement statement;
  try {
    statement = connection.prepare(kLoadSql);
  } catch (const std::exception& e) {
    throw util::Error(std::string("查询任务失败: ") + app::failure_text(e));
  }
  try {
    statement.bind(1, conversation_id);
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取任务记录失败: ") + app::failure_text(e));
  }
  TaskStore store;
  std::uint64_t highest = 0;
  bool any_numeric = false;
  try {
    while (statement.step()) {
      auto row = statement.row();
      if (row.type(0) == SQLITE_TEXT) {
        if (auto number = numeric_task_id(row.get<std::string>(0))) {
          any_numeric = true;
          if (*number > highest) highest = *number;
        }
      }
      if (auto task = task_from_row(row)) store.tasks.push_back(std::move(*task));
    }
  } catch (const std::exception&) {
    // A failed step ends the reading; the rows read so far stand.
  }
  statement.reset();
  if (!any_numeric) store.next_id = 1;
  else if (highest == std::numeric_limits<std::uint64_t>::max()) store.next_id = highest;
  else store.next_id = highest + 1;
  return store;
}

void save(const std::string& db_path, const std::string& conversation_id,
          const std::string& project_id, std::vector<AgentTask>& tasks) {
  write_task_diagnostic("[store::save] db_path=" + db_path + " conversation_id=" + conversation_id +
                        " project_id=" + project_id +
                        " tasks_count=" + std::to_string(tasks.size()));
  if (db_path.empty()) throw util::Error("dbPath 不能为空");
  if (util::trim_unicode(project_id).empty())
    throw util::Error("projectId 不能为空，禁止写入无项目归属的任务");
  db::Connection connection = open_task_database(db_path);
  std::optional<db::Transaction> transaction;
  try {
    transaction.emplace(connection, db::TransactionBehavior::Immediate);
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存任务失败: ") + app::failure_text(e));
  }

  auto tab = planning_tab(connection, project_id);
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> tab_name;
  if (tab) {
    tab_id = tab->id;
    tab_name = tab->name;
  }
  StoredRows existing = existing_task_rows(connection, conversation_id);

  LazyStatement update(connection, kUpdateSql);
  LazyStatement takeover(connection, kTakeoverSql);
  LazyStatement insert(connection, kInsertSql);
  std::set<std::string> saved;
  for (auto& task : tasks) {
    saved.insert(task.task_id);
    RowValues values = row_values(task);
    if (auto stored = existing.find(task.task_id); stored != existing.end()) {
      // A task whose rows already hold what the update would write is left alone: a save
      // writes the tasks that changed.
      if (auto created = unchanged_created_at(
              stored->second, written_values(task, values, tab_id, tab_name), task.created_at)) {
        task.created_at = *created;
        continue;
      }
      try {
        update.get().bind_all(task.subject, task.description, task.active_form, values.status,
                              task.owner, values.blocks, values.blocked_by, values.metadata,
                              tab_id, tab_name, values.updated_at, conversation_id, task.task_id);
        if (auto created = returned_created_at(update.get(), task.created_at))
          task.created_at = *created;
      } catch (const std::exception& e) {
        throw util::Error("更新任务失败 (task_id=" + task.task_id + "): " + app::failure_text(e));
      }
      continue;
    }
    if (auto link = planning_link(task.metadata)) {
      std::optional<std::int64_t> created;
      try {
        takeover.get().bind_all(conversation_id, task.task_id, project_id, tab_id, tab_name,
                                task.subject, task.description, task.active_form, values.status,
                                task.owner, values.blocks, values.blocked_by, values.metadata,
                                values.updated_at, *link, project_id, conversation_id);
        created = returned_created_at(takeover.get(), task.created_at);
      } catch (const std::exception& e) {
        throw util::Error("关联 Planning 任务失败 (requirement_id=" + std::to_string(*link) +
                          "): " + app::failure_text(e));
      }
      if (created) {
        task.created_at = *created;
        continue;
      }
    }
    write_task_diagnostic("[store::save] INSERT task_id=" + task.task_id +
                          " conversation_id=" + conversation_id + " project_id=" + project_id +
                          " tab_id=" + (tab_id ? "Some(" + std::to_string(*tab_id) + ")" : "None") +
                          " subject=" + task.subject);
    try {
      insert.get()
          .bind_all(conversation_id, task.task_id, project_id, tab_id, tab_name, task.subject,
                    task.description, task.active_form, values.status, task.owner, values.blocks,
                    values.blocked_by, values.metadata, values.created_at, values.updated_at)
          .execute();
    } catch (const std::exception& e) {
      throw util::Error("插入任务失败 (task_id=" + task.task_id + "): " + app::failure_text(e));
    }
  }

  if (existing.size() > 0) {
    LazyStatement cancel(connection, kCancelSql);
    for (const auto& [id, rows] : existing) {
      if (saved.count(id)) continue;
      // Rows cancelled by an earlier save stay as they are.
      const bool cancelled = std::all_of(rows.begin(), rows.end(), [](const StoredRow& row) {
        const auto* status = std::get_if<std::string>(&row.written[3]);
        return status != nullptr && *status == "cancelled";
      });
      if (cancelled) continue;
      try {
        cancel.get().bind_all(conversation_id, id).execute();
      } catch (const std::exception& e) {
        throw util::Error(std::string("标记删除任务失败: ") + app::failure_text(e));
      }
    }
  }
  try {
    transaction->commit();
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存任务失败: ") + app::failure_text(e));
  }
}

AgentTask add_task(TaskStore& store, std::string subject, std::string description,
                   std::optional<std::string> active_form, std::optional<Json> metadata) {
  if (store.next_id == 0) store.next_id = 1;
  AgentTask task;
  task.task_id = std::to_string(store.next_id);
  if (store.next_id < std::numeric_limits<std::uint64_t>::max()) ++store.next_id;
  task.subject = std::move(subject);
  task.description = std::move(description);
  task.active_form = std::move(active_form);
  task.metadata = std::move(metadata);
  task.status = "pending";
  task.created_at = task.updated_at = util::unix_millis();
  store.tasks.push_back(task);
  return task;
}

std::optional<AgentTask> set_task_status(std::vector<AgentTask>& tasks, std::string_view task_id,
                                         const std::string& status) {
  for (auto& task : tasks) {
    if (task.task_id != task_id) continue;
    task.status = status;
    task.updated_at = util::unix_millis();
    return task;
  }
  return std::nullopt;
}

}  // namespace halcyra::agent_tools
