// The PostgreSQL dump's tables and sequences: what the catalogue says of them and the statements
// that make them and their rows (transfer_postgres_tables.cpp).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "features/db_client/transfer_postgres_shared.hpp"

namespace halcyra::db_client::pg_dump {

struct Column {
  std::string name;
  std::string type;        // format_type: modifiers and schema included
  std::string collation;   // qualified, when it is not the type's own
  std::string expression;  // the default, or a generated column's expression
  bool not_null = false;
  bool local = true;       // declared by the table itself, not only inherited
  char identity = 0;       // 'a' ALWAYS, 'd' BY DEFAULT
  bool generated = false;  // STORED: computed, never inserted
  // The default calls a function made after the tables: it is set once that function stands.
  bool late_default = false;
  std::string attrdef;  // the oid of its default or expression
  // Settings of its own: "SET STORAGE PLAIN", "SET COMPRESSION lz4", "SET STATISTICS 50",
  // "SET (n_distinct=100)", each after the table.
  std::vector<std::string> settings;
};

struct IdentitySequence {
  std::string qualified;
  std::string options;
  std::string setval;
  bool unlogged = false;  // made as its table is, then set as the source has it
};

struct Table {
  std::string oid, schema, name, qualified;
  bool partitioned = false;  // rows only in its partitions
  bool unlogged = false;
  std::string bound;                     // a partition's "FOR VALUES …" or "DEFAULT"
  std::string partition_key;             // a partitioned table's key definition
  std::string of_type;                   // a typed table's type
  std::string options;                   // storage parameters
  std::vector<std::string> parent_oids;  // INHERITS or PARTITION OF, in declared order
  std::vector<Column> columns;
  std::map<std::string, IdentitySequence> identity;  // by column name
};

struct Catalogue {
  std::vector<Table> tables;                    // by schema and name
  std::map<std::string, std::size_t> table_at;  // by oid
  std::vector<json::Json> sequences;            // free-standing ones, by schema and name
  std::vector<std::string> owned_by;  // "ALTER SEQUENCE … OWNED BY …;" of serial columns
};

// "INCREMENT BY 1 MINVALUE 1 MAXVALUE … START WITH 1 CACHE 1 NO CYCLE" of a pg_sequences row.
std::string sequence_options(const json::Json& row);
// The line that puts a sequence where the source's stands.
std::string setval_line(pg_conn* c, const std::string& qualified);
// The column settings of materialized views, once they stand.
std::vector<std::string> view_column_lines(pg_conn* c);
void read_tables(pg_conn* c, Catalogue& catalogue);
// Sequences with what owns them (after read_tables).
void read_sequences(pg_conn* c, Catalogue& catalogue);
// The defaults that call a function of the database's own, each keyed by its catalogue object.
void add_late_defaults(const Table& table, KindLines& lines);
std::string create_table(const Catalogue& catalogue, const Table& table);
// What a child or partition declares of its inherited columns apart from its parents, or the
// statements that give its parents to a table made on its own.
std::vector<std::string> inherited_column_lines(const Catalogue& catalogue, const Table& table);
// A table's own rows, one INSERT each.
void dump_rows(pg_conn* c, const Table& table, DumpOutput& out);

}  // namespace halcyra::db_client::pg_dump
