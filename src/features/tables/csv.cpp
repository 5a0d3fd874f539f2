#include "features/tables/csv.hpp"

#include <algorithm>
#include <cstring>

#include "util/csv_field.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::tables {

namespace {

// The index of the first byte at or after `from` that is not ASCII, or the end.
std::size_t first_non_ascii(std::string_view text, std::size_t from, std::size_t end) {
  std::size_t i = from;
  for (; i + 8 <= end; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < end && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

CsvReader::CsvReader(std::string_view text, char separator)
    : text_(text), separator_(separator) {
  stops_[static_cast<unsigned char>(separator)] = true;
  stops_[static_cast<unsigned char>('\r')] = true;
  stops_[static_cast<unsigned char>('\n')] = true;
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

void CsvReader::check_utf8(std::size_t begin, std::size_t end) const {
  std::size_t from = first_non_ascii(text_, begin, end);
  if (from == end || util::is_valid_utf8(text_.substr(from, end - from))) return;
  // Where: the record (counting from 1), its first line and its first byte.
  std::size_t bad = from;
  for (std::size_t p = from; p < end;) {
    std::size_t before = p;
    char32_t c = util::decode_utf8(text_, p);
    if (c == 0xFFFD && p - before == 1 && static_cast<unsigned char>(text_[before]) >= 0x80) {
      bad = before;
      break;
    }
  }
  const auto line =
      1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(begin), '\n');
  throw util::Error("invalid UTF-8 in record " + std::to_string(record_ + 1) + " (line " +
                    std::to_string(line) + ", byte " + std::to_string(begin) +
                    "): invalid byte at index " + std::to_string(bad - begin));
}

template <bool Keep>
bool CsvReader::read(std::vector<std::string>* fields) {
  const std::size_t n = text_.size();
  const char* s = text_.data();
  while (pos_ < n && (s[pos_] == '\r' || s[pos_] == '\n')) ++pos_;  // blank lines
  if (pos_ >= n) return false;
  const std::size_t start = pos_;
  std::size_t count = 0;
  for (;;) {
    std::string* field = nullptr;
    if constexpr (Keep) {
      if (fields->size() <= count) fields->emplace_back();
      field = &(*fields)[count];
      field->clear();
    }
    if (pos_ < n && s[pos_] == '"') {
      ++pos_;
      for (;;) {  // inside quotes
        const void* q = std::memchr(s + pos_, '"', n - pos_);
        std::size_t end = q ? static_cast<std::size_t>(static_cast<const char*>(q) - s) : n;
        if constexpr (Keep) field->append(s + pos_, end - pos_);
        pos_ = end;
        if (pos_ >= n) break;  // an unclosed quote runs to the end
        ++pos_;                // past the quote
        if (pos_ < n && s[pos_] == '"') {
          if constexpr (Keep) field->push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
    }
    // Unquoted text (or what follows a closing quote) up to the field's end.
    std::size_t end = pos_;
    while (end < n && !stops_[static_cast<unsigned char>(s[end])]) ++end;
    if constexpr (Keep) field->append(s + pos_, end - pos_);
    pos_ = end;
    ++count;
    if (pos_ < n && s[pos_] == separator_) {
      // A table holds at most kMaxTextTableColumns columns: refused at the field past them, before
      // a record of millions of one-letter fields is held.
      if (count == kMaxTextTableColumns)
        throw util::Error("record " + std::to_string(record_ + 1) + " has more than " +
                          std::to_string(kMaxTextTableColumns) + " fields");
      ++pos_;
      continue;
    }
    if (pos_ < n && s[pos_] == '\r') {
      ++pos_;
      if (pos_ < n && s[pos_] == '\n') ++pos_;
    } else if (pos_ < n) {
      ++pos_;  // the LF
    }
    break;
  }
  if constexpr (Keep) fields->resize(count);
  check_utf8(start, pos_);
  ++record_;
  return true;
}

bool CsvReader::next(std::vector<std::string>& fields) { return read<true>(&fields); }
bool CsvReader::skip() { return read<false>(nullptr); }

TableData csv_bytes_to_table_data(std::string_view bytes, const Pager& pager) {
  CsvReader reader(bytes);
  TableData table;
  PageCells cells;
  std::vector<std::string> fields;
  try {
    if (reader.next(fields)) table.headers = fields;
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取 CSV 表头失败: ") + e.what());
  }
  std::uint64_t index = 0;
  try {
    for (;; ++index) {
      if (!pager.takes(index)) {
        if (!reader.skip()) break;
        continue;
      }
      if (!reader.next(fields)) break;
      cells.take(std::max<std::size_t>(fields.size(), 1));
      Row row;
      row.reserve(fields.size());
      for (const std::string& f : fields) {
        std::string_view trimmed = util::trim_unicode(f);
        row.emplace_back(trimmed.empty() ? Cell() : Cell(std::string(trimmed)));
      }
      table.rows.push_back(std::move(row));
    }
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取 CSV 行失败: ") + e.what());
  }
  pager.finish(table, index);
  return table;
}

TableData csv_file_to_table_data(const std::filesystem::path& path, const Pager& pager) {
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const util::FileError& e) {
    throw util::Error(std::string("打开 CSV 失败: ") + e.what());  // a pipe's says its kind
  }
  return csv_bytes_to_table_data(bytes, pager);
}

namespace {

template <class Cells, class Text>
void write_record(std::string& out, const Cells& cells, Text text, char separator = ',') {
  if (cells.empty() || (cells.size() == 1 && text(cells[0]).empty())) {
    out.append("\"\"\n");
    return;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(separator);
    util::append_csv_field(out, text(cells[i]), separator);
  }
  out.push_back('\n');
}

}  // namespace

std::string render_table_csv(const TableData& table) {
  std::string out;
  write_record(out, table.headers, [](const std::string& h) -> std::string_view { return h; });
  const std::size_t width = table.headers.size();
  for (const Row& row : table.rows) {
    if (row.size() != width)
      throw util::Error("写 CSV 行失败: found record with " + std::to_string(row.size()) +
                        " fields, but the previous record has " + std::to_string(width) +
                        " fields");
    write_record(out, row,
                 [](const Cell& c) -> std::string_view { return c ? std::string_view(*c) : ""; });
  }
  if (!util::is_valid_utf8(out)) throw util::Error("CSV 编码失败: invalid utf-8 sequence");
  return out;
}

std::string render_csv_records(const std::vector<std::vector<std::string>>& records,
                               char separator) {
  std::string out;
  for (const auto& record : records)
    write_record(
        out, record, [](const std::string& f) -> std::string_view { return f; }, separator);
  return out;
}

}  // namespace halcyra::tables
