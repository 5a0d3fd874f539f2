#include "features/db_client/values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include "util/base64.hpp"
#include "util/huge_pages.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

json::Json RowSet::columns_json() const {
  json::Json out = json::Json::array();
  for (const auto& c : columns) out.push_back(c);
  return out;
}

namespace {
// Most values of large results are ASCII; they skip the UTF-8 decoder.
bool is_ascii(std::string_view bytes) {
  unsigned char any = 0;
  for (char c : bytes) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}
// A cell that is ASCII without a byte the JSON writer escapes (control characters, quote,
// backslash): written between quotes as it stands, which is what write_string would give,
// without setting up the writer for every cell.
bool plain_ascii(std::string_view bytes) {
  bool plain = true;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    plain &= u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  }
  return plain;
}

void put_plain(std::string& out, std::string_view value) {
  out += '"';
  out.append(value);
  out += '"';
}

}  // namespace

json::Json bytes_to_json_text(std::string_view bytes) {
  if (is_ascii(bytes) || util::is_valid_utf8(bytes)) return json::Json(std::string(bytes));
  return json::Json(util::base64_encode(bytes));
}

json::Json text_to_json(std::string_view text) {
  if (is_ascii(text)) return json::Json(std::string(text));
  return json::Json(util::to_valid_utf8(text));
}

json::Json double_to_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

RowsWriter::RowsWriter(const std::vector<std::string>& columns) {
  std::set<std::string_view> seen(columns.begin(), columns.end());
  distinct_ = seen.size() == columns.size();
  auto key_text = [](std::string_view name) {
    std::string k;
    json::write_string(k, name);
    k += ':';
    return k;
  };
  if (distinct_) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      keys_.push_back((i == 0 ? "" : ",") + key_text(columns[i]));
  } else {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto place = std::find_if(places_.begin(), places_.end(), [&](const auto& p) {
        return columns[p.second.front()] == columns[i];
      });
      if (place == places_.end())
        places_.push_back({key_text(columns[i]), {i}});
      else
        place->second.push_back(i);
    }
    cells_.resize(columns.size());
    given_.resize(columns.size());
  }
  out_ = "[";
}

namespace {
// Past this size the text grows by doubling into room asked for in huge pages: a million-row
// result spends a fifth of its time in the page faults of 4 KiB pages.
constexpr std::size_t kHugeRoomFrom = std::size_t{4} << 20;
// The room a row is expected to fit in; a longer row grows the text the ordinary way.
constexpr std::size_t kRowRoom = std::size_t{64} << 10;
}  // namespace

void RowsWriter::grow() {
  std::string bigger;
  bigger.reserve(out_.capacity() * 2);
  util::advise_huge_pages(bigger);
  bigger.append(out_);
  out_.swap(bigger);
}

void RowsWriter::begin_row() {
  if (out_.size() >= kHugeRoomFrom && out_.capacity() - out_.size() < kRowRoom) grow();
  if (rows_ > 0) out_ += ',';
  out_ += '{';
  if (!distinct_) std::fill(given_.begin(), given_.end(), false);
}

void RowsWriter::end_row() {
  if (!distinct_) {
    bool first = true;
    for (const auto& [key_text, columns] : places_) {
      // The value of the last column of that name the row gave.
      auto last =
          std::find_if(columns.rbegin(), columns.rend(), [&](std::size_t c) { return given_[c]; });
      if (last == columns.rend()) continue;
      if (!first) out_ += ',';
      first = false;
      out_ += key_text;
      out_ += cells_[*last];
    }
  }
  out_ += '}';
  ++rows_;
}

std::string& RowsWriter::key(std::size_t column) {
  if (distinct_) {
    out_ += keys_[column];
    return out_;
  }
  given_[column] = true;
  cells_[column].clear();
  return cells_[column];
}

void RowsWriter::bytes(std::size_t column, std::string_view value) {
  std::string& out = key(column);
  if (plain_ascii(value))
    put_plain(out, value);
  else if (is_ascii(value) || util::is_valid_utf8(value))
    json::write_string(out, value);
  else
    json::write_string(out, util::base64_encode(value));
}

void RowsWriter::text(std::size_t column, std::string_view value) {
  std::string& out = key(column);
  if (plain_ascii(value))
    put_plain(out, value);
  else if (is_ascii(value))
    json::write_string(out, value);
  else
    json::write_string(out, util::to_valid_utf8(value));
}

void RowsWriter::integer(std::size_t column, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  key(column).append(digits, end);
}

void RowsWriter::real(std::size_t column, double value) {
  // The writer gives "null" for values that are not finite, as double_to_json does.
  json::write_f64(key(column), value);
}

void RowsWriter::value(std::size_t column, const json::Json& value) {
  json::dump_to(key(column), value);
}

std::string RowsWriter::finish() {
  out_ += ']';
  return std::move(out_);
}

}  // namespace halcyra::db_client
