#include "features/db_client/values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <string_view>

#include "json/seeded_map.hpp"
#include "util/base64.hpp"
#include "util/huge_pages.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

std::size_t RowsText::size() const {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  return total;
}

std::string RowsText::joined() const {
  std::string out;
  out.reserve(size());
  for (const auto& piece : pieces) out.append(piece.begin(), piece.end());
  return out;
}

json::Json RowSet::rows_value() const {
  auto copy = rows_text.pieces;
  return json::raw_json_pieces(std::move(copy));
}

json::Json RowSet::take_rows() {
  if (rows_text.pieces.size() == 1) return json::raw_json(std::move(rows_text.pieces.front()));
  return json::raw_json_pieces(std::move(rows_text.pieces));
}

json::Json RowSet::columns_json() const {
  json::Json out = json::Json::array();
  for (const auto& c : columns) out.push_back(c);
  return out;
}

namespace {
// Most values of large results are ASCII; they skip the UTF-8 decoder. Looked at eight bytes at
// a time, and a short value (most cells) with at most two loads that stay inside it.
bool is_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    any |= word;
  }
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    any |= head | tail;
  } else if (n != 0) {
    any |= static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
           static_cast<unsigned char>(p[n - 1]);
  }
  return (any & 0x8080808080808080ull) == 0;
}
// Keys up to this size are copied with one fixed-size move.
constexpr std::size_t kKeyCopy = 32;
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

std::vector<std::string> distinct_column_names(std::vector<std::string> names) {
  std::set<std::string_view> seen(names.begin(), names.end());
  if (seen.size() == names.size()) return names;
  // Every name the result gives, and each one made: a made name never meets another. Each
  // name's next number is kept, so a result of one name many times is named in linear time.
  json::SeededStringSet taken(names.begin(), names.end());
  json::SeededStringMap<std::size_t> next;
  for (std::string& name : names) {
    auto [it, first] = next.try_emplace(name, 2);
    if (first) continue;
    for (std::size_t& n = it->second;; ++n) {
      std::string candidate = name + " (" + std::to_string(n) + ")";
      if (taken.insert(candidate).second) {
        ++n;
        name = std::move(candidate);
        break;
      }
    }
  }
  return names;
}

RowsWriter::RowsWriter(const std::vector<std::string>& columns, Sink* sink)
    : columns_(distinct_column_names(columns)), sink_(sink) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    std::string k = i == 0 ? "" : ",";
    json::write_string(k, columns_[i]);
    k += ':';
    // Room past the key's end, so that a short key is copied with one fixed-size move.
    k.reserve(k.size() + kKeyCopy);
    keys_.push_back(std::move(k));
  }
  out_.put('[');
}

namespace {
// Past this size a text's room is asked for in huge pages: a million-row result spends a fifth
// of its time in the page faults of 4 KiB pages.
constexpr std::size_t kHugeRoomFrom = std::size_t{4} << 20;
// The rows' blocks: past kHugeRoomFrom the rows take one block of this size at once, and a
// full block is cut off as a finished piece rather than copied into a larger one. At this
// size the allocator maps each block on its own, so a freed block goes back to the system.
constexpr std::size_t kPieceBytes = std::size_t{32} << 20;
// A block holding less than this grows instead of being cut (a single very long cell).
constexpr std::size_t kCutFrom = std::size_t{1} << 20;
// Room is made (and zero-filled) this much at a time, ahead of the writes that fill it.
constexpr std::size_t kRoomStep = std::size_t{256} << 10;
// Strings up to this size are written straight into the rows.
constexpr std::size_t kDirectString = 4096;
// Longer ones are escaped this much at a time (cut at a character's start).
constexpr std::size_t kEscapedSlice = std::size_t{64} << 10;
}  // namespace

void RowsWriter::Buffer::grow(std::size_t n) {
  const std::size_t need = used_ + n;
  if (need > bytes_.capacity()) {
    // A full block of the rows is cut off; the text goes on in a fresh one.
    if (cuts_ && used_ >= kCutFrom) {
      bytes_.resize(used_);
      done_.push_back(std::move(bytes_));
      bytes_ = {};
      used_ = 0;
      bytes_.reserve(std::max(n, kPieceBytes));
      util::advise_huge_pages(bytes_.data(), bytes_.capacity());
    } else {
      std::size_t capacity = std::max({need, 2 * bytes_.capacity(), std::size_t{256}});
      if (cuts_ && capacity >= kHugeRoomFrom) capacity = std::max(capacity, kPieceBytes);
      std::vector<std::uint8_t> bigger;
      bigger.reserve(capacity);
      if (capacity >= kHugeRoomFrom) util::advise_huge_pages(bigger.data(), capacity);
      bigger.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(used_));
      bytes_.swap(bigger);
    }
  }
  bytes_.resize(std::min(bytes_.capacity(), used_ + std::max(n, kRoomStep)));
}

