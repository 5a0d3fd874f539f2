// Prepared statements over the SQLite C API: binding by position and by name, stepping, and
// typed reads of the current row.
//
// Every failure throws db::SqliteError whose what() is the text callers show after
// "Database error: ": SQLite's own message for a failing statement, or the fixed texts below
// for misuse found here (no row where one is required, a row where none is allowed, a value
// of the wrong type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "db/errors.hpp"

namespace halcyra::db {

using Blob = std::vector<std::uint8_t>;

// SQL text and the place in the source that passed it to the database layer: every statement
// is prepared from one, and the place goes with the statement's query plan when plans are
// recorded (db/query_plans.hpp). Made implicitly from any text at the caller's own line; a
// helper that passes its caller's text on takes a Sql itself, so the place stays the caller's.
class Sql {
 public:
  template <class T>
    requires std::is_convertible_v<const T&, std::string_view>
  Sql(const T& text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

// A query that must give a row gave none ("Query returned no rows"). Callers that turn a
// missing row into "not found" catch this type.
class QueryReturnedNoRows : public SqliteError {
 public:
  QueryReturnedNoRows();
};

// One SQLite value as stored: NULL, integer, real, text or blob.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// SQLite's name of a storage class, as column type errors show it ("Integer", "Null", ...).
const char* storage_class_name(int sqlite_type);

class Statement;

// The current row of a stepped statement; valid until the statement steps again or resets.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  int column_count() const;
  std::string column_name(int index) const;
  // The index of the column of that name; throws "Invalid column name: NAME".
  int column_index(std::string_view name) const;
  bool is_null(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int index) const;

  // Typed read. T is std::int64_t, int, bool, double, std::string, Blob, Value or
  // std::optional of one of them (NULL gives nothing). A value of another storage class
  // throws "Invalid column type Text at index: 2, name: title"; integers and reals are
  // accepted for double, only integers for the integral types.
  template <class T>
  T get(int index) const;
  template <class T>
  T get(std::string_view name) const {
    return get<T>(column_index(name));
  }

 private:
  void check_index(int index) const;
  std::int64_t read_int64(int index) const;
  int read_int(int index) const;
  double read_double(int index) const;
  std::string read_text(int index) const;
  Blob read_blob(int index) const;
  Value read_value(int index) const;

  sqlite3_stmt* statement_;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
T Row::get(int index) const {
  check_index(index);
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(index)) return std::nullopt;
    return get<typename T::value_type>(index);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_int64(index);
  } else if constexpr (std::is_same_v<T, int>) {
    return read_int(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_int64(index) != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(index);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return read_blob(index);
  } else if constexpr (std::is_same_v<T, Value>) {
    return read_value(index);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

// A prepared statement; move-only, finalized with the object.
class Statement {
 public:
  Statement() = default;
  // Prepares the first statement of sql; text after it (other than blanks and comments)
  // throws "Multiple statements provided".
  Statement(sqlite3* connection, Sql sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return statement_; }
  std::string_view sql() const;
  int parameter_count() const;
  // The index of a named parameter (":name", "@name", "$name" or "?7", the prefix included);
  // throws "Invalid parameter name: NAME".
  int parameter_index(std::string_view name) const;
  int column_count() const;
  std::string column_name(int index) const;

  // Binds one value by its 1-based position or by its name. T is an integral type, bool,
  // double, a text (std::string, std::string_view, const char*), Blob or a byte span, Value,
  // nullptr, std::nullopt or std::optional of one of these (nothing binds NULL).
  template <class T>
  Statement& bind(int index, const T& value);
  template <class T>
  Statement& bind(std::string_view name, const T& value) {
    return bind(parameter_index(name), value);
  }
  // Binds every argument in order to ?1, ?2, ... after clearing earlier bindings; the count
  // must equal the statement's parameters ("Wrong number of parameters passed to query. Got
  // 1, needed 2").
  template <class... Args>
  Statement& bind_all(const Args&... values);
  Statement& clear_bindings();

  // Steps once: true when a row is ready (read it with row()), false when the statement has
  // run to its end. Throws SQLite's error.
  bool step();
  Row row() const { return Row(statement_); }
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  // Runs to completion and answers the number of changed rows; a statement that returns a
  // row throws "Execute returned results - did you mean to call query?".
  int execute();
  // Calls fn(const Row&) for every row.
  template <class F>
  void for_each(F&& fn);
  // The rows mapped by fn(const Row&), in order.
  template <class F>
  auto query_map(F&& fn) -> std::vector<std::invoke_result_t<F, const Row&>>;
  // fn applied to the first row; no row throws QueryReturnedNoRows.
  template <class F>
  auto query_row(F&& fn) -> std::invoke_result_t<F, const Row&>;
  // fn applied to the first row, or nothing.
  template <class F>
  auto query_optional(F&& fn) -> std::optional<std::invoke_result_t<F, const Row&>>;

 private:
  // Resets the statement when a query helper ends, so no read stays open on the file.
  class ResetOnExit {
   public:
    explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
    ~ResetOnExit() { sqlite3_reset(statement_); }

   private:
    sqlite3_stmt* statement_;
  };

  void require_prepared() const;
  void check_bind(int rc) const;
  void bind_null(int index);
  void bind_int64(int index, std::int64_t value);
  void bind_uint64(int index, std::uint64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::span<const std::uint8_t> value);
  void bind_value(int index, const Value& value);
  void check_parameter_count(int given) const;
  [[noreturn]] void throw_last_error() const;

  sqlite3_stmt* statement_ = nullptr;
};

template <class T>
Statement& Statement::bind(int index, const T& value) {
  require_prepared();
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::is_optional<U>::value) {
    if (value) return bind(index, *value);
    bind_null(index);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    bind_null(index);
  } else if constexpr (std::is_same_v<U, bool>) {
    bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<U>) {
    bind_uint64(index, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, Value>) {
    bind_value(index, value);
  } else if constexpr (std::is_same_v<U, Blob>) {
    bind_blob(index, std::span<const std::uint8_t>(value));
  } else if constexpr (std::is_same_v<U, std::span<const std::uint8_t>>) {
    bind_blob(index, value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    bind_text(index, std::string_view(value));
  } else {
    static_assert(sizeof(U) == 0, "unsupported parameter type");
  }
  return *this;
}

template <class... Args>
Statement& Statement::bind_all(const Args&... values) {
  require_prepared();
  check_parameter_count(static_cast<int>(sizeof...(Args)));
  clear_bindings();
  int index = 0;
  (bind(++index, values), ...);
  return *this;
}

template <class F>
void Statement::for_each(F&& fn) {
  reset();
  ResetOnExit reset_on_exit(statement_);
  while (step()) fn(row());
}

template <class F>
auto Statement::query_map(F&& fn) -> std::vector<std::invoke_result_t<F, const Row&>> {
  std::vector<std::invoke_result_t<F, const Row&>> rows;
  for_each([&](const Row& row) { rows.push_back(fn(row)); });
  return rows;
}

template <class F>
auto Statement::query_row(F&& fn) -> std::invoke_result_t<F, const Row&> {
  reset();
  ResetOnExit reset_on_exit(statement_);
  if (!step()) throw QueryReturnedNoRows();
  return fn(row());
}

template <class F>
auto Statement::query_optional(F&& fn) -> std::optional<std::invoke_result_t<F, const Row&>> {
  reset();
  ResetOnExit reset_on_exit(statement_);
  if (!step()) return std::nullopt;
  return fn(row());
}

}  // namespace halcyra::db
