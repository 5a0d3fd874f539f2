// The PostgreSQL section of a dump. Everything a statement needs comes before it: schemas,
// enum types, sequences (with their values), tables, functions, then the rows, then
// constraints (foreign keys last) and indexes, then views in creation order, then triggers.
// The whole section reads one snapshot, and rows come through a cursor, a few thousand at a
// time.
#include <libpq-fe.h>

#include <memory>

#include "features/db_client/statements.hpp"
#include "features/db_client/transfer.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {

namespace {

constexpr const char* kUserSchemas = "NOT IN ('pg_catalog', 'information_schema')";

json::Json rows_of(pg_conn* c, const std::string& sql) {
  return postgres_rows_to_json(c, sql).rows_json();
}

// The text of the field, or the default when it is absent, null or not text.
std::string text_of(const json::Json& row, const char* key, const std::string& fallback = "") {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool is_text(const json::Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string();
}

std::string string_literal(const std::string& text) {
  return quote_sql_string_literal(text, false);
}

bool is_decimal_integer(const std::string& text) {
  if (text.empty()) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};

void trim_end(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
}

// Streams a table's rows through a cursor of the open transaction.
void dump_rows(pg_conn* c, const std::string& qualified, DumpOutput& out) {
  postgres_rows_to_json(c, "DECLARE halcyra_dump_rows NO SCROLL CURSOR FOR SELECT * FROM " +
                               qualified);
  std::string prefix;
  for (;;) {
    if (!PQsendQuery(c, "FETCH 5000 FROM halcyra_dump_rows")) {
      throw util::Error(server_message_text(PQerrorMessage(c)));
    }
    int fetched = 0;
    std::optional<std::string> error;
    while (PGresult* raw = postgres_next_result(c)) {
      std::unique_ptr<PGresult, ResultClear> res(raw);
      if (PQresultStatus(raw) != PGRES_TUPLES_OK) {
        if (!error) error = server_message_text(PQresultErrorMessage(raw));
        continue;
      }
      int fields = PQnfields(raw);
      if (prefix.empty()) {
        prefix = "INSERT INTO " + qualified + " (";
        for (int i = 0; i < fields; ++i) {
          if (i) prefix += ", ";
          prefix += quote_double_quoted_identifier(PQfname(raw, i));
        }
        prefix += ") VALUES (";
      }
      int rows = PQntuples(raw);
      fetched += rows;
      for (int r = 0; r < rows; ++r) {
        std::string& text = out.text();
        text += prefix;
        for (int i = 0; i < fields; ++i) {
          if (i) text += ", ";
          if (PQgetisnull(raw, r, i)) {
            text += "NULL";
            continue;
          }
          const char* value = PQgetvalue(raw, r, i);
          int length = PQgetlength(raw, r, i);
          text.push_back('\'');
          for (int k = 0; k < length; ++k) {
            if (value[k] == '\'') text.push_back('\'');
            text.push_back(value[k]);
          }
          text.push_back('\'');
        }
        text += ");";
        out.end_line();
      }
    }
    if (error) throw util::Error(*error);
    if (fetched == 0) break;
  }
  postgres_rows_to_json(c, "CLOSE halcyra_dump_rows");
}

std::string column_definition(const json::Json& row) {
  std::string out = quote_double_quoted_identifier(text_of(row, "column_name"));
  out += ' ';
  std::string data_type = text_of(row, "data_type", "text");
  std::string length = text_of(row, "character_maximum_length");
  std::string udt = text_of(row, "udt_name");
  if (is_decimal_integer(length)) {
    out += data_type + "(" + length + ")";
  } else if (data_type == "numeric" && is_decimal_integer(text_of(row, "numeric_precision"))) {
    // numeric(p,s) keeps its precision; integer and floating types report one too, but take
    // no suffix.
    std::string scale = text_of(row, "numeric_scale", "0");
    out += "numeric(" + text_of(row, "numeric_precision") + "," + scale + ")";
  } else if ((data_type == "USER-DEFINED" || data_type == "ARRAY") && !udt.empty()) {
    out += quote_double_quoted_identifier(udt);
  } else {
    out += data_type;
  }
  if (text_of(row, "is_nullable") == "NO") out += " NOT NULL";
  std::string fallback = text_of(row, "column_default");
  if (!fallback.empty()) out += " DEFAULT " + fallback;
  return out;
}

}  // namespace

void db_dump_postgres(pg_conn* c, DumpOutput& out, bool include_data,
                      const DumpProgress& progress) {
  postgres_rows_to_json(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  // Function bodies may name objects that come later in the script.
  out.line("SET check_function_bodies = false;");

  // Schemas.
  for (const auto& row :
       rows_of(c, std::string("SELECT nspname AS schema FROM pg_namespace WHERE nspname ") +
                      kUserSchemas + " AND nspname NOT LIKE 'pg_toast%' AND nspname NOT LIKE "
                                     "'pg_temp%' ORDER BY nspname"))
    if (is_text(row, "schema"))
      out.line("CREATE SCHEMA IF NOT EXISTS " +
               quote_double_quoted_identifier(text_of(row, "schema")) + ";");

  // Enum types, which columns may use.
  for (const auto& row : rows_of(
           c, std::string("SELECT n.nspname AS schema, t.typname AS name, "
                          "string_agg(quote_literal(e.enumlabel), ', ' ORDER BY e.enumsortorder) "
                          "AS labels FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
                          "JOIN pg_enum e ON e.enumtypid = t.oid WHERE n.nspname ") +
                  kUserSchemas + " GROUP BY n.nspname, t.typname ORDER BY 1, 2")) {
    std::string name = pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "name"));
    out.line("DROP TYPE IF EXISTS " + name + " CASCADE;");
    out.line("CREATE TYPE " + name + " AS ENUM (" + text_of(row, "labels") + ");");
  }

