#include "db/statement.hpp"

#include <limits>

#include "db/query_plans.hpp"
#include "util/error_texts.hpp"

namespace halcyra::db {

namespace {

constexpr const char* kMultipleStatements = "Multiple statements provided";

bool only_blanks_and_comments(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (text.compare(i, 2, "--") == 0) {
      std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.compare(i, 2, "/*") == 0) {
      std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

QueryReturnedNoRows::QueryReturnedNoRows() : SqliteError(SQLITE_DONE, util::kQueryReturnedNoRows) {}

const char* storage_class_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// ---- Row ----

int Row::column_count() const {
  return sqlite3_column_count(statement_);
}

std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(statement_, index);
  return name != nullptr ? name : "";
}

int Row::column_index(std::string_view name) const {
  int count = column_count();
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(statement_, i);
    if (column != nullptr && name == column) return i;
  }
  throw SqliteError(SQLITE_RANGE, "Invalid column name: " + std::string(name));
}

bool Row::is_null(int index) const {
  return type(index) == SQLITE_NULL;
}

int Row::type(int index) const {
  check_index(index);
  return sqlite3_column_type(statement_, index);
}

void Row::check_index(int index) const {
  if (index < 0 || index >= column_count())
    throw SqliteError(SQLITE_RANGE, "Invalid column index: " + std::to_string(index));
}

namespace {

[[noreturn]] void throw_invalid_type(sqlite3_stmt* statement, int index) {
  const char* name = sqlite3_column_name(statement, index);
  throw SqliteError(SQLITE_MISMATCH, std::string("Invalid column type ") +
                                         storage_class_name(sqlite3_column_type(statement, index)) +
                                         " at index: " + std::to_string(index) +
                                         ", name: " + (name != nullptr ? name : ""));
}

}  // namespace

std::int64_t Row::read_int64(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_INTEGER)
    throw_invalid_type(statement_, index);
  return sqlite3_column_int64(statement_, index);
}

int Row::read_int(int index) const {
  std::int64_t value = read_int64(index);
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    throw SqliteError(SQLITE_RANGE, "Integer " + std::to_string(value) +
                                        " is out of range at index " + std::to_string(index));
  return static_cast<int>(value);
}

double Row::read_double(int index) const {
  int type = sqlite3_column_type(statement_, index);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(statement_, index);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(statement_, index));
  throw_invalid_type(statement_, index);
}

std::string Row::read_text(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_TEXT) throw_invalid_type(statement_, index);
  const unsigned char* text = sqlite3_column_text(statement_, index);
  int length = sqlite3_column_bytes(statement_, index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

Blob Row::read_blob(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_BLOB) throw_invalid_type(statement_, index);
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
  int length = sqlite3_column_bytes(statement_, index);
  return Blob(bytes, bytes + length);
}

Value Row::read_value(int index) const {
  switch (sqlite3_column_type(statement_, index)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement_, index);
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement_, index);
    case SQLITE_TEXT:
      return read_text(index);
    case SQLITE_BLOB:
      return read_blob(index);
    default:
      return nullptr;
  }
}

// ---- Statement ----

Statement::Statement(sqlite3* connection, Sql given) {
  const std::string_view sql = given.text();
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement_, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    throw SqliteError(sqlite3_extended_errcode(connection), sqlite3_errmsg(connection));
  }
  std::string_view rest = tail != nullptr ? sql.substr(static_cast<std::size_t>(tail - sql.data()))
                                          : std::string_view();
  if (!only_blanks_and_comments(rest)) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    throw SqliteError(SQLITE_MISUSE, kMultipleStatements);
  }
  // Text with nothing to run (blanks, comments) prepares to no statement at all.
  if (statement_ == nullptr) throw SqliteError(SQLITE_MISUSE, "no statement to run");
  if (query_plans::recording()) query_plans::note(connection, statement_, given.where());
}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

std::string_view Statement::sql() const {
  const char* text = statement_ != nullptr ? sqlite3_sql(statement_) : nullptr;
  return text != nullptr ? std::string_view(text) : std::string_view();
}

int Statement::parameter_count() const {
  require_prepared();
  return sqlite3_bind_parameter_count(statement_);
}

int Statement::parameter_index(std::string_view name) const {
  require_prepared();
  int index = sqlite3_bind_parameter_index(statement_, std::string(name).c_str());
  if (index == 0) throw SqliteError(SQLITE_RANGE, "Invalid parameter name: " + std::string(name));
  return index;
}

int Statement::column_count() const {
  require_prepared();
  return sqlite3_column_count(statement_);
}

std::string Statement::column_name(int index) const {
  require_prepared();
  return Row(statement_).column_name(index);
}

Statement& Statement::clear_bindings() {
  require_prepared();
  sqlite3_clear_bindings(statement_);
  return *this;
}

bool Statement::step() {
  require_prepared();
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_last_error();
}

void Statement::reset() {
  require_prepared();
  sqlite3_reset(statement_);
}

int Statement::execute() {
  reset();
  ResetOnExit reset_on_exit(statement_);
  if (step()) throw SqliteError(SQLITE_MISUSE, util::kExecuteReturnedResults);
  return sqlite3_changes(sqlite3_db_handle(statement_));
}

void Statement::require_prepared() const {
  if (statement_ == nullptr) throw SqliteError(SQLITE_MISUSE, "statement is not prepared");
}

void Statement::check_bind(int rc) const {
  if (rc == SQLITE_RANGE) throw SqliteError(rc, "Invalid parameter index");
  if (rc != SQLITE_OK) throw_last_error();
}

void Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(statement_, index));
}

void Statement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(statement_, index, value));
}

void Statement::bind_uint64(int index, std::uint64_t value) {
  // SQLite integers are signed 64-bit; a larger value cannot be stored exactly.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw SqliteError(SQLITE_RANGE, "out of range integral type conversion attempted");
  bind_int64(index, static_cast<std::int64_t>(value));
}

void Statement::bind_double(int index, double value) {
  check_bind(sqlite3_bind_double(statement_, index, value));
}

void Statement::bind_text(int index, std::string_view value) {
  check_bind(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  check_bind(sqlite3_bind_blob64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

void Statement::bind_value(int index, const Value& value) {
  std::visit(
      [&](const auto& held) {
        using H = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<H, std::nullptr_t>)
          bind_null(index);
        else if constexpr (std::is_same_v<H, std::int64_t>)
          bind_int64(index, held);
        else if constexpr (std::is_same_v<H, double>)
          bind_double(index, held);
        else if constexpr (std::is_same_v<H, std::string>)
          bind_text(index, held);
        else
          bind_blob(index, std::span<const std::uint8_t>(held));
      },
      value);
}

void Statement::check_parameter_count(int given) const {
  int needed = sqlite3_bind_parameter_count(statement_);
  if (given != needed)
    throw SqliteError(SQLITE_RANGE, "Wrong number of parameters passed to query. Got " +
                                        std::to_string(given) + ", needed " +
                                        std::to_string(needed));
}

void Statement::throw_last_error() const {
  sqlite3* connection = sqlite3_db_handle(statement_);
  throw SqliteError(sqlite3_extended_errcode(connection), sqlite3_errmsg(connection));
}

}  // namespace halcyra::db
