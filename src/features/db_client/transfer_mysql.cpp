// The MySQL section of a dump: sequences, base tables (structure, then rows), then views as
// stand-ins, routines, the views' definitions, triggers and events. Every object is named
// unqualified, in its DROP as in its CREATE, so the file restores into whatever database it is
// played on and never touches the one it came from.
// Values of binary columns, and any value that is not UTF-8, are written as hexadecimal
// literals so that a restore stores the same bytes.
//
// As the server's own dump program does, the file declares what its text means to whoever
// plays it (the server's client included): its character set, the time zone its TIMESTAMPs are
// written in, and that a key of 0 is a value, not a request for the next one. Everything is
// read in one consistent snapshot, so tables that writers change together are written as they
// stood at one moment, with nothing locked against those writers.
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <mysql.h>

#include "features/db_client/statements.hpp"
#include "features/db_client/transfer.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

// The SQL mode the file is read in, set (not added to the restoring session's) so the file reads
// alike whatever mode the session or server runs in (NO_BACKSLASH_ESCAPES, ANSI): a key of 0
// stays 0, nothing else is asked for. From the first row holding a date the calendar lacks
// ('2001-02-29', stored under ALLOW_INVALID_DATES) the file reads on in that mode too, so the
// row keeps its date rather than a zero one.
constexpr const char* kFileSqlMode = "NO_AUTO_VALUE_ON_ZERO";
constexpr const char* kInvalidDatesSqlMode = "NO_AUTO_VALUE_ON_ZERO,ALLOW_INVALID_DATES";

// The mode the file reads in at the point being written.
struct FileMode {
  const char* sql_mode = kFileSqlMode;
};

// A name (or another text) inside a single-quoted literal: backslashes and quotes doubled.
std::string name_literal(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '\'') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

json::Json rows_of(st_mysql* m, const std::string& sql) {
  return mysql_rows_to_json(m, sql).rows_json();
}

