#include "features/tables/formula_refs.hpp"

#include <optional>

namespace halcyra::tables {

namespace {

constexpr std::int64_t kGridRows = 1048576;
constexpr std::int64_t kGridColumns = 16384;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Characters of one name, number or reference (a run ends at an operator, a bracket, a quote).
bool is_run_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '\\' || c == '?' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// One part of a reference: a column (from 1) or a row (from 1), and whether "$" fixes it.
struct RefPart {
  bool fixed = false;
  std::int64_t value = 0;
};

// "$?LETTERS" (a column, up to three letters) or "$?DIGITS" (a row, up to seven digits) at the
// front of text; its length, 0 when there is none or it is off the grid.
std::size_t ref_part(std::string_view text, RefPart& part, bool column) {
  std::size_t i = 0;
  part.fixed = i < text.size() && text[i] == '$';
  if (part.fixed) ++i;
  const std::size_t start = i, longest = column ? 3 : 7;
  part.value = 0;
  for (; i < text.size() && i - start < longest; ++i) {
    const char c = text[i];
    if (column ? !is_letter(c) : !is_digit(c)) break;
    part.value = column ? part.value * 26 + ((c | 0x20) - 'a' + 1) : part.value * 10 + (c - '0');
  }
  if (i == start || part.value < 1 || part.value > (column ? kGridColumns : kGridRows)) return 0;
  return i;
}
std::size_t column_part(std::string_view text, RefPart& part) { return ref_part(text, part, true); }
std::size_t row_part(std::string_view text, RefPart& part) { return ref_part(text, part, false); }

// The part moved by delta, or none when it leaves the grid.
std::optional<std::string> moved(RefPart part, std::int64_t delta, bool column) {
  std::int64_t value = part.fixed ? part.value : part.value + delta;
  if (value < 1 || value > (column ? kGridColumns : kGridRows)) return std::nullopt;
  return (part.fixed ? "$" : "") + (column ? column_letters(static_cast<std::uint64_t>(value - 1)) : std::to_string(value));
}

bool whole_column(std::string_view run, RefPart& part) {
  return !run.empty() && column_part(run, part) == run.size();
}
bool whole_row(std::string_view run, RefPart& part) {
  return !run.empty() && row_part(run, part) == run.size();
}

// Copies a quoted piece (texts in "…", sheet names in '…', a doubled quote inside) from i.
std::size_t copy_quoted(std::string_view f, std::size_t i, std::string& out) {
  const char quote = f[i];
  out.push_back(f[i++]);
  while (i < f.size()) {
    out.push_back(f[i]);
    if (f[i++] == quote) {
      if (i < f.size() && f[i] == quote) {
        out.push_back(f[i++]);
        continue;
      }
      break;
    }
  }
  return i;
}

}  // namespace

std::string column_letters(std::uint64_t column) {
  std::string out;
  for (std::uint64_t n = column + 1; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::string shift_formula_references(std::string_view f, std::int64_t rows,
                                     std::int64_t columns) {
  std::string out;
  out.reserve(f.size() + 8);
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {
      i = copy_quoted(f, i, out);
      continue;
    }
    if (c == '[') {  // a table's columns or another workbook's number, nested brackets too
      int depth = 0;
      do {
        if (f[i] == '[') ++depth;
        else if (f[i] == ']') --depth;
        out.push_back(f[i++]);
      } while (i < f.size() && depth > 0);
      continue;
    }
    if (c == '#') {  // an error constant: #REF!, #N/A, #DIV/0!
      out.push_back(f[i++]);
      while (i < f.size() && (is_letter(f[i]) || is_digit(f[i]) || f[i] == '/' || f[i] == '_'))
        out.push_back(f[i++]);
      if (i < f.size() && (f[i] == '!' || f[i] == '?')) out.push_back(f[i++]);
      continue;
    }
    if (!is_run_char(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < f.size() && is_run_char(f[end])) ++end;
    std::string_view run = f.substr(i, end - i);
    const char next = end < f.size() ? f[end] : '\0';
    // A function's name or a sheet's name is followed by "(" or "!".
    if (next == '(' || next == '!') {
      out += run;
      i = end;
      continue;
    }
    RefPart column, row;
    std::size_t letters = column_part(run, column);
    if (letters > 0 && letters < run.size() &&
        row_part(run.substr(letters), row) == run.size() - letters) {
      auto a = moved(column, columns, true);
      auto b = moved(row, rows, false);
      out += a && b ? *a + *b : "#REF!";
      i = end;
      continue;
    }
    if (next == ':') {  // whole columns (A:C) or whole rows (2:5)
      std::size_t right_end = end + 1;
      while (right_end < f.size() && is_run_char(f[right_end])) ++right_end;
      std::string_view right = f.substr(end + 1, right_end - end - 1);
      const char after = right_end < f.size() ? f[right_end] : '\0';
      RefPart first, last;
      if (after != '(' && after != '!') {
        const bool columns_form = whole_column(run, first) && whole_column(right, last);
        const bool rows_form = !columns_form && whole_row(run, first) && whole_row(right, last);
        if (columns_form || rows_form) {
          const std::int64_t delta = columns_form ? columns : rows;
          auto a = moved(first, delta, columns_form);
          auto b = moved(last, delta, columns_form);
          out += a && b ? *a + ":" + *b : "#REF!";
          i = right_end;
          continue;
        }
      }
    }
    out += run;
    i = end;
  }
  return out;
}

}  // namespace halcyra::tables
