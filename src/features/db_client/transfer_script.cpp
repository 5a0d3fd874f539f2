// The script executor: a script cut into statements (SQL) or command lines (Redis), run one
// by one on one connection of its own, with an event before each and a summary at the end.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/out_of_memory.hpp"
#include "db/database.hpp"
#include "features/db_client/call_connection.hpp"
#include "features/db_client/reply.hpp"
#include "features/db_client/sqlite_driver.hpp"
#include "features/db_client/statements.hpp"
#include "features/db_client/streamed_result.hpp"
#include "features/db_client/transfer.hpp"
#include "platform/serve/client_sockets.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/unique_fd.hpp"
#include "util/quoted_head.hpp"
#include "util/text_parse.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

constexpr const char* kUnclosed = "Redis 命令中的引号或转义符未闭合";
constexpr std::string_view kScriptStoppedText = "程序正在退出，脚本已停止";

void emit_statement_progress(app::App& app, const std::string& event, std::int64_t current,
                             std::int64_t total, const std::string& text) {
  json::Json payload = json::Json::object();
  payload["current"] = current;
  payload["total"] = total;
  payload["sql"] = text;  // the statement's text as script_entry_text cuts it
  payload["phase"] = "executing";
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
  }
}

void run_redis_line(redisContext* c, const std::string& line) {
  std::vector<std::string> words = redis_split_command_line(line);
  if (words.empty()) return;
  if (words[0].size() == 17 && util::to_ascii_lower(words[0]) == "ferrowind_restore") {
    if (words.size() != 4) throw util::Error("FERROWIND_RESTORE 格式应为 key ttl_ms base64");
    // A restore line's time to live: an optional "+", then digits, at most 2^64 - 1.
    auto ttl = util::parse_decimal_uint64(words[2], UINT64_MAX);
    if (!ttl) throw util::Error("FERROWIND_RESTORE TTL 无效");
    std::string payload;
    try {
      payload = util::base64_decode(words[3]);
    } catch (const util::Error& e) {
      throw util::Error(std::string("FERROWIND_RESTORE Base64 无效：") + e.what());
    }
    redis_command(c, {"RESTORE", words[1], std::to_string(*ttl), payload, "REPLACE"});
    return;
  }
  redis_command(c, words);
}

void run_sqlite_statement(sqlite3* db, const std::string& text) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (rc != SQLITE_OK) throw util::Error(sqlite3_errmsg(db));
  if (!raw) throw util::Error(sqlite3_errstr(SQLITE_MISUSE));
  int needed = sqlite3_bind_parameter_count(raw);
  if (needed > 0)
    throw util::Error("Wrong number of parameters passed to query. Got 0, needed " +
                      std::to_string(needed));
  // A statement that answers rows (RETURNING, a PRAGMA, a SELECT) runs to its end as the
  // sqlite3 shell runs it, its rows read and dropped.
  do rc = sqlite3_step(raw);
  while (rc == SQLITE_ROW);
  if (rc != SQLITE_DONE) throw util::Error(sqlite3_errmsg(db));
}

}  // namespace

std::vector<std::string> redis_split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(line, pos);
    std::string_view raw = line.substr(start, pos - start);
    if (c == U'\\') {
      if (pos >= line.size()) throw util::Error(kUnclosed);
      std::size_t next_start = pos;
      char32_t next = util::decode_utf8(line, pos);
      if (quote == '"' && next == U'n')
        word.push_back('\n');
      else if (quote == '"' && next == U'r')
        word.push_back('\r');
      else
        word.append(line.substr(next_start, pos - next_start));
      in_word = true;
    } else if (quote == 0 && (c == U'"' || c == U'\'')) {
      quote = static_cast<char>(c);
      in_word = true;
    } else if (quote != 0 && c == static_cast<char32_t>(quote)) {
      quote = 0;
    } else if (quote == 0 && util::is_unicode_whitespace(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.append(raw);
      in_word = true;
    }
  }
  if (quote != 0) throw util::Error(kUnclosed);
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> redis_script_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view piece : util::split(text, '\n')) {
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    std::string_view line = util::trim_unicode(piece);
    if (line.empty() || line.front() == '#') continue;
    // Our dumps open with "--" comment lines; no Redis command starts that way.
    if (line.substr(0, 2) == "--") continue;
    lines.emplace_back(line);
  }
  return lines;
}

