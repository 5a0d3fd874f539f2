#include "features/db_client/statements.hpp"

#include <map>
#include <utility>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

enum class Mode { Normal, Single, Double, Backtick, Bracket, LineComment, BlockComment, Dollar };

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
  // Only bytes that continue a character count: a byte of LATIN1 text (or a raw BLOB) is one
  // byte, and never takes a quote after it along.
  const std::size_t most =
      std::min(char_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
  std::size_t n = 1;
  while (n < most && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
  return n < most ? 1 : n;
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

// A byte that continues a name: a dollar quote cannot open inside one, nor an E'' prefix be
// taken from one.
bool is_name_byte(char c) {
  return is_word_byte(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Where a statement of the script starts its words: past blanks and comments, and into a
// MySQL conditional comment ("/*!40101 SET …*/"), whose text the server runs.
std::string_view statement_words(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (text.substr(i, 2) == "--") {
      std::size_t end = text.find('\n', i);
      if (end == std::string_view::npos) return {};
      i = end + 1;
    } else if (text.substr(i, 3) == "/*!" || text.substr(i, 4) == "/*m!" ||
               text.substr(i, 4) == "/*M!") {
      i += text[i + 2] == '!' ? 3 : 4;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    } else if (text.substr(i, 2) == "/*") {
      std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 2;
    } else {
      return text.substr(i);
    }
  }
}

// The pieces of a list separated by `separator` outside quotes and parentheses.
std::vector<std::string_view> top_level_pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\' && i + 1 < text.size())
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      depth = depth > 0 ? depth - 1 : 0;
    } else if (c == separator && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// How the session reads a backslash inside quoted text, followed through the statements of
// the script that change it, as the server's own client follows it: MySQL's sql_mode
// (NO_BACKSLASH_ESCAPES; a mode kept in a user variable and set back, as dumps do, included)
// and PostgreSQL's standard_conforming_strings. SQLite never reads one as an escape.
class SessionQuoting {
 public:
  SessionQuoting(SqlDialect dialect, bool backslash_escapes)
      : dialect_(dialect),
        start_(dialect != SqlDialect::sqlite && backslash_escapes),
        now_(start_) {}

  bool backslash_escapes() const { return now_; }

  void statement(std::string_view text) {
    if (dialect_ == SqlDialect::sqlite) return;
    // Most statements set nothing: only those that start with SET (or RESET) are read on.
    const std::string_view start = statement_words(text);
    if (!util::starts_with_ascii_case_insensitive(start, "set") &&
        !util::starts_with_ascii_case_insensitive(start, "reset"))
      return;
    const std::string lower = util::to_ascii_lower(start);
    std::string_view words = trim_ascii(lower);
    if (dialect_ == SqlDialect::postgresql &&
        (words == "reset all" || words == "reset standard_conforming_strings")) {
      now_ = start_;
      return;
    }
    if (!starts_with(words, "set") || words.size() < 4 || !is_blank(words[3])) return;
    std::string_view rest = words.substr(4);
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "*/") rest.remove_suffix(2);
    for (std::string_view piece : top_level_pieces(rest, ',')) assignment(trim_ascii(piece));
  }

 private:
  void assignment(std::string_view piece) {
    std::size_t eq = piece.find('=');
    std::size_t to = dialect_ == SqlDialect::postgresql ? piece.find(" to ") : std::string::npos;
    std::string_view name, value;
    if (eq != std::string::npos && (to == std::string::npos || eq < to)) {
      name = piece.substr(0, eq);
      if (!name.empty() && name.back() == ':') name.remove_suffix(1);
      value = piece.substr(eq + 1);
    } else if (to != std::string::npos) {
      name = piece.substr(0, to);
      value = piece.substr(to + 4);
    } else {
      return;
    }
    name = trim_ascii(name);
    value = trim_ascii(value);
    while (!value.empty() && (value.back() == ';' || is_blank(value.back())))
      value.remove_suffix(1);
    for (std::string_view scope : {"session ", "local ", "@@session.", "@@local.", "@@"})
      if (starts_with(name, scope)) {
        name = trim_ascii(name.substr(scope.size()));
        break;
      }
    if (starts_with(name, "global") || starts_with(name, "persist")) return;
    if (dialect_ == SqlDialect::postgresql) {
      if (name != "standard_conforming_strings") return;
      std::string_view v = value;
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      if (v == "default")
        now_ = start_;
      else if (v == "off" || v == "false" || v == "0" || v == "no")
        now_ = true;
      else if (v == "on" || v == "true" || v == "1" || v == "yes")
        now_ = false;
      return;
    }
    const bool reads_session_mode =
        value == "@@sql_mode" || value == "@@session.sql_mode" || value == "@@local.sql_mode";
    if (name == "sql_mode") {
      if (value == "default") {
        now_ = start_;
      } else if (starts_with(value, "@") && !reads_session_mode) {
        auto it = saved_.find(std::string(value));
        now_ = it == saved_.end() ? start_ : it->second;
      } else if (value.find("no_backslash_escapes") != std::string_view::npos) {
        now_ = starts_with(value, "replace(");  // REPLACE(@@sql_mode, 'NO_BACKSLASH…', '')
      } else if (value.find("@@") == std::string_view::npos) {
        now_ = true;  // a mode of its own, without the option
      }
    } else if (starts_with(name, "@") && reads_session_mode) {
      saved_[std::string(name)] = now_;
    }
  }

  SqlDialect dialect_;
  bool start_;
  bool now_;                           // true: a backslash escapes inside quoted text
  std::map<std::string, bool> saved_;  // MySQL user variables holding a mode
};

// psql's variable names: letters, digits, underscores and bytes that are not ASCII.
bool is_variable_byte(char c) {
  return is_word_byte(c) || static_cast<unsigned char>(c) >= 0x80;
}

// The statement's words, lowered, outside quotes: whether it is COPY … FROM STDIN (the data
// follows it in the script) rather than a COPY of a file or to the client.
bool is_copy_from_stdin(std::string_view statement) {
  std::string_view words = statement_words(statement);
  if (!util::starts_with_ascii_case_insensitive(words, "copy") ||
      (words.size() > 4 && is_word_byte(words[4])))
    return false;
  std::vector<std::string> tokens;
  std::string token;
  char quote = 0;
  for (char c : words) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
      tokens.emplace_back("\"");
    } else if (is_word_byte(c)) {
      token.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (!token.empty()) {
      tokens.push_back(std::move(token));
      token.clear();
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i] == "from" && tokens[i + 1] == "stdin") return true;
  return false;
}

// The mariadb client's own commands, taken at a line's start before a statement (its long
// names; a backslash and a letter anywhere there). `delimiter` is read by the scanner itself.
bool is_mysql_client_word(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "source", "use", "quit", "exit", "connect", "charset", "ego", "go", "help", "nopager",
      "notee", "pager", "print", "prompt", "rehash", "status", "system", "tee", "warnings",
      "nowarning", "clear", "edit"};
  const std::string lower = util::to_ascii_lower(word);
  for (std::string_view w : kWords)
    if (lower == w) return true;
  return false;
}

