// What the two halves of the PostgreSQL dump share: the catalogue conditions of the user's own
// objects and the readers of the server's text rows.
#pragma once

#include <string>
#include <vector>

#include "features/db_client/statements.hpp"
#include "features/db_client/transfer.hpp"
#include "json/json.hpp"

namespace halcyra::db_client::pg_dump {

inline constexpr const char* kUserSchemas = "NOT IN ('pg_catalog', 'information_schema')";
// The user's own schemas, for a query whose namespace is `n`.
inline const std::string kUserNamespaces = std::string("n.nspname ") + kUserSchemas +
                                           " AND n.nspname NOT LIKE 'pg_toast%' AND n.nspname "
                                           "NOT LIKE 'pg_temp%'";

// The objects of the dump under way that stand on a kind it cannot rebuild (a base type, an
// operator class, a foreign table …), as a PostgreSQL oid array: left out of every statement of
// it, as their kind is (the dump names them "skipped"). Set once the dump has read them.
inline thread_local std::string skipped_oids = "{}";

// Not a member of an extension (whose CREATE EXTENSION makes it) and not skipped: the object of
// the oid in the system catalogue named.
inline std::string of_no_extension(const std::string& oid, const char* catalogue) {
  return std::string(
             "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend x WHERE x.classid = "
             "'pg_catalog.") +
         catalogue + "'::pg_catalog.regclass AND x.objid = " + oid +
         " AND x.deptype = 'e') AND NOT " + oid + " = ANY ('" + skipped_oids +
         "'::pg_catalog.oid[])";
}

inline json::Json rows_of(pg_conn* c, const std::string& sql) {
  return postgres_rows_to_json(c, sql).rows_json();
}

// The text of the field, or the default when it is absent, null or not text.
inline std::string text_of(const json::Json& row, const char* key,
                           const std::string& fallback = "") {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline bool is_text(const json::Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string();
}

inline bool is_true(const json::Json& row, const char* key) {
  std::string value = text_of(row, key);
  return value == "t" || value == "true";
}

inline std::string string_literal(const std::string& text) {
  return quote_sql_string_literal(text, false);
}

// The non-empty pieces of a list ("16384 16390" with ' ').
inline std::vector<std::string> pieces_of(const std::string& text, char separator = ' ') {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A type among the arguments and result of the function p, for a condition on it (ty, its
// element type el).
inline const std::string kSignatureType =
    "SELECT 1 FROM pg_catalog.pg_type ty LEFT JOIN pg_catalog.pg_type el ON el.oid = ty.typelem "
    "WHERE (ty.oid = p.prorettype OR ty.oid = ANY (p.proargtypes::oid[]) OR ty.oid = ANY "
    "(COALESCE(p.proallargtypes, '{}'))) AND ";
// The function p needs no table: no SQL-standard body (which the server reads at once) and no
// table's row type among its arguments and result. The others are made after the tables.
inline const std::string kEarlyFunction = "(p.prosqlbody IS NULL AND NOT EXISTS (" +
                                          kSignatureType +
                                          "(ty.typrelid <> 0 OR el.typrelid <> 0)))";

// The object `oid` of the catalogue named calls a function of the database's own (one of no
// extension): that part of it (a default, a check) is set apart, once the function stands, so
// no function that needs the object's table or type stands in its way.
inline std::string calls_late_function(const char* catalogue, const char* oid) {
  return std::string(
             "EXISTS (SELECT 1 FROM pg_catalog.pg_depend dp JOIN pg_catalog.pg_proc p ON "
             "p.oid = dp.refobjid WHERE dp.classid = 'pg_catalog.") +
         catalogue + "'::pg_catalog.regclass AND dp.objid = " + oid +
         " AND dp.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND p.oid >= 16384 AND " +
         of_no_extension("p.oid", "pg_proc") + ")";
}

// The statements of an object kind: those that drop what an earlier restore made (written at
// the head, in the reverse of the order of making) and those that make it, each with the key
// of its catalogue object ("pg_type/16390"), by which the dump puts it after what it needs.
struct KindLines {
  std::vector<std::string> drops;
  std::vector<std::string> creates;
  std::vector<std::string> keys;       // one a create
  std::vector<std::string> drop_keys;  // one a drop
  void add(const std::string& key, const std::string& line) {
    keys.push_back(key);
    creates.push_back(line);
  }
  void drop(const std::string& key, const std::string& line) {
    drop_keys.push_back(key);
    drops.push_back(line);
  }
};

// Object kinds beside tables, views, functions and types (transfer_postgres_kinds.cpp).
KindLines collation_lines(pg_conn* c);    // before the types and tables that use them
KindLines range_type_lines(pg_conn* c);   // among the domains and composites, by oid
KindLines text_search_lines(pg_conn* c);  // dictionaries and configurations, before tables
KindLines aggregate_lines(pg_conn* c);    // once every function stands
KindLines operator_lines(pg_conn* c);     // after the aggregates
KindLines cast_lines(pg_conn* c);         // after the operators
KindLines transform_lines(pg_conn* c);    // before the functions that use them
KindLines operator_family_lines(pg_conn* c);  // those without a class, after the operators
// The prologue's drops of what hangs on a table of an earlier restore and may need another
// table: rules and policies.
std::vector<std::string> table_attachment_drops(pg_conn* c);
std::vector<std::string> rule_lines(pg_conn* c);          // after the rows and views
std::vector<std::string> row_security_lines(pg_conn* c);  // ENABLE/FORCE and policies
std::vector<std::string> statistics_lines(pg_conn* c);    // extended statistics
// Triggers and rules not enabled as made (disabled, replica, always).
std::vector<std::string> trigger_state_lines(pg_conn* c);
// REPLICA IDENTITY, CLUSTER ON and views' column defaults, after the indexes.
std::vector<std::string> table_setting_lines(pg_conn* c);
std::vector<std::string> comment_lines(pg_conn* c);
std::vector<std::string> grant_lines(pg_conn* c);
// ALTER … OWNER TO of what belongs to another role than the dumping one (after the grants,
// which the restoring role makes as the owner).
std::vector<std::string> owner_lines(pg_conn* c);
// The rights an owner of a table took from itself, once each table has its owner.
std::vector<std::string> owner_right_lines(pg_conn* c);
// The large objects with their bytes, under their own oids (with the rows).
void write_large_objects(pg_conn* c, DumpOutput& out);
// The prologue's first drops: the foreign keys between an earlier restore's tables, then what
// calls a function made after the tables (defaults, checks).
std::vector<std::string> foreign_key_drops(pg_conn* c);
// What the database holds that a script of SQL statements does not rebuild (foreign tables
// and servers, event triggers, publications, base types and the other kinds made in C,
// default privileges, a range type's canonical function), one description each, for
// the dump's progress ("skipped").
std::vector<std::string> not_dumped(pg_conn* c);
// What stands on a kind not_dumped names, at any remove (a function of a base type, a table of
// that function's type, its indexes …): sets skipped_oids and gives one description each, with
// the kind it stands on, for the dump's progress.
std::vector<std::string> standing_on_skipped(pg_conn* c);
std::vector<std::string> late_use_drops(pg_conn* c);

}  // namespace halcyra::db_client::pg_dump