ScriptText prepare_script_statements(const std::string& type, std::string_view text) {
  return {type, text, nullptr, {}};
}

ScriptText prepare_script_statements(const std::string& type, const ScriptFile& file,
                                     const std::string& path) {
  return {type, file.bytes(), &file, path};
}

// ---- the script file ----

ScriptFile::ScriptFile(const std::string& path) {
  util::UniqueFd fd;
  try {
    fd = util::open_regular_file(path, O_RDONLY);
  } catch (const util::FileError&) {
    // Whatever cannot be mapped is read as every file is, with its failure's text.
  }
  struct stat info {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE,
                       fd.get(), 0);
    if (map != MAP_FAILED) {
      ::madvise(map, static_cast<std::size_t>(info.st_size), MADV_SEQUENTIAL);
      data_ = static_cast<const char*>(map);
      size_ = static_cast<std::size_t>(info.st_size);
      mapped_ = true;
      return;
    }
  }
  read_ = util::read_file(path);
  data_ = read_.data();
  size_ = read_.size();
}

ScriptFile::~ScriptFile() {
  if (mapped_) ::munmap(const_cast<char*>(data_), size_);
}

void ScriptFile::release_before(const char* at) const {
  if (!mapped_ || at <= data_ || at > data_ + size_) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Let go a few MiB at a time: the pages come back from the file should they be read again.
  constexpr std::size_t kStep = std::size_t{8} << 20;
  const std::size_t upto = std::min<std::size_t>(static_cast<std::size_t>(at - data_), size_) /
                           page * page;
  if (upto < released_ + kStep) return;
  ::madvise(const_cast<char*>(data_) + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

void ScriptFile::release_from_start() const {
  if (!mapped_) return;
  ::madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
  released_ = 0;
}

std::unique_ptr<ScriptFile> read_script_file(const std::string& path) {
  return std::make_unique<ScriptFile>(path);
}

std::string script_entry_text(std::string_view statement) {
  if (statement.size() <= kScriptEntryTextBytes && util::is_valid_utf8(statement))
    return std::string(statement);
  if (statement.size() <= kScriptEntryTextBytes) return util::to_valid_utf8(statement);
  std::string head = util::to_valid_utf8(statement.substr(0, kScriptEntryTextBytes));
  // A character the cut split is not shown as a replaced one.
  while (head.size() >= 3 && head.compare(head.size() - 3, 3, "\xEF\xBF\xBD") == 0 &&
         util::is_valid_utf8(statement.substr(0, kScriptEntryTextBytes + 3)))
    head.resize(head.size() - 3);
  return head + "… (" + std::to_string(statement.size()) + " bytes)";
}

std::vector<std::string> split_for_connection(const std::string& type, CallConnection& connection,
                                              std::string_view text) {
  return sql_split_statements(text, sql_dialect_of(type), session_reads_escapes(type, connection));
}

bool session_reads_escapes(const std::string& type, CallConnection& connection) {
  bool escapes = dialect_reads_backslash_escapes(sql_dialect_of(type));
  // The session's own reading of quoted text, as the server's client takes it: MariaDB's
  // NO_BACKSLASH_ESCAPES, PostgreSQL's standard_conforming_strings.
  if (type == "mysql" && connection.mysql) {
    // The server tells its client after every statement, as the mysql program reads it.
    escapes = (connection.mysql.get()->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
  } else if (type == "postgresql" && connection.postgres) {
    // Reported by the server at the login and at each change.
    const char* standard =
        PQparameterStatus(connection.postgres.get(), "standard_conforming_strings");
    escapes = standard && std::string_view(standard) == "off";
  }
  return escapes;
}

namespace {

// ---- the clients' own command lines ----

// A command line's words as psql reads a backslash command's arguments: blanks separate,
// '…' quotes (with '' and psql's backslash escapes), "…" is kept with its quotes, :name,
// :'name' and :{?name} take the variable's value.
std::vector<std::string> client_arguments(std::string_view line, const ClientVariables& vars) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string word;
    while (i < line.size() && !blank(line[i])) {
      const char c = line[i];
      if (c == '\'') {
        ++i;
        while (i < line.size()) {
          if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            word.push_back('\'');
            i += 2;
          } else if (line[i] == '\'') {
            ++i;
            break;
          } else if (line[i] == '\\' && i + 1 < line.size()) {
            const char e = line[i + 1];
            word.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
            i += 2;
          } else {
            word.push_back(line[i++]);
          }
        }
      } else if (c == '"') {
        const std::size_t end = line.find('"', i + 1);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end + 1;
        word.append(line.substr(i, stop - i));
        i = stop;
      } else if (c == ':' && i + 1 < line.size()) {
        std::size_t from = i + 1;
        const bool literal = line[from] == '\'' || line[from] == '"';
        const bool test = line[from] == '{' && from + 1 < line.size() && line[from + 1] == '?';
        if (literal) ++from;
        if (test) from += 2;
        std::size_t end = from;
        while (end < line.size() &&
               (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
          ++end;
        const std::string name(line.substr(from, end - from));
        auto it = vars.find(name);
        if (test && end < line.size() && line[end] == '}') {
          word += it != vars.end() ? "TRUE" : "FALSE";
          i = end + 1;
        } else if (literal && it != vars.end() && end < line.size() && line[end] == line[i + 1]) {
          word += it->second;
          i = end + 1;
        } else if (!literal && !test && !name.empty() && it != vars.end()) {
          word += it->second;
          i = end;
        } else {
          word.push_back(c);
          ++i;
        }
      } else {
        word.push_back(c);
        ++i;
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

// psql's reading of a boolean: a prefix of true, false, yes or no, on or off, 1 or 0.
std::optional<bool> psql_boolean(std::string_view value) {
  const std::string v = util::to_ascii_lower(util::trim_unicode(value));
  if (v.empty()) return std::nullopt;
  auto prefix_of = [&](std::string_view word, std::size_t least) {
    return v.size() >= least && v.size() <= word.size() && word.substr(0, v.size()) == v;
  };
  if (prefix_of("true", 1) || prefix_of("yes", 1) || prefix_of("on", 2) || v == "1") return true;
  if (prefix_of("false", 1) || prefix_of("no", 1) || prefix_of("off", 2) || v == "0") return false;
  return std::nullopt;
}

// psql's \if … \endif: whether the branch being read runs.
class Conditionals {
 public:
  bool running() const { return inactive_ == 0; }
  // Answers the error text of an expression psql cannot read (then taken as false).
  std::optional<std::string> open(std::optional<bool> value, std::string_view text) {
    if (!running()) {
      levels_.push_back({false, true});
      ++inactive_;
      return std::nullopt;
    }
    const bool on = value.value_or(false);
    levels_.push_back({on, on});
    if (!on) ++inactive_;
    if (!value) return unreadable(text, "\\if");
    return std::nullopt;
  }
  std::optional<std::string> elif(std::optional<bool> value, std::string_view text) {
    if (levels_.empty()) return "\\elif: no matching \\if";
    Level& level = levels_.back();
    if (!outer_running()) return std::nullopt;
    if (!level.active) --inactive_;
    const bool on = !level.taken && value.value_or(false);
    level.active = on;
    level.taken = level.taken || on;
    if (!on) ++inactive_;
    if (!value && !level.taken) return unreadable(text, "\\elif");
    return std::nullopt;
  }
  std::optional<std::string> otherwise() {
    if (levels_.empty()) return "\\else: no matching \\if";
    Level& level = levels_.back();
    if (!outer_running()) return std::nullopt;
    if (!level.active) --inactive_;
    level.active = !level.taken;
    level.taken = true;
    if (!level.active) ++inactive_;
    return std::nullopt;
  }
  std::optional<std::string> close() {
    if (levels_.empty()) return "\\endif: no matching \\if";
    if (!levels_.back().active) --inactive_;
    levels_.pop_back();
    return std::nullopt;
  }

 private:
  struct Level {
    bool active;
    bool taken;
  };
  bool outer_running() const {
    std::size_t inactive_outer = 0;
    for (std::size_t i = 0; i + 1 < levels_.size(); ++i)
      if (!levels_[i].active) ++inactive_outer;
    return inactive_outer == 0;
  }
  static std::string unreadable(std::string_view text, std::string_view command) {
    return "unrecognized value \"" + std::string(text) + "\" for \"" + std::string(command) +
           " expression\": Boolean expected";
  }
  std::vector<Level> levels_;
  std::size_t inactive_ = 0;
};

// A command line's name: "\c" → "c", "source x" → "source", lowered.
std::string command_name(std::string_view line) {
  std::size_t from = !line.empty() && line[0] == '\\' ? 1 : 0;
  std::size_t end = from;
  if (from == 1 && end < line.size() && !std::isalpha(static_cast<unsigned char>(line[end])))
    return std::string(line.substr(from, 1));  // "\." , "\!"
  while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) ||
                               line[end] == '_'))
    ++end;
  return util::to_ascii_lower(line.substr(from, end - from));
}

std::string_view command_rest(std::string_view line) {
  std::size_t from = !line.empty() && line[0] == '\\' ? 1 : 0;
  std::size_t end = from;
  if (from == 1 && end < line.size() && !std::isalpha(static_cast<unsigned char>(line[end])))
    return line.substr(end + 1);
  while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) ||
                               line[end] == '_'))
    ++end;
  return line.substr(end);
}

bool is_conditional(std::string_view name) {
  return name == "if" || name == "elif" || name == "else" || name == "endif";
}

// psql's commands that only shape what it prints: nothing to do where nothing is printed.
bool psql_display_only(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "echo", "qecho", "warn", "pset", "a", "t", "x", "f", "h", "c_", "timing", "conninfo",
      "p", "print", "r", "reset", "H", "T", "C", "errverbose", "prompt"};
  for (std::string_view n : kNames)
    if (name == n) return true;
  return false;
}