// psql's \g family: sends the statement collected so far, in place of a ";".
bool ends_psql_statement(std::string_view command) {
  return command == "g" || command == "gx" || command == "gset" || command == "gexec" ||
         command == "gdesc" || command == "crosstabview" || command == "watch";
}

}  // namespace

struct SqlScanner::State {
  State(std::string_view text, SqlDialect dialect, bool backslash_escapes, bool client_commands,
        const ClientVariables* variables)
      : text(text),
        postgres(dialect == SqlDialect::postgresql),
        sqlite(dialect == SqlDialect::sqlite),
        mysql(dialect == SqlDialect::mysql),
        client(client_commands),
        variables(variables),
        session(dialect, backslash_escapes) {
    // A byte-order mark is the file's, not the statement's: its clients skip it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  }

  std::string_view text;
  bool postgres, sqlite, mysql, client;
  const ClientVariables* variables;
  SessionQuoting session;
  std::string delimiter = ";";
  std::string buffer;
  std::string dollar_tag;
  Mode mode = Mode::Normal;
  BodyDepth body;
  bool line_start = true;
  bool quote_escapes = false;  // the quoted text being read takes backslash escapes
  bool words = false;          // the statement holds more than blanks and comments
  int parentheses = 0;         // PostgreSQL: a ";" inside parentheses ends nothing (rules)
  int comment_depth = 0;       // PostgreSQL's block comments nest
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;  // where the piece's first character is
  // The line count up to `counted`.
  std::size_t counted = 0;
  std::size_t line = 1;
  // COPY data already handed out with its statement, skipped when the scan reaches it.
  std::size_t skip_from = std::string_view::npos;
  std::size_t skip_to = 0;

  std::size_t line_of(std::size_t at) {
    if (at < counted) {
      counted = 0;
      line = 1;
    }
    for (std::size_t i = counted; i < at; ++i)
      if (text[i] == '\n') ++line;
    counted = at;
    return line;
  }

  void mark_start() {
    if (start == std::string_view::npos) start = pos;
  }

  // The statement collected so far as a piece; false when it holds nothing.
  bool end_statement(ScriptPiece& piece) {
    session.statement(buffer);
    std::string_view trimmed = util::trim_unicode(buffer);
    bool made = false;
    if (!trimmed.empty()) {
      piece = ScriptPiece{};
      piece.text = std::string(trimmed);
      const std::size_t at = start == std::string_view::npos ? pos : start;
      piece.offset = at;
      piece.line = line_of(at);
      made = true;
    }
    buffer.clear();
    body.reset();
    parentheses = 0;
    words = false;
    start = std::string_view::npos;
    return made;
  }

  // COPY … FROM STDIN: its data are the lines after the statement's own, up to "\.".
  void take_copy_data(ScriptPiece& piece) {
    std::size_t data = text.find('\n', pos);
    data = data == std::string_view::npos ? text.size() : data + 1;
    std::size_t at = data;
    std::size_t end = text.size();
    std::size_t after = text.size();
    while (at < text.size()) {
      std::size_t eol = text.find('\n', at);
      std::string_view row = text.substr(at, eol == std::string_view::npos ? eol : eol - at);
      if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
      if (row == "\\.") {
        end = at;
        after = eol == std::string_view::npos ? text.size() : eol + 1;
        break;
      }
      if (eol == std::string_view::npos) break;
      at = eol + 1;
    }
    // Nothing after it at all: no rows were given (the console's COPY), which is refused.
    if (data >= text.size()) return;
    piece.copy_data = text.substr(data, end - data);
    skip_from = data;
    skip_to = after;
  }

  // A client command line from `from` to the line's end (not taken): the piece.
  void command_piece(ScriptPiece& piece, std::size_t from) {
    std::size_t eol = text.find('\n', from);
    if (eol == std::string_view::npos) eol = text.size();
    piece = ScriptPiece{};
    piece.kind = ScriptPiece::Kind::client_command;
    piece.text = std::string(util::trim_unicode(text.substr(from, eol - from)));
    piece.offset = from;
    piece.line = line_of(from);
    pos = eol;
  }

  // psql's :name forms, when the variable is set: its value appended (as a literal or a name).
  bool interpolate() {
    if (!variables || variables->empty() || pos + 1 >= text.size()) return false;
    if (pos > 0 && text[pos - 1] == ':') return false;
    const char next = text[pos + 1];
    if (next == ':') return false;
    auto find = [&](std::size_t from, std::size_t& end) -> const std::string* {
      end = from;
      while (end < text.size() && is_variable_byte(text[end])) ++end;
      if (end == from) return nullptr;
      auto it = variables->find(std::string(text.substr(from, end - from)));
      return it == variables->end() ? nullptr : &it->second;
    };
    std::size_t end = 0;
    if (next == '\'' || next == '"') {
      const std::string* value = find(pos + 2, end);
      if (!value || end >= text.size() || text[end] != next) return false;
      if (next == '"') {
        buffer += quote_double_quoted_identifier(*value);
      } else {
        if (value->find('\\') != std::string::npos) buffer += ' ', buffer += 'E';
        std::string literal = "'";
        for (char c : *value) {
          if (c == '\'' || c == '\\') literal.push_back(c);
          literal.push_back(c);
        }
        buffer += literal + "'";
      }
      pos = end + 1;
    } else if (next == '{' && pos + 2 < text.size() && text[pos + 2] == '?') {
      std::size_t from = pos + 3;
      end = from;
      while (end < text.size() && is_variable_byte(text[end])) ++end;
      if (end == from || end >= text.size() || text[end] != '}') return false;
      buffer += variables->count(std::string(text.substr(from, end - from))) ? "TRUE" : "FALSE";
      pos = end + 1;
    } else {
      const std::string* value = find(pos + 1, end);
      if (!value) return false;
      buffer += *value;
      pos = end;
    }
    mark_start();
    words = true;
    line_start = false;
    return true;
  }

  // At a line's start, before any word of a statement: the mariadb client's own command.
  bool mysql_command_line(ScriptPiece& piece, std::size_t line_begin, std::string_view line) {
    if (line.size() >= 2 && line[0] == '\\' && line[1] != '\\') {
      command_piece(piece, line_begin);
      return true;
    }
    std::size_t n = 0;
    while (n < line.size() && ((line[n] >= 'a' && line[n] <= 'z') || (line[n] >= 'A' && line[n] <= 'Z')))
      ++n;
    if (n == 0 || !is_mysql_client_word(line.substr(0, n))) return false;
    if (n < line.size() && !is_blank(line[n]) &&
        line.substr(n, delimiter.size()) != delimiter)
      return false;
    // `USE db;` is the server's statement as much as the client's command: read as a statement,
    // unless it has no delimiter (the client takes the line alone).
    if (util::to_ascii_lower(line.substr(0, n)) == "use" &&
        line.find(delimiter) != std::string_view::npos)
      return false;
    // A word alone (`status`, `go`) is the command only with nothing but its delimiter after it.
    const std::string lower = util::to_ascii_lower(line.substr(0, n));
    const bool takes_argument = lower == "source" || lower == "use" || lower == "connect" ||
                                lower == "charset" || lower == "pager" || lower == "print" ||
                                lower == "prompt" || lower == "system" || lower == "tee" ||
                                lower == "help";
    if (!takes_argument) {
      std::string_view rest = util::trim_unicode(line.substr(n));
      if (rest.substr(0, delimiter.size()) == delimiter) rest.remove_prefix(delimiter.size());
      if (!util::trim_unicode(rest).empty()) return false;
    }
    command_piece(piece, line_begin);
    return true;
  }

  bool next(ScriptPiece& piece);
};

bool SqlScanner::State::next(ScriptPiece& piece) {
  while (pos < text.size()) {
    if (skip_from != std::string_view::npos && pos >= skip_from) {
      pos = std::max(pos, skip_to);
      skip_from = std::string_view::npos;
      line_start = true;
      continue;
    }
    if (mode == Mode::Normal && line_start) {
      std::size_t p = pos;
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) ++p;
      std::size_t end = text.find('\n', p);
      std::string_view line = text.substr(p, end == std::string_view::npos ? end : end - p);
      // The MySQL client's command; in other dialects only as a word of its own, so a column
      // named delimiter_x on a line of its own stays a column.
      if (line.size() > 8 && util::starts_with_ascii_case_insensitive(line, "delimiter") &&
          (mysql || (line.size() > 9 && (line[9] == ' ' || line[9] == '\t')))) {
        std::string_view rest = util::trim_unicode(line.substr(9));
        if (!rest.empty()) {
          delimiter = std::string(rest);
          pos = end == std::string_view::npos ? text.size() : end + 1;
          continue;
        }
      }
      if (client && mysql && !words && mysql_command_line(piece, p, line)) return true;
    }
    if (mode == Mode::Normal && text.substr(pos, delimiter.size()) == delimiter &&
        !(delimiter == ";" && (body.inside() || parentheses > 0))) {
      const bool made = end_statement(piece);
      pos += delimiter.size();
      line_start = false;
      if (made) {
        if (client && postgres && is_copy_from_stdin(piece.text)) take_copy_data(piece);
        return true;
      }
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      mark_start();
      words = words || mode == Mode::Normal;
      std::size_t n = char_length_at(text, pos);
      buffer.append(text.substr(pos, n));
      pos += n;
      line_start = false;
      continue;
    }
    char c = text[pos];
    char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
    bool has_next = pos + 1 < text.size();
    if (!is_blank(c)) mark_start();
    auto take = [&](std::size_t n) {
      buffer.append(text.substr(pos, n));
      line_start = n == 1 && c == '\n';
      pos += n;
    };
    // A backslash copies the character after it, whole, inside quoted text that reads escapes.
    auto take_escape = [&] {
      std::size_t n = has_next ? 1 + char_length_at(text, pos + 1) : 1;
      buffer.append(text.substr(pos, n));
      line_start = false;
      pos += n;
    };
    const bool after_name = pos > 0 && is_name_byte(text[pos - 1]);
    switch (mode) {
      case Mode::Normal:
        if (c == '\\' && client && postgres) {
          // psql's backslash command, to the line's end.
          std::size_t n = pos + 1;
          while (n < text.size() && is_word_byte(text[n])) ++n;
          const std::string command = util::to_ascii_lower(text.substr(pos + 1, n - pos - 1));
          if (words && ends_psql_statement(command)) {
            const std::size_t from = pos;
            std::size_t eol = text.find('\n', from);
            if (eol == std::string_view::npos) eol = text.size();
            const std::string ended(util::trim_unicode(text.substr(from, eol - from)));
            pos = eol;
            if (end_statement(piece)) {
              piece.ended_by = ended;
              return true;
            }
            continue;
          }
          if (start == pos && buffer.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
            start = std::string_view::npos;
          command_piece(piece, pos);
          // \copy … from stdin reads its rows from the script as COPY … FROM STDIN does.
          if (command == "copy" && is_copy_from_stdin(piece.text.substr(1))) {
            piece.kind = ScriptPiece::Kind::statement;
            piece.text = piece.text.substr(1);
            take_copy_data(piece);
          }
          return true;
        }
        if (c == '\\' && client && mysql && (next == 'g' || next == 'G') && words) {
          pos += 2;
          if (end_statement(piece)) {
            piece.ended_by = std::string("\\") + next;
            return true;
          }
          continue;
        }
        if (c == ':' && client && postgres && interpolate()) break;
        if (c != '\n' && !is_blank(c) &&
            !((c == '-' && next == '-') || (c == '/' && next == '*') || (c == '#' && mysql)))
          words = true;
        if (c == '\'') {
          // PostgreSQL's E'…' reads escapes whatever the session's strings.
          const bool e_prefix = postgres && pos > 0 &&
                                (text[pos - 1] == 'E' || text[pos - 1] == 'e') &&
                                !(pos > 1 && is_name_byte(text[pos - 2]));
          quote_escapes = e_prefix || session.backslash_escapes();
          take(1);
          mode = Mode::Single;
        } else if (c == '"') {
          quote_escapes = mysql && session.backslash_escapes();
          take(1);
          mode = Mode::Double;
        } else if (c == '`' && !postgres) {
          quote_escapes = false;
          take(1);
          mode = Mode::Backtick;
        } else if (c == '[' && sqlite) {
          take(1);
          mode = Mode::Bracket;
        } else if (c == '-' && next == '-' &&
                   // MariaDB's "--" opens a comment only before a blank or a control character.
                   (!mysql || pos + 2 >= text.size() ||
                    static_cast<unsigned char>(text[pos + 2]) <= 0x20 ||
                    static_cast<unsigned char>(text[pos + 2]) == 0x7F)) {
          take(2);
          mode = Mode::LineComment;
        } else if (c == '#' && mysql) {
          take(1);
          mode = Mode::LineComment;
        } else if (c == '/' && next == '*') {
          take(2);
          comment_depth = 1;
          mode = Mode::BlockComment;
        } else if (c == '$' && !sqlite && !after_name) {
          std::size_t n = dollar_tag_length(text, pos);
          if (n > 0 && !(n > 2 && text[pos + 1] >= '0' && text[pos + 1] <= '9')) {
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
          if (postgres && c == '(') ++parentheses;
          if (postgres && c == ')' && parentheses > 0) --parentheses;
          body.other(c);
          take(1);
        }
        break;
      case Mode::Single:
      case Mode::Double:
      case Mode::Backtick: {
        char quote = mode == Mode::Single ? '\'' : mode == Mode::Double ? '"' : '`';
        if (c == '\\' && quote_escapes)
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
      case Mode::Bracket:
        take(1);
        if (c == ']') mode = Mode::Normal;
        break;
      case Mode::LineComment:
        take(1);
        if (c == '\n') mode = Mode::Normal;
        break;
      case Mode::BlockComment:
        if (c == '*' && next == '/') {
          take(2);
          if (!postgres || --comment_depth == 0) mode = Mode::Normal;
        } else if (postgres && c == '/' && next == '*') {
          take(2);
          ++comment_depth;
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
  return end_statement(piece);
}

SqlScanner::SqlScanner(std::string_view text, SqlDialect dialect, bool backslash_escapes,
                       bool client_commands, const ClientVariables* variables)
    : state_(std::make_unique<State>(text, dialect, backslash_escapes, client_commands,
                                     variables)) {}
SqlScanner::~SqlScanner() = default;

bool SqlScanner::next(ScriptPiece& piece) { return state_->next(piece); }

std::size_t SqlScanner::position() const { return state_->pos; }

SqlDialect sql_dialect_of(std::string_view type) {
  if (type == "postgresql") return SqlDialect::postgresql;
  if (type == "sqlite") return SqlDialect::sqlite;
  return SqlDialect::mysql;
}

bool dialect_reads_backslash_escapes(SqlDialect dialect) {
  return dialect == SqlDialect::mysql;
}

std::vector<std::string> sql_split_statements(std::string_view text, SqlDialect dialect) {
  return sql_split_statements(text, dialect, dialect_reads_backslash_escapes(dialect));
}

std::vector<std::string> sql_split_statements(std::string_view text, SqlDialect dialect,
                                              bool backslash_escapes) {
  SqlScanner scanner(text, dialect, backslash_escapes);
  std::vector<std::string> out;
  ScriptPiece piece;
  while (scanner.next(piece)) out.push_back(std::move(piece.text));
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