void RowsWriter::Buffer::append(std::string_view text) {
  if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
  used_ += text.size();
}

std::vector<std::vector<std::uint8_t>> RowsWriter::Buffer::take() {
  bytes_.resize(used_);
  used_ = 0;
  done_.push_back(std::move(bytes_));
  bytes_ = {};
  return std::move(done_);
}

void RowsWriter::begin_row() {
  char* o = out_.room(2);
  if (rows_ > 0) *o++ = ',';
  *o++ = '{';
  out_.commit(o);
}

void RowsWriter::end_row() {
  out_.put('}');
  ++rows_;
  if (sink_ && out_.used() >= kSentBlockBytes)
    out_.drain([&](const std::vector<std::string_view>& pieces) { sink_->rows(columns_, pieces); });
}

RowsWriter::Cell RowsWriter::cell(std::size_t column, std::size_t room) {
  const std::string& k = keys_[column];
  char* o = out_.room(k.size() + kKeyCopy + room);
  std::memcpy(o, k.data(), k.size() <= kKeyCopy ? kKeyCopy : k.size());
  return {out_, o + k.size()};
}

void RowsWriter::null(std::size_t column) {
  auto [out, o] = cell(column, 4);
  std::memcpy(o, "null", 4);
  out.commit(o + 4);
}

void RowsWriter::put_string(std::size_t column, std::string_view text) {
  if (text.size() <= kDirectString) {
    auto [out, o] = cell(column, json::string_room(text.size()));
    out.commit(json::write_string_at(o, text));
    return;
  }
  // A long string is escaped slice by slice straight where it goes, never as a whole second
  // copy: a value of control bytes grows six times as it is escaped, and that is all it costs.
  auto [out, o] = cell(column, 1);
  *o++ = '"';
  out.commit(o);
  while (!text.empty()) {
    std::size_t n = std::min(kEscapedSlice, text.size());
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    char* at = out.room(json::string_room(n));
    char* end = json::write_string_at(at, text.substr(0, n));
    // The slice's own quotes go: the string's are written once, around all of it.
    std::memmove(at, at + 1, static_cast<std::size_t>(end - at - 2));
    out.commit(end - 2);
    text.remove_prefix(n);
  }
  out.put('"');
}

void RowsWriter::put_written(std::size_t column) {
  auto [out, o] = cell(column, scratch_.size());
  std::memcpy(o, scratch_.data(), scratch_.size());
  out.commit(o + scratch_.size());
}

void RowsWriter::bytes(std::size_t column, std::string_view value) {
  if (is_ascii(value) || util::is_valid_utf8(value))
    put_string(column, value);
  else
    put_string(column, util::base64_encode(value));
}

void RowsWriter::text(std::size_t column, std::string_view value) {
  if (is_ascii(value))
    put_string(column, value);
  else
    put_string(column, util::to_valid_utf8(value));
}

void RowsWriter::integer(std::size_t column, std::int64_t value) {
  auto [out, o] = cell(column, 24);
  out.commit(std::to_chars(o, o + 24, value).ptr);
}

void RowsWriter::real(std::size_t column, double value) {
  // The writer gives "null" for values that are not finite, as double_to_json does.
  auto [out, o] = cell(column, json::kF64Room);
  out.commit(json::write_f64_at(o, value));
}

void RowsWriter::value(std::size_t column, const json::Json& value) {
  scratch_.clear();
  json::dump_to(scratch_, value);
  put_written(column);
}

void RowsWriter::json_text(std::size_t column, std::string_view text) {
  auto [out, o] = cell(column, text.size());
  if (!text.empty()) std::memcpy(o, text.data(), text.size());
  out.commit(o + text.size());
}

RowsText RowsWriter::finish() {
  out_.put(']');
  return RowsText{out_.take()};
}

}  // namespace halcyra::db_client
