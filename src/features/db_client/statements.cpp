#include "features/db_client/statements.hpp"

#include <utility>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

enum class Mode { Normal, Single, Double, Backtick, LineComment, BlockComment, Dollar };

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length in bytes of the UTF-8 character that starts with lead (1 for stray bytes).
std::size_t char_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::size_t char_length_at(std::string_view text, std::size_t pos) {
  return std::min(char_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
}

// The length of a dollar tag starting at pos ("$$" or "$word$"), 0 when none opens there.
std::size_t dollar_tag_length(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < text.size() && is_word_byte(text[i])) ++i;
  if (i < text.size() && text[i] == '$') return i - pos + 1;
  return 0;
}

// Follows the words of one statement to tell when a ";" is inside a compound body: a trigger,
// procedure, function or event whose BEGIN … END holds statements of its own (SQLite and
// MariaDB dumps write triggers so). CASE … END nests inside; END IF / LOOP / WHILE / REPEAT
// close blocks that opened without a counted word, END CASE closes its CASE.
class BodyDepth {
 public:
  void word(std::string_view text) {
    std::string w = util::to_ascii_lower(text);
    std::size_t index = words_++;
    if (index == 0) {
      create_ = w == "create";
      return;
    }
    if (create_ && !decided_) {
      static constexpr std::string_view kModifiers[] = {
          "or", "replace", "temp", "temporary", "definer", "algorithm", "undefined",
          "merge", "sql", "security", "invoker", "aggregate", "if", "not", "exists"};
      for (std::string_view modifier : kModifiers)
        if (w == modifier) return;
      decided_ = true;
      body_ = w == "trigger" || w == "procedure" || w == "function" || w == "event";
      return;
    }
    if (!body_) return;
    bool after_end = std::exchange(after_end_, false);
    if (after_end && (w == "if" || w == "loop" || w == "while" || w == "repeat")) {
      ++depth_;
    } else if (after_end && w == "case") {
    } else if (w == "begin" || w == "case") {
      ++depth_;
    } else if (w == "end" && depth_ > 0) {
      --depth_;
      after_end_ = true;
    }
  }
  // Any other character outside quotes and comments (not blanks) ends an END's reach.
  void other(char c) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') after_end_ = false;
  }
  bool inside() const { return depth_ > 0; }
  void reset() { *this = BodyDepth(); }

 private:
  std::size_t words_ = 0;
  bool create_ = false, decided_ = false, body_ = false, after_end_ = false;
  int depth_ = 0;
};

void flush(std::string& buffer, std::vector<std::string>& out) {
  std::string_view trimmed = util::trim_unicode(buffer);
  if (!trimmed.empty()) out.emplace_back(trimmed);
  buffer.clear();
}

}  // namespace

