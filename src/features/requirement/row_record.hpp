// Rows of a statement read into a record, or written straight as the record's JSON text, by the
// record's own field list: the select list names the columns in field order, and each field's
// type decides which storage classes its column may hold. No class is converted into another:
//
//   std::int64_t                 INTEGER
//   std::optional<std::int64_t>  NULL or INTEGER
//   double                       INTEGER or REAL (the integer converted)
//   std::string                  TEXT
//   std::optional<std::string>   NULL or TEXT
//
// Anything else fails with the database layer's column-type text ("Invalid column type Null at
// index: 18, name: status"); text that is not UTF-8 fails too. The planning tables (requirements,
// planner tabs, plan records) read every row through here, so a list written as text and a record
// read one by one follow the same rules.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "db/errors.hpp"
#include "db/statement.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "util/text.hpp"

namespace halcyra::requirement {

namespace row_detail {

[[noreturn]] void fail_not_utf8(sqlite3_stmt* statement, int index);

inline std::string_view cell_text(sqlite3_stmt* statement, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  auto length = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
  std::string_view view(text != nullptr ? text : "", length);
  if (!util::is_valid_utf8(view)) fail_not_utf8(statement, index);
  return view;
}

// The list's text, its size running ahead of what is written: room is asked for, written
// through the pointer and its end committed. It grows geometrically and each byte of room is
// filled once, so a large text cell costs one escape pass and no copies beside the growth.
class ListText {
 public:
  explicit ListText(std::string& text) : text_(text), used_(text.size()) {}
  ListText(const ListText&) = delete;
  ListText& operator=(const ListText&) = delete;
  ~ListText() { text_.resize(used_); }

  char* room(std::size_t n) {
    if (text_.size() - used_ < n) grow(n);
    return text_.data() + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
  void append(std::string_view piece) {
    std::memcpy(room(piece.size()), piece.data(), piece.size());
    used_ += piece.size();
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }

 private:
  void grow(std::size_t n) {
    text_.resize(used_);  // only what is written moves to the larger block
    text_.reserve(std::max({used_ + n, text_.capacity() * 2, std::size_t{4096}}));
    text_.resize(text_.capacity());
  }

  std::string& text_;
  std::size_t used_;
};

template <class M>
struct Cell;

template <>
struct Cell<std::int64_t> {
  static std::int64_t read(const db::Row& row, sqlite3_stmt*, int index) {
    return row.get<std::int64_t>(index);
  }
  static void write(ListText& out, const db::Row& row, sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) != SQLITE_INTEGER) (void)row.get<std::int64_t>(index);
    char* o = out.room(24);
    out.commit(std::to_chars(o, o + 24, sqlite3_column_int64(statement, index)).ptr);
  }
};

template <>
struct Cell<double> {
  static double read(const db::Row& row, sqlite3_stmt*, int index) {
    return row.get<double>(index);
  }
  static void write(ListText& out, const db::Row& row, sqlite3_stmt*, int index) {
    const double value = row.get<double>(index);
    out.commit(json::write_f64_at(out.room(json::kF64Room), value));
  }
};

template <>
struct Cell<std::string> {
  static std::string read(const db::Row& row, sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) != SQLITE_TEXT) (void)row.get<std::string>(index);
    return std::string(cell_text(statement, index));
  }
  static void write(ListText& out, const db::Row& row, sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) != SQLITE_TEXT) (void)row.get<std::string>(index);
    const std::string_view text = cell_text(statement, index);
    out.commit(json::write_string_at(out.room(json::string_room(text.size())), text));
  }
};

template <class M>
struct Cell<std::optional<M>> {
  static std::optional<M> read(const db::Row& row, sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
    return Cell<M>::read(row, statement, index);
  }
  static void write(ListText& out, const db::Row& row, sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) == SQLITE_NULL) {
      out.append("null");
      return;
    }
    Cell<M>::write(out, row, statement, index);
  }
};

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(json::RecordTraits<T>::fields)>>;
}

template <class T, class F>
using MemberType = std::decay_t<decltype(std::declval<T&>().*(std::declval<F>().member))>;

// A column past the select list fails as the database layer reports it.
inline void check_width(const db::Row& row, std::size_t needed) {
  if (static_cast<std::size_t>(row.column_count()) < needed)
    (void)row.get<db::Value>(row.column_count());
}

}  // namespace row_detail

// The current row of statement as a T, fields read in order; the first failure ends the read.
template <json::Record T>
T record_from_row(db::Statement& statement) {
  db::Row row = statement.row();
  row_detail::check_width(row, row_detail::field_count<T>());
  T out{};
  int index = 0;
  std::apply(
      [&](const auto&... field) {
        ((out.*(field.member) =
              row_detail::Cell<row_detail::MemberType<T, decltype(field)>>::read(
                  row, statement.handle(), index++)),
         ...);
      },
      json::RecordTraits<T>::fields);
  return out;
}

// Every row of a statement whose values are bound, as the JSON text of an array of T objects
// (keys in field order, every key present), written from the cells without building records.
// A failing row fails the whole list.
template <json::Record T>
std::string rows_as_json(db::Statement& statement) {
  std::vector<std::string> keys;
  std::apply(
      [&](const auto&... field) {
        ((keys.push_back((keys.empty() ? "{\"" : ",\"") + std::string(field.key) + "\":")), ...);
      },
      json::RecordTraits<T>::fields);
  std::string out;
  {
    row_detail::ListText text(out);
    text.put('[');
    statement.reset();
    sqlite3_stmt* handle = statement.handle();
    bool first = true;
    while (statement.step()) {
      db::Row row = statement.row();
      row_detail::check_width(row, keys.size());
      if (!first) text.put(',');
      first = false;
      int index = 0;
      std::apply(
          [&](const auto&... field) {
            ((text.append(keys[static_cast<std::size_t>(index)]),
              row_detail::Cell<row_detail::MemberType<T, decltype(field)>>::write(text, row,
                                                                                    handle, index),
              ++index),
             ...);
          },
          json::RecordTraits<T>::fields);
      text.put('}');
    }
    text.put(']');
  }
  statement.reset();
  return out;
}

}  // namespace halcyra::requirement