  // Sequences.
  for (const auto& row : rows_of(
           c, std::string("SELECT schemaname AS schema, sequencename AS name, data_type, "
                          "start_value, min_value, max_value, increment_by, cycle, cache_size, "
                          "last_value FROM pg_sequences WHERE schemaname ") +
                  kUserSchemas + " ORDER BY schemaname, sequencename")) {
    std::string name = pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "name"));
    std::string cycle = text_of(row, "cycle");
    out.line("DROP SEQUENCE IF EXISTS " + name + " CASCADE;");
    out.line("CREATE SEQUENCE " + name + " AS " + text_of(row, "data_type", "bigint") +
             " INCREMENT BY " + text_of(row, "increment_by", "1") + " MINVALUE " +
             text_of(row, "min_value", "1") + " MAXVALUE " +
             text_of(row, "max_value", "9223372036854775807") + " START WITH " +
             text_of(row, "start_value", "1") + " CACHE " + text_of(row, "cache_size", "1") +
             (cycle == "t" || cycle == "true" ? " CYCLE;" : " NO CYCLE;"));
    if (is_text(row, "last_value"))
      out.line("SELECT pg_catalog.setval(" + string_literal(name) + "::regclass, " +
               text_of(row, "last_value") + ", true);");
  }

  // Tables.
  std::vector<std::pair<std::string, std::string>> tables;
  for (const auto& row :
       rows_of(c, std::string("SELECT schemaname AS schema, tablename AS name FROM pg_tables "
                              "WHERE schemaname ") +
                      kUserSchemas +
                      " AND schemaname NOT LIKE 'pg_toast%' ORDER BY schemaname, tablename"))
    if (is_text(row, "schema") && is_text(row, "name"))
      tables.emplace_back(text_of(row, "schema"), text_of(row, "name"));
  std::int64_t total = static_cast<std::int64_t>(tables.size());
  for (std::int64_t p = 0; p < total; ++p) {
    const auto& [schema, name] = tables[static_cast<std::size_t>(p)];
    progress(p + 1, total, schema + "." + name, "structure");
    std::string qualified = pg_qualified_name(schema, name);
    out.line("DROP TABLE IF EXISTS " + qualified + " CASCADE;");
    json::Json columns = rows_of(
        c,
        "SELECT column_name, data_type, character_maximum_length, numeric_precision, "
        "numeric_scale, is_nullable, column_default, udt_name FROM information_schema.columns "
        "WHERE table_schema = " +
            string_literal(schema) + " AND table_name = " + string_literal(name) +
            " ORDER BY ordinal_position");
    if (columns.empty()) throw util::Error("PostgreSQL 表不存在：" + schema + "." + name);
    std::string text = "CREATE TABLE " + qualified + " (\n  ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) text += ",\n  ";
      text += column_definition(columns[i]);
    }
    out.line(text + "\n);");
  }

  // Functions and procedures (aggregates have no definition text; extension members belong
  // to their extension), each a complete statement.
  for (const auto& row : rows_of(
           c, std::string("SELECT pg_get_functiondef(p.oid) AS definition FROM pg_proc p JOIN "
                          "pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname ") +
                  kUserSchemas +
                  " AND n.nspname NOT LIKE 'pg_toast%' AND p.prokind IN ('f', 'p') AND NOT "
                  "EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass AND "
                  "d.objid = p.oid AND d.deptype = 'e') ORDER BY n.nspname, p.proname, p.oid")) {
    if (!is_text(row, "definition")) continue;
    std::string definition = text_of(row, "definition");
    trim_end(definition);
    out.line(definition + ";");
  }

  // Rows.
  if (include_data) {
    for (std::int64_t p = 0; p < total; ++p) {
      const auto& [schema, name] = tables[static_cast<std::size_t>(p)];
      progress(p + 1, total, schema + "." + name, "data");
      dump_rows(c, pg_qualified_name(schema, name), out);
    }
  }

  // Constraints: primary keys, unique, checks, foreign keys last.
  for (const auto& row : rows_of(
           c, std::string("SELECT n.nspname AS schema, c.relname AS table_name, con.conname AS "
                          "name, pg_get_constraintdef(con.oid, true) AS definition FROM "
                          "pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN "
                          "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname ") +
                  kUserSchemas +
                  " AND con.contype IN ('p', 'u', 'c', 'f') ORDER BY CASE con.contype WHEN 'p' "
                  "THEN 1 WHEN 'u' THEN 2 WHEN 'c' THEN 3 ELSE 4 END, n.nspname, c.relname, "
                  "con.conname"))
    out.line("ALTER TABLE " +
             pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "table_name")) +
             " ADD CONSTRAINT " + quote_double_quoted_identifier(text_of(row, "name")) + " " +
             text_of(row, "definition") + ";");

  // Indexes not behind a constraint.
  for (const auto& row : rows_of(
           c, std::string("SELECT pg_get_indexdef(i.indexrelid) AS definition FROM pg_index i "
                          "JOIN pg_class t ON t.oid = i.indrelid JOIN pg_namespace n ON n.oid = "
                          "t.relnamespace LEFT JOIN pg_constraint con ON con.conindid = "
                          "i.indexrelid WHERE n.nspname ") +
                  kUserSchemas +
                  " AND n.nspname NOT LIKE 'pg_toast%' AND con.oid IS NULL ORDER BY n.nspname, "
                  "t.relname, i.indexrelid"))
    if (is_text(row, "definition")) out.line(text_of(row, "definition") + ";");

  // Views and materialized views, in creation order so that a view over a view follows it.
  for (const auto& row : rows_of(
           c, std::string("SELECT n.nspname AS schema, c.relname AS name, c.relkind, "
                          "pg_get_viewdef(c.oid, true) AS definition FROM pg_class c JOIN "
                          "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('v', "
                          "'m') AND n.nspname ") +
                  kUserSchemas + " ORDER BY c.oid")) {
    std::string definition = text_of(row, "definition");
    trim_end(definition);
    while (!definition.empty() && definition.back() == ';') definition.pop_back();
    std::string prefix = text_of(row, "relkind") == "m" ? "MATERIALIZED " : "";
    out.line("CREATE " + prefix + "VIEW " +
             pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "name")) +
             " AS\n" + definition + ";");
  }

  // Triggers last: made after the rows, they do not fire on the rows played back.
  for (const auto& row : rows_of(
           c, std::string("SELECT pg_get_triggerdef(t.oid, true) AS definition FROM pg_trigger t "
                          "JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = "
                          "c.relnamespace WHERE NOT t.tgisinternal AND n.nspname ") +
                  kUserSchemas + " AND n.nspname NOT LIKE 'pg_toast%' ORDER BY n.nspname, "
                  "c.relname, t.tgname"))
    if (is_text(row, "definition")) out.line(text_of(row, "definition") + ";");
  postgres_rows_to_json(c, "COMMIT");
}

}  // namespace halcyra::db_client
