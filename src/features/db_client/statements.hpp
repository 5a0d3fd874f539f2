// Statement texts: the splitter (a dialect's quotes, comments, dollar quoting, DELIMITER lines),
// the words of a Redis command line, the row-returning keyword test and the quoting forms.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::db_client {

// The server whose lexer tells where a statement ends and how quoted text reads.
enum class SqlDialect { mysql, postgresql, sqlite };
// "postgresql" and "sqlite" are theirs; "mysql" (and Redis command text) the MySQL rules.
SqlDialect sql_dialect_of(std::string_view type);
// Whether a session of the dialect reads a backslash in '…' as an escape by default: MySQL
// yes (unless NO_BACKSLASH_ESCAPES), PostgreSQL no (standard strings), SQLite never.
bool dialect_reads_backslash_escapes(SqlDialect dialect);

// Cuts a script into trimmed, non-empty statements as the dialect's server reads them;
// comments stay with the statement that follows them; the delimiter and whole DELIMITER lines
// are dropped. MySQL: backslash escapes in '…' and "…" (not in `…`), switched off and on by
// the script's SET of sql_mode (NO_BACKSLASH_ESCAPES). PostgreSQL: standard strings, E'…'
// with escapes, dollar quotes, nested block comments, a ";" inside parentheses kept (a rule's
// actions), standard_conforming_strings followed. SQLite: no escapes, [names], no dollar
// quotes. A compound body (BEGIN … END of a trigger or routine, BEGIN ATOMIC) stays whole.
// `backslash_escapes` is how the session reads '…' when the script starts.
std::vector<std::string> sql_split_statements(std::string_view text, SqlDialect dialect);
std::vector<std::string> sql_split_statements(std::string_view text, SqlDialect dialect,
                                              bool backslash_escapes);

// One piece of a script as the server's own client reads it (SqlScanner): a statement for
// the server, or one of the client's own command lines (psql's backslash commands, the mariadb
// client's `source`, `\.`, `quit` …), never glued to the statement after it.
struct ScriptPiece {
  enum class Kind { statement, client_command };
  Kind kind = Kind::statement;
  // The statement, trimmed, without its delimiter; or the command line as written, trimmed.
  std::string text;
  // PostgreSQL's COPY … FROM STDIN: the data lines that followed it in the script, up to the
  // line "\." (not included), as psql sends them. A view of the scanned text.
  std::optional<std::string_view> copy_data;
  // psql's \g-family command that ended the statement instead of a ";" (such as "\gset x_").
  std::string ended_by;
  std::size_t line = 1;    // the line the piece starts on, counted from 1
  std::size_t offset = 0;  // the byte offset of its first character in the scanned text
};

// psql's variables (\set, \gset), interpolated by the scanner as psql does: :name, :'name'
// (a literal), :"name" (a name) and :{?name} (whether it is set); an unset one stays as written.
using ClientVariables = std::map<std::string, std::string>;

// Reads a script a piece at a time, as sql_split_statements cuts it. With client commands, the
// lines the dialect's own client takes for itself come as pieces of their own: psql's
// backslash commands (at a statement's start, to the line's end; a \g-family command ends the
// statement), COPY … FROM STDIN's data lines, pg_dump's \restrict lines; the mariadb client's
// commands at a line's start before a statement (`source`, `\.`, `use`, `quit` …), and its
// `#` and `-- ` comments in any case. A byte-order mark at the start is skipped.
class SqlScanner {
 public:
  SqlScanner(std::string_view text, SqlDialect dialect, bool backslash_escapes,
             bool client_commands = false, const ClientVariables* variables = nullptr);
  ~SqlScanner();
  SqlScanner(const SqlScanner&) = delete;
  SqlScanner& operator=(const SqlScanner&) = delete;
  // The next piece, or false at the end of the text.
  bool next(ScriptPiece& piece);
  // How far the text has been read.
  std::size_t position() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Words of one Redis command: blanks separate, quotes group, a backslash takes the next
// character literally. An open quote or a trailing backslash throws util::Error
// "Redis 命令中的引号或转义符未闭合".
std::vector<std::string> split_redis_command(std::string_view command);

// True when the text, past leading blanks, starts with select, pragma, with, show or explain
// (ASCII case ignored).
bool is_row_returning_sql(std::string_view statement);

std::string quote_mysql_identifier(std::string_view name);
std::string quote_double_quoted_identifier(std::string_view name);
std::string pg_qualified_name(std::string_view schema, std::string_view table);
// Single quotes doubled; for MySQL backslashes too.
std::string quote_sql_string_literal(std::string_view text, bool mysql);

}  // namespace halcyra::db_client