std::string text_or_empty(const json::Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a SHOW CREATE answers: the definition, and the SQL mode and time zone it was made in
// where the server keeps them (triggers, routines, events).
struct Definition {
  std::string text;
  std::optional<std::string> sql_mode;
  std::optional<std::string> time_zone;
};

// The named column of the first row when it is text, else the last text of the row.
Definition show_create(st_mysql* m, const std::string& statement, const char* column) {
  RowSet set = mysql_rows_to_json(m, statement);
  json::Json rows = set.rows_json();
  if (rows.empty()) throw util::Error("无法读取对象定义：" + statement);
  const json::Json& row = rows[0];
  auto text_at = [&](const std::string& key) -> std::optional<std::string> {
    if (auto it = row.find(key); it != row.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  Definition definition{
      .text = {}, .sql_mode = text_at("sql_mode"), .time_zone = text_at("time_zone")};
  std::optional<std::string> text = text_at(column);
  if (!text)
    for (const std::string& name : set.columns)
      if (auto value = text_at(name)) text = value;
  if (!text) throw util::Error("无法读取对象定义：" + statement);
  definition.text = std::move(*text);
  return definition;
}

std::string show_create_text(st_mysql* m, const std::string& statement, const char* column) {
  return show_create(m, statement, column).text;
}

// A trigger, routine or event is made in the SQL mode (and an event in the time zone) it was
// made in at its source, as the server's dump program writes them: the mode decides how its
// body reads (quotes, strictness), the zone when an event runs. The restoring session's own
// are put back after it.
void write_delimited_definition(DumpOutput& out, Definition definition, const FileMode& mode) {
  if (definition.sql_mode) out.line("SET SQL_MODE='" + name_literal(*definition.sql_mode) + "';");
  if (definition.time_zone)
    out.line("SET TIME_ZONE='" + name_literal(*definition.time_zone) + "';");
  std::string& text = definition.text;
  while (!text.empty() && text.back() == ';') text.pop_back();
  out.line("DELIMITER $$");
  out.line(text + "$$");
  out.line("DELIMITER ;");
  if (definition.sql_mode) out.line(std::string("SET SQL_MODE='") + mode.sql_mode + "';");
  if (definition.time_zone) out.line("SET TIME_ZONE=@OLD_TIME_ZONE;");
}

// The server names a sequence of the table's own database by that database in a default
// (nextval(`db`.`s`)); unqualified, a restore into another database uses the sequence it
// restores there, not the source's.
std::string unqualified_sequences(std::string text, const std::string& db) {
  const std::string qualifier = quote_mysql_identifier(db) + ".";
  for (const std::string call : {"nextval(", "lastval("}) {
    const std::string from = call + qualifier;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.erase(at + call.size(), qualifier.size());
  }
  return text;
}

// The database's sequences, before the tables whose defaults take their values: each as
// declared, then at the value it hands out next.
void dump_sequences(st_mysql* m, const std::string& db, DumpOutput& out) {
  for (const auto& row : rows_of(m, "SELECT table_name AS name FROM information_schema.tables "
                                    "WHERE table_schema = '" +
                                        name_literal(db) +
                                        "' AND table_type = 'SEQUENCE' ORDER BY table_name")) {
    const std::string name = quote_mysql_identifier(text_or_empty(row, "name"));
    out.line("DROP SEQUENCE IF EXISTS " + name + ";");
    out.line(show_create_text(m, "SHOW CREATE SEQUENCE " + name, "Create Table") + ";");
    json::Json next = rows_of(m, "SELECT next_not_cached_value AS next FROM " + name);
    if (!next.empty() && next[0].contains("next") && next[0]["next"].is_string())
      out.line("SELECT SETVAL(" + name + ", " + next[0]["next"].get<std::string>() + ", 0);");
    mysql_execute_discard(m, "ROLLBACK TO SAVEPOINT halcyra_dump");
  }
}

// A statement about one table whose failure names the table: the server's own words (a broken
// MERGE table's "Unable to open underlying table …") do not say which it is.
template <typename F>
auto about_table(const std::string& table, F&& run) {
  try {
    return run();
  } catch (const util::Error& e) {
    throw util::Error("无法读取 MySQL 表 " + quote_mysql_identifier(table) + "：" + e.what());
  }
}

void dump_table(st_mysql* m, const std::string& db, const std::string& table, DumpOutput& out) {
  out.line("DROP TABLE IF EXISTS " + quote_mysql_identifier(table) + ";");
  RowSet set = about_table(table, [&] {
    return mysql_rows_to_json(m, "SHOW CREATE TABLE " + quote_mysql_identifier(table));
  });
  json::Json rows = set.rows_json();
  if (rows.empty()) throw util::Error("无法读取 MySQL 表结构：" + table);
  const json::Json& row = rows[0];
  std::optional<std::string> text;
  if (auto it = row.find("Create Table"); it != row.end() && it->is_string()) text = *it;
  for (std::size_t i = 0; !text && i < set.columns.size(); ++i)
    if (auto it = row.find(set.columns[i]); it != row.end() && it->is_string()) text = *it;
  if (!text) throw util::Error("无法读取 MySQL 表结构：" + table);
  out.line(unqualified_sequences(*text, db) + ";");
}

bool is_binary_type(const std::string& data_type) {
  static const std::set<std::string> kBinary = {"binary", "varbinary", "tinyblob", "blob",
                                                "mediumblob", "longblob", "bit"};
  return kBinary.count(util::to_ascii_lower(data_type)) != 0;
}

// The value as a quoted text when it is UTF-8; false, with nothing written, when it is not.
bool append_mysql_text(std::string_view value, std::string& out) {
  // Most values are ASCII with nothing to escape: those are checked and copied in one pass.
  std::size_t plain = 0;
  for (; plain < value.size(); ++plain) {
    const auto c = static_cast<unsigned char>(value[plain]);
    if (c >= 0x80 || c == '\\' || c == '\'' || c == 0) break;
  }
  const std::string_view rest = value.substr(plain);
  if (!rest.empty() && !util::is_valid_utf8(rest)) return false;
  out.push_back('\'');
  out.append(value.data(), plain);
  for (char c : rest) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else if (c == '\0')  // the mysql client reads a raw NUL as the end of the text
      out += "\\0";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return true;
}

// A FLOAT as the server's text gives it has 6 significant digits (123.4567 reads 123.457): it
// is read as the DOUBLE it widens to exactly and written as the shortest text that reads back
// as the same FLOAT (the exact double's where that text would lie past the FLOAT's range).
void append_float_text(std::string_view value, std::string& out) {
  double exact = 0;
  auto parsed = std::from_chars(value.data(), value.data() + value.size(), exact);
  if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() ||
      !std::isfinite(exact)) {
    out.append(value);
    return;
  }
  const auto single = static_cast<float>(exact);
  char buffer[32];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, single).ptr;
  double back = 0;
  std::from_chars(buffer, end, back);
  if (static_cast<double>(single) == exact && std::abs(back) <= std::numeric_limits<float>::max() &&
      static_cast<float>(back) == single)
    out.append(buffer, end);
  else
    out.append(value);
}

// A date the calendar lacks (a day past its month's end), as a DATE or DATETIME's text gives it.
bool outside_calendar(std::string_view value) {
  if (value.size() < 10 || value[4] != '-' || value[7] != '-') return false;
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (value[i] < '0' || value[i] > '9') return -1;
      v = v * 10 + (value[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day > kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// How a column's text is written.
enum class ColumnForm { text, binary, floating, date, enumeration };

ColumnForm column_form(const std::string& data_type) {
  const std::string type = util::to_ascii_lower(data_type);
  if (is_binary_type(type)) return ColumnForm::binary;
  if (type == "float") return ColumnForm::floating;
  if (type == "date" || type == "datetime") return ColumnForm::date;
  if (type == "enum") return ColumnForm::enumeration;
  return ColumnForm::text;
}

void dump_rows(st_mysql* m, const std::string& db, const std::string& table, DumpOutput& out,
               FileMode& mode) {
  // Generated columns take no values; binary columns are written as hex; a FLOAT is read at
  // its full precision; an ENUM's error value (index 0, read as '', which a restore takes for
  // a member '' where the ENUM has one) is written as its index 0.
  json::Json columns = rows_of(m,
                               "SELECT column_name AS name, data_type AS type, extra AS extra FROM "
                               "information_schema.columns "
                               "WHERE table_schema = '" +
                                   name_literal(db) + "' AND table_name = '" + name_literal(table) +
                                   "' ORDER BY ordinal_position");
  std::vector<std::string> names;
  std::vector<ColumnForm> forms;
  for (const auto& c : columns) {
    if (util::to_ascii_lower(text_or_empty(c, "extra")).find("generated") != std::string::npos)
      continue;
    names.push_back(text_or_empty(c, "name"));
    forms.push_back(column_form(text_or_empty(c, "type")));
  }
  std::string select = "SELECT ";
  std::string prefix = "INSERT INTO " + quote_mysql_identifier(table) + " (";
  // Each ENUM's index, after the columns: where it is 0 the value is the error value.
  std::string indexes;
  std::vector<std::size_t> index_at(names.size(), 0);
  std::size_t enums = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) {
      select += ", ";
      prefix += ", ";
    }
    const std::string name = quote_mysql_identifier(names[i]);
    select += forms[i] == ColumnForm::floating ? "CAST(" + name + " AS DOUBLE)" : name;
    prefix += name;
    if (forms[i] == ColumnForm::enumeration) {
      index_at[i] = names.size() + enums++;
      indexes += ", " + name + " + 0";
    }
  }
  if (names.empty()) return;
  select += indexes + " FROM " + quote_mysql_identifier(table);
  prefix += ") VALUES (";
  std::size_t count = names.size();
  about_table(table, [&] {
    mysql_run_text_query(
        m, select,
        {.columns = [](std::vector<std::string>) {},
         .row =
             [&](const char* const* cells, const unsigned long* lengths) {
               std::string& text = out.text();
               const std::size_t row_start = text.size();
               text += prefix;
               for (std::size_t i = 0; i < count; ++i) {
                 if (i) text += ", ";
                 if (!cells[i]) {
                   text += "NULL";
                   continue;
                 }
                 std::string_view value(cells[i], lengths[i]);
                 switch (forms[i]) {
                   case ColumnForm::floating:
                     append_float_text(value, text);
                     continue;
                   case ColumnForm::enumeration:
                     if (const char* index = cells[index_at[i]];
                         index && lengths[index_at[i]] == 1 && index[0] == '0') {
                       text += "0";
                       continue;
                     }
                     break;
                   case ColumnForm::date:
                     if (mode.sql_mode == kFileSqlMode && outside_calendar(value)) {
                       // The row's INSERT was begun: the mode goes before it.
                       text.insert(row_start,
                                   std::string("SET SQL_MODE='") + kInvalidDatesSqlMode + "';\n");
                       mode.sql_mode = kInvalidDatesSqlMode;
                     }
                     break;
                   default:
                     break;
                 }
                 if (forms[i] != ColumnForm::binary && append_mysql_text(value, text)) continue;
                 if (value.empty()) {
                   text += "''";
                 } else {
                   text += "0x";
                   append_hex_bytes(value, text);
                 }
               }
               text += ");";
               out.end_line();
             },
         .changed = {}});
  });
}

// Views go in two rounds, as the server's dump program writes them: first each as a stand-in
// with its columns (SELECT 1 AS each), then, once the routines they may call stand, each
// replaced by its definition, so that a view over another view finds it whatever their names'
// order. A view whose columns cannot be read (its tables are gone) gets no stand-in.
std::vector<std::string> read_views(st_mysql* m, const std::string& lit) {
  std::vector<std::string> views;
  for (const auto& row : rows_of(m,
                                 "SELECT table_name AS name FROM information_schema.views "
                                 "WHERE table_schema = '" +
                                     lit + "' ORDER BY table_name"))
    views.push_back(text_or_empty(row, "name"));
  return views;
}

void write_view_stand_ins(st_mysql* m, const std::string& lit,
                          const std::vector<std::string>& views, DumpOutput& out) {
  if (views.empty()) return;
  std::map<std::string, std::string> stand_ins;
  for (const auto& row : rows_of(m,
                                 "SELECT c.table_name AS name, c.column_name AS col FROM "
                                 "information_schema.columns c JOIN information_schema.views v "
                                 "ON v.table_schema = c.table_schema AND v.table_name = "
                                 "c.table_name WHERE c.table_schema = '" +
                                     lit + "' ORDER BY c.table_name, c.ordinal_position")) {
    std::string& select = stand_ins[text_or_empty(row, "name")];
    select += select.empty() ? "SELECT " : ", ";
    select += "1 AS " + quote_mysql_identifier(text_or_empty(row, "col"));
  }
  for (const std::string& name : views) {
    auto it = stand_ins.find(name);
    if (it == stand_ins.end()) continue;
    out.line("DROP VIEW IF EXISTS " + quote_mysql_identifier(name) + ";");
    out.line("CREATE VIEW " + quote_mysql_identifier(name) + " AS " + it->second + ";");
  }
}

void write_view_definitions(st_mysql* m, const std::vector<std::string>& views,
                            DumpOutput& out) {
  for (const std::string& name : views) {
    out.line("DROP VIEW IF EXISTS " + quote_mysql_identifier(name) + ";");
    out.line(
        show_create_text(m, "SHOW CREATE VIEW " + quote_mysql_identifier(name), "Create View") +
        ";");
  }
}

void dump_objects(st_mysql* m, const std::string& db, DumpOutput& out, const FileMode& mode) {
  std::string lit = name_literal(db);
  const std::vector<std::string> views = read_views(m, lit);
  write_view_stand_ins(m, lit, views, out);
  for (const auto& row : rows_of(m,
                                 "SELECT routine_name AS name, routine_type AS type FROM "
                                 "information_schema.routines WHERE routine_schema = '" +
                                     lit + "' ORDER BY routine_type, routine_name")) {
    std::string name = text_or_empty(row, "name");
    std::string type = row.contains("type") && row["type"].is_string()
                           ? row["type"].get<std::string>()
                           : std::string("FUNCTION");
    out.line("DROP " + type + " IF EXISTS " + quote_mysql_identifier(name) + ";");
    write_delimited_definition(
        out,
        show_create(m, "SHOW CREATE " + type + " " + quote_mysql_identifier(name),
                    type == "PROCEDURE" ? "Create Procedure" : "Create Function"),
        mode);
  }
  write_view_definitions(m, views, out);
  for (const auto& row :
       rows_of(m,
               "SELECT trigger_name AS name FROM information_schema.triggers WHERE "
               "trigger_schema = '" +
                   lit +
                   // In the order they fire (FOLLOWS / PRECEDES), which their making keeps.
                   "' ORDER BY event_object_table, action_timing, event_manipulation, "
                   "action_order, trigger_name")) {
    std::string name = text_or_empty(row, "name");
    out.line("DROP TRIGGER IF EXISTS " + quote_mysql_identifier(name) + ";");
    write_delimited_definition(out,
                               show_create(m, "SHOW CREATE TRIGGER " + quote_mysql_identifier(name),
                                           "SQL Original Statement"),
                               mode);
  }
  for (const auto& row : rows_of(
           m, "SELECT event_name AS name FROM information_schema.events WHERE event_schema = '" +
                  lit + "' ORDER BY event_name")) {
    std::string name = text_or_empty(row, "name");
    out.line("DROP EVENT IF EXISTS " + quote_mysql_identifier(name) + ";");
    write_delimited_definition(
        out, show_create(m, "SHOW CREATE EVENT " + quote_mysql_identifier(name), "Create Event"),
        mode);
  }
}

}  // namespace

void db_dump_mysql(st_mysql* m, const std::string& db_name, DumpOutput& out, bool include_data,
                   const DumpProgress& progress) {
  // The file is UTF-8: the server sends text in that form whatever the connection's default.
  // TIMESTAMPs are read in UTC, the zone the file plays them back in. One snapshot for every
  // table (InnoDB's consistent read: writers go on committing meanwhile); the savepoint lets
  // each table's metadata lock go once the table is written, as the server's dump program
  // does, so a change of a table's structure waits for that table only.
  mysql_execute_discard(m, "SET NAMES utf8mb4");
  // Definitions as a default session writes them: names in backquotes even when the server
  // runs in ANSI mode, literals with backslash escapes whatever NO_BACKSLASH_ESCAPES says.
  mysql_execute_discard(m, "SET SESSION sql_mode = ''");
  mysql_execute_discard(m, "SET @halcyra_zone = @@session.time_zone, time_zone = '+00:00'");
  mysql_execute_discard(m, "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  mysql_execute_discard(m, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
  mysql_execute_discard(m, "SAVEPOINT halcyra_dump");
  out.line("SET NAMES utf8mb4;");
  out.line("SET @OLD_TIME_ZONE=@@TIME_ZONE;");
  out.line("SET TIME_ZONE='+00:00';");
  out.line("SET @OLD_SQL_MODE=@@SQL_MODE;");
  out.line(std::string("SET SQL_MODE='") + kFileSqlMode + "';");
  // Rows a table holds outside its CHECK constraints (stored while the checks were off) are
  // loaded as they are; the session's own setting is put back once the rows are in, with the
  // foreign-key checks.
  const json::Json version = rows_of(m, "SELECT VERSION() LIKE '%MariaDB%' AS mariadb");
  const bool mariadb = !version.empty() && text_or_empty(version[0], "mariadb") == "1";
  if (mariadb)
    out.line(
        "SET @OLD_CHECK_CONSTRAINT_CHECKS=@@CHECK_CONSTRAINT_CHECKS, CHECK_CONSTRAINT_CHECKS=0;");
  out.line("SET FOREIGN_KEY_CHECKS=0;");
  FileMode mode;
  std::vector<std::string> tables;
  std::set<std::string> versioned;
  for (const auto& row :
       rows_of(m,
               "SELECT table_name AS name, table_type AS type FROM information_schema.tables WHERE "
               "table_schema = '" +
                   name_literal(db_name) +
                   "' AND table_type IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY table_name"))
    if (row.contains("name") && row["name"].is_string()) {
      tables.push_back(row["name"]);
      if (text_or_empty(row, "type") == "SYSTEM VERSIONED") versioned.insert(row["name"]);
    }
  dump_sequences(m, db_name, out);
  std::int64_t n = static_cast<std::int64_t>(tables.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string& table = tables[static_cast<std::size_t>(i)];
    progress(i + 1, n, table, "structure");
    // A system-versioned table is made with its versioning and its rows as they stand; the
    // rows of its history are not written (as the server's dump program without
    // --dump-history), which the progress says.
    if (versioned.count(table)) progress(0, 0, table + " (history rows)", "skipped");
    dump_table(m, db_name, table, out);
    if (include_data) {
      progress(i + 1, n, table, "data");
      dump_rows(m, db_name, table, out, mode);
    }
    mysql_execute_discard(m, "ROLLBACK TO SAVEPOINT halcyra_dump");
  }
  out.line("SET FOREIGN_KEY_CHECKS=1;");
  if (mariadb) out.line("SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS;");
  // Views are made in the restoring session's own zone and the file's mode; triggers, routines
  // and events each in those of their source (write_delimited_definition), the file's put back
  // after each. Routines come before the views' definitions, which may call them. The
  // session's own mode comes back at the end.
  out.line("SET TIME_ZONE=@OLD_TIME_ZONE;");
  mysql_execute_discard(m, "SET time_zone = @halcyra_zone");
  dump_objects(m, db_name, out, mode);
  out.line("SET SQL_MODE=@OLD_SQL_MODE;");
  mysql_execute_discard(m, "COMMIT");
}

}  // namespace halcyra::db_client
