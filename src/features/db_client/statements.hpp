// Statement texts: the splitter (quotes, comments, dollar quoting, DELIMITER lines), the
// words of a Redis command line, the row-returning keyword test and the quoting forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halcyra::db_client {

// Cuts a script into trimmed, non-empty statements; comments stay with the statement that
// follows them; the delimiter and whole DELIMITER lines are dropped.
std::vector<std::string> sql_split_statements(std::string_view text);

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