std::vector<std::string> sql_split_statements(std::string_view text) {
  std::vector<std::string> out;
  std::string delimiter = ";";
  std::string buffer;
  std::string dollar_tag;
  Mode mode = Mode::Normal;
  BodyDepth body;
  bool line_start = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (mode == Mode::Normal && line_start) {
      std::size_t p = pos;
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) ++p;
      std::size_t end = text.find('\n', p);
      std::string_view line = text.substr(p, end == std::string_view::npos ? end : end - p);
      if (line.size() > 8 && util::starts_with_ascii_case_insensitive(line, "delimiter")) {
        std::string_view rest = util::trim_unicode(line.substr(9));
        if (!rest.empty()) {
          delimiter = std::string(rest);
          pos = end == std::string_view::npos ? text.size() : end + 1;
          continue;
        }
      }
    }
    if (mode == Mode::Normal && text.substr(pos, delimiter.size()) == delimiter &&
        !(delimiter == ";" && body.inside())) {
      flush(buffer, out);
      body.reset();
      pos += delimiter.size();
      line_start = false;
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      std::size_t n = char_length_at(text, pos);
      buffer.append(text.substr(pos, n));
      pos += n;
      line_start = false;
      continue;
    }
    char c = text[pos];
    char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
    bool has_next = pos + 1 < text.size();
    auto take = [&](std::size_t n) {
      buffer.append(text.substr(pos, n));
      line_start = n == 1 && c == '\n';
      pos += n;
    };
    // A backslash copies the character after it, whole, inside the three quote modes.
    auto take_escape = [&] {
      std::size_t n = has_next ? 1 + char_length_at(text, pos + 1) : 1;
      buffer.append(text.substr(pos, n));
      line_start = false;
      pos += n;
    };
    switch (mode) {
      case Mode::Normal:
        if (c == '\'') {
          take(1);
          mode = Mode::Single;
        } else if (c == '"') {
          take(1);
          mode = Mode::Double;
        } else if (c == '`') {
          take(1);
          mode = Mode::Backtick;
        } else if (c == '-' && next == '-') {
          take(2);
          mode = Mode::LineComment;
        } else if (c == '/' && next == '*') {
          take(2);
          mode = Mode::BlockComment;
        } else if (c == '$') {
          std::size_t n = dollar_tag_length(text, pos);
          if (n > 0) {
            dollar_tag = std::string(text.substr(pos, n));
            take(n);
            line_start = false;
            mode = Mode::Dollar;
          } else {
            take(1);
          }
        } else if (is_word_byte(c) &&
                   (pos == 0 || !(is_word_byte(text[pos - 1]) ||
                                  static_cast<unsigned char>(text[pos - 1]) >= 0x80))) {
          std::size_t n = 1;
          while (pos + n < text.size() && is_word_byte(text[pos + n])) ++n;
          body.word(text.substr(pos, n));
          take(n);
        } else {
          body.other(c);
          take(1);
        }
        break;
      case Mode::Single:
      case Mode::Double:
      case Mode::Backtick: {
        char quote = mode == Mode::Single ? '\'' : mode == Mode::Double ? '"' : '`';
        if (c == '\\')
          take_escape();
        else if (c == quote && next == quote)
          take(2);
        else if (c == quote) {
          take(1);
          mode = Mode::Normal;
        } else
          take(1);
        break;
      }
      case Mode::LineComment:
        take(1);
        if (c == '\n') mode = Mode::Normal;
        break;
      case Mode::BlockComment:
        if (c == '*' && next == '/') {
          take(2);
          mode = Mode::Normal;
        } else
          take(1);
        break;
      case Mode::Dollar:
        if (text.substr(pos, dollar_tag.size()) == dollar_tag) {
          take(dollar_tag.size());
          line_start = false;
          mode = Mode::Normal;
        } else
          take(1);
        break;
    }
  }
  flush(buffer, out);
  return out;
}

std::vector<std::string> split_redis_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool escape = false;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < command.size()) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(command, pos);
    std::string_view raw = command.substr(start, pos - start);
    if (escape) {
      word.append(raw);
      escape = false;
    } else if (c == U'\\') {
      escape = true;
    } else if (quote == 0 && (c == U'"' || c == U'\'')) {
      quote = static_cast<char>(c);
    } else if (quote == 0 && util::is_unicode_whitespace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (quote != 0 && c == static_cast<char32_t>(quote)) {
      quote = 0;
    } else {
      word.append(raw);
    }
  }
  if (quote != 0 || escape) throw util::Error("Redis 命令中的引号或转义符未闭合");
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_row_returning_sql(std::string_view statement) {
  std::string head = util::to_ascii_lower(util::trim_unicode(statement).substr(0, 8));
  for (std::string_view keyword : {"select", "pragma", "with", "show", "explain"})
    if (std::string_view(head).substr(0, keyword.size()) == keyword) return true;
  return false;
}

namespace {
std::string enclose(std::string_view text, char quote, bool double_backslash = false) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote || (double_backslash && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}
}  // namespace

std::string quote_mysql_identifier(std::string_view name) {
  return enclose(name, '`');
}

std::string quote_double_quoted_identifier(std::string_view name) {
  return enclose(name, '"');
}

std::string pg_qualified_name(std::string_view schema, std::string_view table) {
  return quote_double_quoted_identifier(schema) + "." + quote_double_quoted_identifier(table);
}

std::string quote_sql_string_literal(std::string_view text, bool mysql) {
  return enclose(text, '\'', mysql);
}

}  // namespace halcyra::db_client