// ---- the reading of a script: its files, a scanner each ----

class ScriptReader {
 public:
  ScriptReader(const ScriptText& script, SqlDialect dialect, bool escapes, bool lines)
      : dialect_(dialect), escapes_(escapes), lines_(lines) {
    Source source;
    source.text = script.text;
    source.file = script.file;
    if (!script.path.empty()) source.folder = std::filesystem::path(script.path).parent_path();
    start(source);
    sources_.push_back(std::move(source));
  }

  ClientVariables& variables() { return variables_; }

  bool next(ScriptPiece& piece) {
    while (!sources_.empty()) {
      Source& source = sources_.back();
      const bool got = lines_ ? next_line(source, piece) : source.scanner->next(piece);
      if (source.file) {
        const std::size_t at = lines_ ? source.line_pos : source.scanner->position();
        const char* upto = source.text.data() + std::min(at, source.text.size());
        if (got && piece.copy_data) upto = std::min(upto, piece.copy_data->data());
        source.file->release_before(upto);
      }
      if (got) return true;
      sources_.pop_back();
    }
    return false;
  }

  // A file the script names (`source`, \i): beside the file that names it, unless absolute.
  void include(const std::string& name) {
    if (sources_.size() >= kMostNested) throw util::Error("source: files nested too deep");
    std::filesystem::path path(name);
    if (path.is_relative() && !sources_.empty()) path = sources_.back().folder / path;
    Source source;
    source.owned = read_script_file(path.string());
    source.file = source.owned.get();
    source.text = source.owned->bytes();
    source.folder = path.parent_path();
    start(source);
    sources_.push_back(std::move(source));
  }

  void quit() { sources_.clear(); }

 private:
  static constexpr std::size_t kMostNested = 16;
  struct Source {
    std::unique_ptr<ScriptFile> owned;
    const ScriptFile* file = nullptr;
    std::string_view text;
    std::filesystem::path folder;
    std::unique_ptr<SqlScanner> scanner;
    std::size_t line_pos = 0;
    std::size_t line_number = 0;
  };

  void start(Source& source) {
    if (!lines_)
      source.scanner =
          std::make_unique<SqlScanner>(source.text, dialect_, escapes_, true, &variables_);
  }

  // Redis scripts: one command line a piece (redis_script_lines' rules).
  static bool next_line(Source& source, ScriptPiece& piece) {
    while (source.line_pos < source.text.size()) {
      const std::size_t from = source.line_pos;
      std::size_t eol = source.text.find('\n', from);
      if (eol == std::string_view::npos) eol = source.text.size();
      source.line_pos = eol + 1;
      ++source.line_number;
      std::string_view raw = source.text.substr(from, eol - from);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      std::string_view line = util::trim_unicode(raw);
      if (line.empty() || line.front() == '#' || line.substr(0, 2) == "--") continue;
      piece = ScriptPiece{};
      piece.text = std::string(line);
      piece.line = source.line_number;
      piece.offset = from;
      return true;
    }
    return false;
  }

  SqlDialect dialect_;
  bool escapes_;
  bool lines_;
  ClientVariables variables_;
  std::vector<Source> sources_;
};

// The back end's end and the caller's leaving stop a script at once, in its count as in its
// run: a long file takes a good part of a second to count.
void stop_if_ended(const std::stop_token& gone) {
  if (platform::client_sockets_ended()) throw util::Error(std::string(kScriptStoppedText));
  if (gone.stop_requested()) throw util::Error(std::string(kCallerGone));
}

// The pieces of the script's own text, counted before the run for the events' total (the
// files it sources add theirs when they are read).
std::int64_t count_pieces(std::string_view text, const ScriptFile* file, const std::string& type,
                          bool escapes, const std::stop_token& gone) {
  std::int64_t n = 0;
  if (type == "redis") {
    std::int64_t seen = 0;
    for (std::string_view piece : util::split(text, '\n')) {
      if (++seen % 4096 == 0) stop_if_ended(gone);
      std::string_view line = util::trim_unicode(piece);
      if (!line.empty() && line.front() != '#' && line.substr(0, 2) != "--") ++n;
    }
    return n;
  }
  SqlScanner scanner(text, sql_dialect_of(type), escapes, true);
  ScriptPiece piece;
  for (std::int64_t seen = 1; scanner.next(piece); ++seen) {
    if (seen % 4096 == 0) stop_if_ended(gone);
    if (piece.kind == ScriptPiece::Kind::statement ||
        (command_name(piece.text) != "restrict" && command_name(piece.text) != "unrestrict"))
      ++n;
    // The pages read are let go as the run's own reading lets them go.
    if (file) file->release_before(text.data() + scanner.position());
  }
  if (file) file->release_from_start();
  return n;
}

// Where a text the session reads as UTF-8 stops being UTF-8: the line and the byte offset in
// its file.
std::optional<std::string> not_utf8_text(const ScriptPiece& piece) {
  std::size_t at = 0;
  while (at < piece.text.size()) {
    std::size_t before = at;
    if (util::decode_utf8(piece.text, at) == U'\uFFFD' &&
        piece.text.compare(before, 3, "\xEF\xBF\xBD") != 0) {
      const std::size_t line =
          piece.line + static_cast<std::size_t>(std::count(piece.text.begin(),
                                                           piece.text.begin() + before, '\n'));
      return "第 " + std::to_string(line) + " 行（文件的第 " +
             std::to_string(piece.offset + before) +
             " 字节）不是 UTF-8 文本，而连接的字符集是 UTF8：语句未发送（文件可用 SET "
             "client_encoding 声明其编码）";
    }
  }
  return std::nullopt;
}

bool postgres_session_utf8(pg_conn* pg) {
  const char* encoding = pg ? PQparameterStatus(pg, "client_encoding") : nullptr;
  return encoding && std::string_view(encoding) == "UTF8";
}

}  // namespace

json::Json sql_script_execute(app::App& app, DbClientContext& context, const std::string& event,
                              std::int64_t connection_id, const std::string& db_name,
                              const ScriptText& script) {
  ConnectionSummary summary = read_summary(context, connection_id);
  const std::string& type = summary.type;
  if (type != "sqlite" && type != "postgresql" && type != "mysql" && type != "redis")
    throw util::Error(transfer_unsupported_type_text(type));

  // A caller gone (through the bridge) ends the connect, cuts the connection and ends the
  // statement under way at its server; the statements after it are not run.
  const std::stop_token gone = context.caller_gone;
  CallConnection connection = open_call_connection(context, summary, connection_id, db_name, gone);
  std::unique_ptr<CallerGoneCut> cut;
  std::string current_db = db_name;
  auto bind = [&] {
    cut.reset(new CallerGoneCut(cut_when_caller_gone(gone, connection)));
    // Statements queued behind the one under way must not run once it was ended: the caller's
    // leaving (or a statement given up) ends the whole session.
    if (connection.mysql) cut->server_cancel().end_whole_session();
    if (connection.postgres && connection.postgres_params)
      cut->server_cancel().end_whole_session(*connection.postgres_params, current_db);
    // Scripts are read as the mariadb client reads them on a UTF-8 system; a script's own
    // SET NAMES then holds for the statements after it.
    if (connection.mysql) mysql_execute_discard(connection.mysql.get(), "SET NAMES utf8mb4");
  };
  bind();

  const bool escapes = session_reads_escapes(type, connection);
  const bool postgres = type == "postgresql";
  const bool mysql = type == "mysql";
  ScriptReader reader(script, sql_dialect_of(type), escapes, type == "redis");
  Conditionals conditionals;
  std::int64_t total = count_pieces(script.text, script.file, type, escapes, gone);
  std::int64_t played = 0;
  std::int64_t success = 0;
  std::int64_t omitted = 0;
  json::Json errors = json::Json::array();
  const char* client = postgres ? "psql" : "mariadb";

  auto next = [&](WindowPiece& out) -> bool {
    // The back end's end stops a script between two pieces (its sockets are shut by then).
    if (platform::client_sockets_ended()) throw util::Error(std::string(kScriptStoppedText));
    ScriptPiece piece;
    while (reader.next(piece)) {
      if (piece.kind == ScriptPiece::Kind::client_command) {
        const std::string name = command_name(piece.text);
        // pg_dump's guard lines: psql's, with nothing to do here.
        if (postgres && (name == "restrict" || name == "unrestrict")) continue;
        if (!conditionals.running() && !(postgres && is_conditional(name))) continue;
      } else if (!conditionals.running()) {
        continue;
      }
      out.index = static_cast<std::size_t>(played++);
      out.check_text = postgres && piece.kind == ScriptPiece::Kind::statement &&
                       !util::is_valid_utf8(piece.text);
      out.piece = std::move(piece);
      if (played > total) total = played;
      return true;
    }
    return false;
  };
  auto progress = [&](const WindowPiece& piece) {
    emit_statement_progress(app, event, static_cast<std::int64_t>(piece.index) + 1, total,
                            script_entry_text(piece.piece.text));
  };
  auto succeeded = [&](std::size_t) { ++success; };
  auto failed = [&](std::size_t index, std::string_view sql, std::string text) {
    if (errors.size() >= kScriptErrorEntries) {
      ++omitted;
      return;
    }
    json::Json entry = json::Json::object();
    entry["index"] = static_cast<std::int64_t>(index);
    entry["sql"] = script_entry_text(sql);
    entry["error"] = script_entry_text(text);
    errors.push_back(std::move(entry));
  };
  auto reconnect = [&](const std::string& database) {
    CallConnection fresh = open_call_connection(context, summary, connection_id, database, gone);
    cut.reset();
    connection = std::move(fresh);
    current_db = database;
    bind();
  };
  auto run_statement = [&](const ScriptPiece& piece) {
    if (type == "sqlite") {
      run_sqlite_statement(connection.sqlite.handle(), piece.text);
    } else if (postgres) {
      pg_conn* pg = connection.postgres.get();
      if (piece.copy_data) {
        postgres_copy_in(pg, piece.text, *piece.copy_data, connection.postgres_read_limit,
                         [&](std::string_view fed) {
                           if (script.file) script.file->release_before(fed.data());
                         });
      } else if (command_name(piece.ended_by) == "gset") {
        const std::vector<std::string> words =
            client_arguments(command_rest(piece.ended_by), reader.variables());
        const std::string prefix = words.empty() ? "" : words.front();
        for (auto& [name, value] : postgres_single_row(pg, piece.text, connection.postgres_read_limit)) {
          if (value)
            reader.variables()[prefix + name] = *value;
          else
            reader.variables().erase(prefix + name);
        }
      } else {
        postgres_rows_to_json(pg, piece.text, connection.postgres_read_limit);
      }
    } else if (mysql) {
      mysql_execute_discard(connection.mysql.get(), piece.text);
    } else {
      run_redis_line(connection.redis.get(), piece.text);
    }
  };
  auto not_run = [&](const ScriptPiece& piece) {
    throw util::Error(std::string("未执行：") + client + " 客户端的命令，本程序不运行它（" +
                      util::quoted_head(piece.text, 200) + "）");
  };
  auto run_client_command = [&](const ScriptPiece& piece) {
    const std::string name = command_name(piece.text);
    const std::string_view rest = command_rest(piece.text);
    std::vector<std::string> words = client_arguments(rest, reader.variables());
    auto joined = [&] {
      std::string all;
      for (const std::string& w : words) all += (all.empty() ? "" : " ") + w;
      return all;
    };
    if (postgres) {
      if (name == "if" || name == "elif") {
        const std::string expression = joined();
        const std::optional<std::string> error =
            name == "if" ? conditionals.open(psql_boolean(expression), expression)
                         : conditionals.elif(psql_boolean(expression), expression);
        if (error) throw util::Error(*error);
      } else if (name == "else") {
        if (auto error = conditionals.otherwise()) throw util::Error(*error);
      } else if (name == "endif") {
        if (auto error = conditionals.close()) throw util::Error(*error);
      } else if (name == "set") {
        if (!words.empty()) {
          std::string value;
          for (std::size_t i = 1; i < words.size(); ++i) value += words[i];
          reader.variables()[words.front()] = value;
        }
      } else if (name == "unset") {
        if (!words.empty()) reader.variables().erase(words.front());
      } else if (name == "q" || name == "quit") {
        reader.quit();
      } else if (name == "i" || name == "include" || name == "ir" ||
                 name == "include_relative") {
        if (words.empty()) throw util::Error("\\" + name + ": missing required argument");
        reader.include(words.front());
      } else if (name == "c" || name == "connect") {
        // Another database of the same server, as the same user; "-" keeps the database.
        std::vector<std::string> given;
        for (const std::string& w : words)
          if (w.rfind("-reuse-previous", 0) != 0) given.push_back(w);
        const PostgresConnectParams& params = *connection.postgres_params;
        const bool same_user = given.size() < 2 || given[1] == "-" || given[1] == params.username;
        const bool same_host = given.size() < 3 || given[2] == "-" || given[2] == params.host;
        const bool same_port =
            given.size() < 4 || given[3] == "-" || given[3] == std::to_string(params.port);
        if (given.size() > 4 || !same_user || !same_host || !same_port ||
            (!given.empty() && given[0].find('=') != std::string::npos))
          throw util::Error("未执行：\\connect 只在同一服务器、同一用户下换数据库（" +
                            util::quoted_head(piece.text, 200) + "）");
        if (!given.empty() && given[0] != "-") reconnect(given[0]);
      } else if (name == "encoding") {
        if (!words.empty())
          postgres_rows_to_json(connection.postgres.get(),
                                "SET client_encoding TO " + quote_sql_string_literal(words[0], false),
                                connection.postgres_read_limit);
      } else if (!psql_display_only(name)) {
        not_run(piece);
      }
      return;
    }
    if (mysql) {
      if (name == "source" || name == ".") {
        std::string file(util::trim_unicode(rest));
        if (!file.empty() && file.back() == ';') file.pop_back();
        file = std::string(util::trim_unicode(file));
        if (file.empty()) throw util::Error("Usage: \\. <filename> | source <filename>");
        reader.include(file);
      } else if (name == "use" || name == "u" || name == "connect" || name == "r") {
        // The database of the same server, as the client's `use` selects it.
        std::string database(util::trim_unicode(rest));
        while (!database.empty() && (database.back() == ';' || database.back() == ' '))
          database.pop_back();
        if (database.empty()) {
          if (name == "use" || name == "u") throw util::Error("USE must be followed by a database name");
          return;
        }
        const std::size_t space = database.find_first_of(" \t");
        if (space != std::string::npos) database.resize(space);
        mysql_execute_discard(connection.mysql.get(), "USE " + database);
      } else if (name == "quit" || name == "exit" || name == "q") {
        reader.quit();
      } else if (name == "go" || name == "ego" || name == "g" || name == "print" || name == "p" ||
                 name == "warnings" || name == "w" || name == "nowarning" || name == "status" ||
                 name == "s" || name == "clear" || name == "c" || name == "rehash" ||
                 name == "#" || name == "nopager" || name == "n" || name == "notee" || name == "t") {
        // What the client does with them changes nothing at the server.
      } else {
        not_run(piece);
      }
      return;
    }
    not_run(piece);
  };
  auto run_alone = [&](const WindowPiece& item) {
    if (item.piece.kind == ScriptPiece::Kind::client_command)
      run_client_command(item.piece);
    else
      run_statement(item.piece);
  };

  if (postgres || mysql) {
    ScriptWindowRun run{type,      connection, cut,    next,
                        progress,  run_alone,  succeeded, failed,
                        [&] { return success; },
                        [&](const WindowPiece& item) -> std::string {
                          if (!postgres_session_utf8(connection.postgres.get())) return {};
                          return not_utf8_text(item.piece).value_or("not UTF-8");
                        }};
    run_script_window(run);
  } else {
    WindowPiece item;
    while (next(item)) {
      if (cut->end_if_gone()) throw util::Error(std::string(kCallerGone));
      progress(item);
      try {
        run_alone(item);
        ++success;
      } catch (const std::exception& e) {
        // A statement given up (its caller gone, the read limit) is ended at its server and
        // ends the run: its connection is spent, and a later statement must not run on a
        // script whose earlier one did not.
        FailedStatement given = cut->after_failure(app::failure_text(e));
        if (given.given_up) throw util::Error(given.text);
        failed(item.index, item.piece.text, std::move(given.text));
      }
    }
  }
  json::Json data = json::Json::object();
  // Pieces psql does not read (a false \if branch, what follows \quit) are not part of the run.
  data["total"] = played;
  data["success"] = success;
  data["errors"] = std::move(errors);
  if (omitted > 0) data["errorsOmitted"] = omitted;
  return db_client_ok_reply(std::move(data));
}

}  // namespace halcyra::db_client
