// The PostgreSQL section of a dump, written so that it recreates its source whether played
// once or again over an earlier restore, by our executor or by psql. Everything a statement
// needs comes before it: schemas, extensions, the drops of an earlier restore's objects, then
// everything made before the rows in one order of what needs what (collations, transforms,
// functions, types, sequences with their values, tables, aggregates, operators, casts, defaults
// and checks set apart), then the rows, then constraints, views in dependency order, indexes
// (also those of materialized views), foreign keys and triggers. What stands on a kind no
// statement rebuilds is left out of all of it and named in the progress.
//
// The whole section reads one snapshot with an empty search path, so every name the server
// prints for us (types, defaults, view and index definitions) is qualified by its schema, and
// rows come through a cursor, a few thousand at a time.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "features/db_client/statements.hpp"
#include "features/db_client/transfer.hpp"
#include "features/db_client/transfer_postgres_shared.hpp"
#include "features/db_client/transfer_postgres_tables.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {

namespace {

using namespace pg_dump;

void trim_end(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
}

// The positions of the items in an order in which each comes after the items it needs
// (positions into the same list); among items free to go, the earlier in the list goes first.
// Needs that form a cycle, which the server does not allow, leave the rest in list order.
std::vector<std::size_t> creation_order(const std::vector<std::vector<std::size_t>>& needs) {
  const std::size_t count = needs.size();
  std::vector<std::size_t> waiting(count, 0);
  std::vector<std::vector<std::size_t>> needed_by(count);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t need : std::set<std::size_t>(needs[i].begin(), needs[i].end()))
      if (need != i && need < count) {
        ++waiting[i];
        needed_by[need].push_back(i);
      }
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < count; ++i)
    if (waiting[i] == 0) ready.push(i);
  std::vector<std::size_t> order;
  std::vector<bool> placed(count, false);
  while (!ready.empty()) {
    std::size_t next = ready.top();
    ready.pop();
    order.push_back(next);
    placed[next] = true;
    for (std::size_t later : needed_by[next])
      if (--waiting[later] == 0) ready.push(later);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (!placed[i]) order.push_back(i);
  return order;
}

// The objects made before the rows (collations, types, sequences, functions, tables,
// aggregates, operators, casts, text search, defaults and checks set apart), in one order in
// which each follows what it needs as pg_depend records it. Each object is known by the keys
// of its catalogue objects ("pg_proc/16402"); an array type, a relation's row type and a
// multirange stand for the object they belong to.
class CreationGraph {
 public:
  // A line of the object of the key, after those of that object already added; an empty line
  // only makes the key another name of the object added last.
  void add(const std::string& key, const std::string& line, std::int64_t table = -1) {
    auto at = item_of_.find(key);
    if (at == item_of_.end()) {
      if (line.empty() && !items_.empty()) {
        item_of_[key] = items_.size() - 1;
        return;
      }
      at = item_of_.emplace(key, items_.size()).first;
      items_.push_back({});
      needs_.emplace_back();
    }
    if (!line.empty()) items_[at->second].lines.push_back(line);
    if (table >= 0) items_[at->second].table = table;
  }
  void add(const KindLines& lines) {
    for (std::size_t i = 0; i < lines.creates.size(); ++i) add(lines.keys[i], lines.creates[i]);
    for (std::size_t i = 0; i < lines.drops.size(); ++i) add_drop(lines.drop_keys[i], lines.drops[i]);
  }
  // What drops an earlier restore's copy of the object of the key.
  void add_drop(const std::string& key, const std::string& line) {
    if (auto at = find(key)) items_[*at].drops.push_back(line);
  }
  void need(const std::string& key, const std::string& needed) {
    auto at = find(key);
    auto need = find(needed);
    if (at && need) needs_[*at].push_back(*need);
  }
  // The needs the catalogue records between the user's objects. `proc_needs_of` sends a key's
  // needs of functions to another object (a domain's default, set apart from the domain).
  void read_needs(pg_conn* c, const std::map<std::string, std::string>& proc_needs_of) {
    for (const auto& row : rows_of(
             c,
             "SELECT 'pg_type/' || t.oid AS k, 'pg_type/' || t.typelem AS v FROM "
             "pg_catalog.pg_type t WHERE t.oid >= 16384 AND t.typelem <> 0 AND t.typcategory = "
             "'A' UNION ALL SELECT 'pg_type/' || t.oid, 'pg_class/' || t.typrelid FROM "
             "pg_catalog.pg_type t WHERE t.oid >= 16384 AND t.typrelid <> 0 UNION ALL SELECT "
             "'pg_type/' || (pg_catalog.to_jsonb(r) ->> 'rngmultitypid'), 'pg_type/' || "
             "r.rngtypid FROM pg_catalog.pg_range r WHERE r.rngtypid >= 16384 AND "
             "(pg_catalog.to_jsonb(r) ->> 'rngmultitypid') IS NOT NULL"))
      alias_[text_of(row, "k")] = text_of(row, "v");
    for (const auto& row : rows_of(
             c,
             "SELECT ck.relname || '/' || d.objid AS o, rk.relname || '/' || d.refobjid AS r "
             "FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_class ck ON ck.oid = d.classid "
             "JOIN pg_catalog.pg_class rk ON rk.oid = d.refclassid WHERE d.objid >= 16384 AND "
             "d.refobjid >= 16384 AND (d.deptype = 'n' OR (d.deptype = 'a' AND NOT (d.classid "
             "= 'pg_catalog.pg_class'::pg_catalog.regclass AND d.refclassid = "
             "'pg_catalog.pg_class'::pg_catalog.regclass)))")) {
      std::string key = text_of(row, "o");
      const std::string needed = text_of(row, "r");
      if (needed.rfind("pg_proc/", 0) == 0)
        if (auto to = proc_needs_of.find(key); to != proc_needs_of.end()) key = to->second;
      need(key, needed);
    }
  }
  struct Item {
    std::vector<std::string> lines;
    std::vector<std::string> drops;
    std::int64_t table = -1;  // the table it makes, for the progress
  };
  // The objects in the order of making: each after what it needs, otherwise as added.
  std::vector<const Item*> ordered() const {
    std::vector<const Item*> out;
    for (std::size_t i : creation_order(needs_)) out.push_back(&items_[i]);
    return out;
  }

 private:
  std::optional<std::size_t> find(std::string key) const {
    for (int hops = 0; hops < 4; ++hops) {
      if (auto at = item_of_.find(key); at != item_of_.end()) return at->second;
      auto next = alias_.find(key);
      if (next == alias_.end()) return std::nullopt;
      key = next->second;
    }
    return std::nullopt;
  }
  std::vector<Item> items_;
  std::vector<std::vector<std::size_t>> needs_;
  std::map<std::string, std::size_t> item_of_;
  std::map<std::string, std::string> alias_;
};

// Constraints of tables, each declared on its own table: those a partition has from its
// parent, or a child from its INHERITS parent, come back with the parent's.
void write_constraints(pg_conn* c, DumpOutput& out, bool foreign_keys) {
  for (const auto& row :
       rows_of(c,
               "SELECT n.nspname AS schema, c.relname AS table_name, con.conname AS name, "
               "pg_catalog.pg_get_constraintdef(con.oid, true) AS definition FROM "
               "pg_catalog.pg_constraint con JOIN pg_catalog.pg_class c ON c.oid = con.conrelid "
               "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE " +
                   kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") + " AND " +
                   of_no_extension("con.oid", "pg_constraint") + " AND con.contype IN " +
                   (foreign_keys ? "('f')" : "('p', 'u', 'x', 'c')") +
                   // A child's own check that its parent has too goes first: the parent's,
                   // added after, merges with it (a child's valid check under a parent's NOT
                   // VALID one stays valid).
                   " AND con.conislocal AND con.conparentid = 0 ORDER BY CASE con.contype WHEN "
                   "'p' THEN 1 WHEN 'u' THEN 2 WHEN 'x' THEN 2 WHEN 'c' THEN 3 ELSE 4 END, "
                   "con.coninhcount = 0, "
                   "n.nspname, c.relname, con.conname"))
    out.line("ALTER TABLE " +
             pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "table_name")) +
             " ADD CONSTRAINT " + quote_double_quoted_identifier(text_of(row, "name")) + " " +
             text_of(row, "definition") + ";");
}

struct View {
  std::string qualified;
  bool materialized = false;
  bool populated = true;
  std::string options;
  std::string definition;
  std::vector<std::string> uses;  // oids of the relations its query reads
  std::string oid;
  std::vector<std::string> calls;  // oids of the functions its query calls
  // A plain view whose row type a table or a composite type holds: made among the tables.
  bool early = false;
  std::string rule;  // the oid of its query's rule, which records what the query needs
};

// Views and materialized views in an order in which each is made after the views it reads.
std::vector<View> read_views(pg_conn* c) {
  std::vector<View> views;
  std::map<std::string, std::size_t> view_at;
  for (const auto& row :
       rows_of(c,
               "SELECT c.oid, n.nspname AS schema, c.relname AS name, c.relkind, "
               "c.relispopulated AS populated, pg_catalog.array_to_string(c.reloptions, ', ') AS "
               "options, pg_catalog.pg_get_viewdef(c.oid, true) AS definition, (SELECT "
               "pg_catalog.string_agg(DISTINCT d.refobjid::text, ' ') FROM "
               "pg_catalog.pg_rewrite r JOIN pg_catalog.pg_depend d ON d.classid = "
               "'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = r.oid AND "
               "d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass WHERE r.ev_class = "
               "c.oid AND d.refobjid <> c.oid) AS uses, (SELECT "
               "pg_catalog.string_agg(DISTINCT d.refobjid::text, ' ') FROM "
               "pg_catalog.pg_rewrite r JOIN pg_catalog.pg_depend d ON d.classid = "
               "'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = r.oid AND "
               "d.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass WHERE r.ev_class = "
               "c.oid) AS calls, (SELECT r.oid FROM pg_catalog.pg_rewrite r WHERE r.ev_class = c.oid AND "
               "r.rulename = '_RETURN') AS rule, c.relkind = 'v' AND EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a JOIN "
               "pg_catalog.pg_class r ON r.oid = a.attrelid JOIN pg_catalog.pg_type vt ON vt.oid "
               "= c.reltype WHERE r.relkind IN ('r', 'p', 'c') AND a.atttypid IN (vt.oid, "
               "vt.typarray)) AS early FROM pg_catalog.pg_class c JOIN "
               "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('v', "
               "'m') AND " +
                   kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
                   " ORDER BY c.oid")) {
    View view;
    view.qualified = pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "name"));
    view.materialized = text_of(row, "relkind") == "m";
    view.populated = text_of(row, "populated") != "f";
    view.early = is_true(row, "early");
    view.rule = text_of(row, "rule");
    view.options = text_of(row, "options");
    view.definition = text_of(row, "definition");
    trim_end(view.definition);
    while (!view.definition.empty() && view.definition.back() == ';') view.definition.pop_back();
    view.uses = pieces_of(text_of(row, "uses"));
    view.oid = text_of(row, "oid");
    view.calls = pieces_of(text_of(row, "calls"));
    view_at[text_of(row, "oid")] = views.size();
    views.push_back(std::move(view));
  }
  std::vector<std::vector<std::size_t>> needs(views.size());
  for (std::size_t i = 0; i < views.size(); ++i)
    for (const std::string& oid : views[i].uses) {
      auto at = view_at.find(oid);
      if (at != view_at.end()) needs[i].push_back(at->second);
    }
  std::vector<View> ordered;
  for (std::size_t i : creation_order(needs)) ordered.push_back(std::move(views[i]));
  return ordered;
}

std::string create_view(const View& view) {
  return std::string("CREATE ") + (view.materialized ? "MATERIALIZED " : "") + "VIEW " +
         view.qualified + (view.options.empty() ? "" : " WITH (" + view.options + ")") + " AS\n" +
         view.definition + (view.populated ? "" : "\nWITH NO DATA") + ";";
}

// Enum, domain and composite types: what makes them, what drops an earlier restore's (in the
// reverse order), and what of the domains calls a function made after the tables (a default, a
// check), to be set once those functions stand.
struct TypeStatements {
  KindLines creates, late;  // keyed by their catalogue objects
  // A domain's default that calls a function: the key its needs of functions go to.
  std::map<std::string, std::string> default_of;
};

TypeStatements read_types(pg_conn* c, const KindLines& ranges) {
  TypeStatements types;
  // Range types go among the domains and composite types in the order they were made: a
  // composite type may hold a range, a range may be over a domain.
  std::size_t next_range = 0;
  auto ranges_before = [&](const std::string& oid) {
    for (; next_range < ranges.creates.size() &&
           (oid.empty() ||
            std::stoull(ranges.keys[next_range].substr(8)) < std::stoull(oid));
         ++next_range) {
      types.creates.add(ranges.keys[next_range], ranges.creates[next_range]);
      types.creates.drop(ranges.drop_keys[next_range], ranges.drops[next_range]);
    }
  };
  KindLines& late = types.late;
  // Enum types, which columns and domains may use.
  for (const auto& row :
       rows_of(c,
               "SELECT t.oid, n.nspname AS schema, t.typname AS name, "
               "pg_catalog.string_agg(pg_catalog.quote_literal(e.enumlabel), ', ' ORDER BY "
               "e.enumsortorder) AS labels FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace "
               "n ON n.oid = t.typnamespace JOIN pg_catalog.pg_enum e ON e.enumtypid = t.oid "
               "WHERE " +
                   kUserNamespaces + " AND " + of_no_extension("t.oid", "pg_type") +
                   " GROUP BY t.oid, n.nspname, t.typname ORDER BY 2, 3")) {
    std::string name = pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "name"));
    types.creates.drop("pg_type/" + text_of(row, "oid"), "DROP TYPE IF EXISTS " + name + ";");
    types.creates.add("pg_type/" + text_of(row, "oid"),
                      "CREATE TYPE " + name + " AS ENUM (" + text_of(row, "labels") + ");");
  }
  // Domains and composite types in the order they were made, so one that uses another follows
  // it; domains with their checks.
  for (const auto& row :
       rows_of(c,
               "SELECT t.oid, t.typrelid, t.typtype, n.nspname AS schema, t.typname AS name, "
               "pg_catalog.format_type(t.typbasetype, t.typtypmod) AS base, t.typnotnull AS "
               "not_null, pg_catalog.pg_get_expr(t.typdefaultbin, 0) AS default_value, " +
                   calls_late_function("pg_type", "t.oid") +
                   " AS late_default, CASE "
               "WHEN t.typcollation <> b.typcollation AND t.typcollation <> 0 THEN "
               "pg_catalog.quote_ident(cn.nspname) || '.' || pg_catalog.quote_ident(co.collname) "
               "END AS collation, (SELECT pg_catalog.string_agg(' CONSTRAINT ' || "
               "pg_catalog.quote_ident(k.conname) || ' ' || pg_catalog.pg_get_constraintdef(k.oid, "
               "true), '' ORDER BY k.conname) FROM pg_catalog.pg_constraint k WHERE k.contypid = "
               "t.oid AND k.contype = 'c' AND k.convalidated AND NOT " +
                   calls_late_function("pg_constraint", "k.oid") +
                   ") AS checks, (SELECT pg_catalog.string_agg(k.oid::text, ' ') FROM "
                   "pg_catalog.pg_constraint k WHERE k.contypid = t.oid AND k.contype = 'c' AND "
                   "k.convalidated AND NOT " +
                   calls_late_function("pg_constraint", "k.oid") +
                   ") AS check_oids, (SELECT "
               "pg_catalog.string_agg(k.oid || ' ' || pg_catalog.quote_ident(k.conname) || ' ' || "
               "pg_catalog.pg_get_constraintdef(k.oid, true), E'\\n' ORDER BY k.conname) FROM "
               "pg_catalog.pg_constraint k WHERE k.contypid = t.oid AND k.contype = 'c' AND "
               "k.convalidated AND " +
                   calls_late_function("pg_constraint", "k.oid") + ") AS late_checks, (SELECT "
               "pg_catalog.string_agg(k.oid || ' ' || pg_catalog.quote_ident(k.conname) || ' ' || "
               "pg_catalog.pg_get_constraintdef(k.oid, true), E'\\n' ORDER BY k.conname) FROM "
               "pg_catalog.pg_constraint k WHERE k.contypid = t.oid AND k.contype = 'c' AND NOT "
               "k.convalidated) AS unvalidated, (SELECT pg_catalog.string_agg("
               "pg_catalog.quote_ident(a.attname) || ' ' || pg_catalog.format_type(a.atttypid, "
               "a.atttypmod) || CASE WHEN a.attcollation <> at.typcollation AND a.attcollation <> "
               "0 THEN ' COLLATE ' || pg_catalog.quote_ident(acn.nspname) || '.' || "
               "pg_catalog.quote_ident(aco.collname) ELSE '' END, ', ' ORDER BY a.attnum) FROM "
               "pg_catalog.pg_attribute a JOIN pg_catalog.pg_type at ON at.oid = a.atttypid LEFT "
               "JOIN pg_catalog.pg_collation aco ON aco.oid = a.attcollation LEFT JOIN "
               "pg_catalog.pg_namespace acn ON acn.oid = aco.collnamespace WHERE a.attrelid = "
               "t.typrelid AND a.attnum > 0 AND NOT a.attisdropped) AS attributes FROM "
               "pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace LEFT "
               "JOIN pg_catalog.pg_type b ON b.oid = t.typbasetype LEFT JOIN "
               "pg_catalog.pg_collation co ON co.oid = t.typcollation LEFT JOIN "
               "pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace WHERE (t.typtype = 'd' OR "
               "(t.typtype = 'c' AND EXISTS (SELECT 1 FROM pg_catalog.pg_class r WHERE r.oid = "
               "t.typrelid AND r.relkind = 'c'))) AND " +
                   kUserNamespaces + " AND " + of_no_extension("t.oid", "pg_type") +
                   " ORDER BY t.oid")) {
    ranges_before(text_of(row, "oid", "0"));
    std::string name = pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "name"));
    const std::string key = "pg_type/" + text_of(row, "oid");
    if (text_of(row, "typtype") == "c") {
      types.creates.drop(key, "DROP TYPE IF EXISTS " + name + ";");
      types.creates.add(key, "CREATE TYPE " + name + " AS (" + text_of(row, "attributes") + ");");
      // Its attributes' needs are the relation's behind it.
      types.creates.add("pg_class/" + text_of(row, "typrelid"), "");
      continue;
    }
    std::string text = "CREATE DOMAIN " + name + " AS " + text_of(row, "base", "text");
    if (is_text(row, "collation")) text += " COLLATE " + text_of(row, "collation");
    if (is_text(row, "default_value")) {
      const std::string value = " DEFAULT " + text_of(row, "default_value");
      if (is_true(row, "late_default")) {
        late.add(key + " default", "ALTER DOMAIN " + name + " SET" + value + ";");
        types.default_of[key] = key + " default";
      } else {
        text += value;
      }
    }
    if (is_true(row, "not_null")) text += " NOT NULL";
    text += text_of(row, "checks");
    types.creates.drop(key, "DROP DOMAIN IF EXISTS " + name + ";");
    types.creates.add(key, text + ";");
    for (const std::string& oid : pieces_of(text_of(row, "check_oids")))
      types.creates.add("pg_constraint/" + oid, "");
    // A check not valid for the rows of its day is added as it was, not checked; each check
    // is keyed by its oid ("16400 name CHECK …").
    auto add_check = [&](KindLines& lines, const std::string& check) {
      const std::size_t blank = check.find(' ');
      if (blank == std::string::npos) return;
      lines.add("pg_constraint/" + check.substr(0, blank),
                "ALTER DOMAIN " + name + " ADD CONSTRAINT " + check.substr(blank + 1) + ";");
    };
    for (const std::string& check : pieces_of(text_of(row, "unvalidated"), '\n'))
      add_check(late, check);
    for (const std::string& check : pieces_of(text_of(row, "late_checks"), '\n'))
      add_check(late, check);
  }
  ranges_before("");
  return types;
}

// Indexes not behind a constraint, after the tables and materialized views they index. An
// index of a partitioned table is made for that table only and its partitions' indexes are
// attached to it, as the source has them.
void write_indexes(pg_conn* c, DumpOutput& out) {
  auto without = [](const std::string& index) {
    return "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con WHERE con.conindid = " + index +
           " AND con.contype IN ('p', 'u', 'x'))";
  };
  for (const auto& row :
       rows_of(c,
               "SELECT pg_catalog.pg_get_indexdef(i.indexrelid) AS definition FROM "
               "pg_catalog.pg_index i JOIN pg_catalog.pg_class t ON t.oid = i.indrelid JOIN "
               "pg_catalog.pg_namespace n ON n.oid = t.relnamespace WHERE " +
                   kUserNamespaces + " AND " + without("i.indexrelid") + " AND " +
                   of_no_extension("t.oid", "pg_class") + " AND " +
                   of_no_extension("i.indexrelid", "pg_class") +
                   " ORDER BY n.nspname, t.relname, i.indexrelid"))
    if (is_text(row, "definition")) out.line(text_of(row, "definition") + ";");
  // Deepest first, so an index is whole before it is attached further up.
  for (const auto& row :
       rows_of(c,
               "SELECT pn.nspname AS parent_schema, p.relname AS parent, n.nspname AS schema, "
               "ci.relname AS name FROM pg_catalog.pg_inherits h JOIN pg_catalog.pg_class ci ON "
               "ci.oid = h.inhrelid JOIN pg_catalog.pg_namespace n ON n.oid = ci.relnamespace "
               "JOIN pg_catalog.pg_class p ON p.oid = h.inhparent JOIN pg_catalog.pg_namespace "
               "pn ON pn.oid = p.relnamespace WHERE ci.relkind IN ('i', 'I') AND " +
                   kUserNamespaces + " AND " + without("h.inhparent") +
                   " ORDER BY (SELECT count(*) FROM "
                   "pg_catalog.pg_partition_ancestors(h.inhrelid)) DESC, n.nspname, ci.relname"))
    out.line("ALTER INDEX " +
             pg_qualified_name(text_of(row, "parent_schema"), text_of(row, "parent")) +
             " ATTACH PARTITION " +
             pg_qualified_name(text_of(row, "schema"), text_of(row, "name")) + ";");
}

// What a function needs, roughly: nothing of the database's own (made again in place, never
// dropped), a type of its own, a table, or a view its SQL-standard body reads (made among the
// views, after the rows); the others' places among the objects come from what they need.
enum class FunctionPlace { before_domains, after_domains, after_tables, after_views };

// The function p's SQL-standard body reads a view (or a materialized view).
const std::string kReadsView =
    "EXISTS (SELECT 1 FROM pg_catalog.pg_depend dv JOIN pg_catalog.pg_class rv ON rv.oid = "
    "dv.refobjid WHERE dv.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND dv.objid = "
    "p.oid AND dv.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND rv.relkind IN "
    "('v', 'm'))";

// Functions and procedures (aggregates are written apart; extension members belong to their
// extension), each a complete statement. Those that need no table ("early") are those without
// an SQL-standard body (which the server reads at once) and without a table's row type among
// their arguments and result; "typed" ones have an enum, domain or range type among them.
json::Json read_functions(pg_conn* c) {
  return rows_of(c, "SELECT pg_catalog.pg_get_functiondef(p.oid) AS definition, " + kEarlyFunction +
                        " AS early, EXISTS (" + kSignatureType +
                        "(ty.typtype IN ('d', 'e', 'r', 'm') OR el.typtype IN ('d', 'e', 'r', "
                        "'m'))) AS typed, " +
                        kReadsView +
                        " AS after_views, p.prokind, "
                        "pg_catalog.pg_get_function_identity_arguments(p.oid) AS identity, "
                        "n.nspname AS schema, p.proname AS name, p.oid, (SELECT "
                        "pg_catalog.string_agg(DISTINCT dn.refobjid::text, ' ') FROM "
                        "pg_catalog.pg_depend dn WHERE dn.classid = "
                        "'pg_catalog.pg_proc'::pg_catalog.regclass AND dn.objid = p.oid AND "
                        "dn.refclassid IN ('pg_catalog.pg_proc'::pg_catalog.regclass, "
                        "'pg_catalog.pg_class'::pg_catalog.regclass) AND dn.refobjid <> p.oid) "
                        "AS needs FROM "
                        "pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
                        "p.pronamespace WHERE " +
                        kUserNamespaces + " AND p.prokind IN ('f', 'p', 'w') AND " +
                        of_no_extension("p.oid", "pg_proc") +
                        // A range type's constructors come with their type.
                        " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend i WHERE i.classid = "
                        "'pg_catalog.pg_proc'::pg_catalog.regclass AND i.objid = p.oid AND "
                        "i.deptype = 'i')" +
                        " ORDER BY n.nspname, p.proname, p.oid");
}

FunctionPlace place_of(const json::Json& row) {
  if (is_true(row, "after_views")) return FunctionPlace::after_views;
  if (!is_true(row, "early")) return FunctionPlace::after_tables;
  return is_true(row, "typed") ? FunctionPlace::after_domains : FunctionPlace::before_domains;
}

void write_functions(const json::Json& functions, FunctionPlace place, DumpOutput& out) {
  for (const auto& row : functions) {
    if (!is_text(row, "definition") || place_of(row) != place) continue;
    std::string definition = text_of(row, "definition");
    trim_end(definition);
    out.line(definition + ";");
  }
}

// The drops of an earlier restore's functions of that place, which stand in the way of what
// they use (a table, a type, a view). Functions that use none are made again in place (CREATE
// OR REPLACE), so nothing that calls them is touched.
std::vector<std::string> function_drops(const json::Json& functions, FunctionPlace place) {
  std::vector<std::string> drops;
  for (const auto& row : functions)
    if (place_of(row) == place)
      drops.push_back(std::string("DROP ") +
                      (text_of(row, "prokind") == "p" ? "PROCEDURE" : "FUNCTION") + " IF EXISTS " +
                      pg_qualified_name(text_of(row, "schema"), text_of(row, "name")) + "(" +
                      text_of(row, "identity") + ");");
  return drops;
}

// Views and the functions whose SQL-standard body reads one, in one order in which each comes
// after what it reads or calls: a view over a function over a view restores.
struct ViewStep {
  const View* view = nullptr;
  const json::Json* function = nullptr;
};

std::vector<ViewStep> view_steps(const std::vector<View>& views, const json::Json& functions) {
  std::vector<ViewStep> steps;
  std::map<std::string, std::size_t> step_at;
  for (const View& view : views) {
    if (view.early) continue;
    step_at[view.oid] = steps.size();
    steps.push_back({&view, nullptr});
  }
  for (const auto& row : functions)
    if (place_of(row) == FunctionPlace::after_views) {
      step_at[text_of(row, "oid")] = steps.size();
      steps.push_back({nullptr, &row});
    }
  std::vector<std::vector<std::size_t>> needs(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::vector<std::string> oids;
    if (steps[i].view) {
      oids = steps[i].view->uses;
      oids.insert(oids.end(), steps[i].view->calls.begin(), steps[i].view->calls.end());
    } else {
      oids = pieces_of(text_of(*steps[i].function, "needs"));
    }
    for (const std::string& oid : oids)
      if (auto at = step_at.find(oid); at != step_at.end()) needs[i].push_back(at->second);
  }
  std::vector<ViewStep> ordered;
  for (std::size_t i : creation_order(needs)) ordered.push_back(steps[i]);
  return ordered;
}

// The settings the file is written in, for the restoring session: what it reads dates, floats
// and quoted text as, and its encoding. The session's own are kept first and put back at the
// end.
constexpr const char* kFileSettings[][2] = {{"client_encoding", "'UTF8'"},
                                            {"standard_conforming_strings", "on"},
                                            {"datestyle", "ISO"},
                                            {"intervalstyle", "postgres"},
                                            {"extra_float_digits", "3"},
                                            {"check_function_bodies", "false"},
                                            {"client_min_messages", "warning"}};

std::string settings_values() {
  std::string values;
  for (const auto& setting : kFileSettings)
    values += std::string(values.empty() ? "" : ", ") + "('" + setting[0] + "')";
  return values;
}

}  // namespace

void db_dump_postgres(pg_conn* c, DumpOutput& out, bool include_data,
                      const DumpProgress& progress) {
  postgres_rows_to_json(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  // Every name the server prints for us comes qualified by its schema.
  postgres_rows_to_json(c, "SELECT pg_catalog.set_config('search_path', '', false)");
  // As the server's own dump program: the catalogue queries and the plain reads of rows gain
  // nothing from compiled plans, whose compiling costs more than they run.
  postgres_rows_to_json(c, "SELECT pg_catalog.set_config('jit', 'off', false)");
  // Values in the forms every session reads back alike, whatever the source's settings: ISO
  // dates (a DMY database's 03/01/2021 is 1 March to an MDY one), every float digit, standard
  // strings, UTF-8 text.
  postgres_rows_to_json(c,
                        "SELECT pg_catalog.set_config('datestyle', 'ISO', false), "
                        "pg_catalog.set_config('intervalstyle', 'postgres', false), "
                        "pg_catalog.set_config('extra_float_digits', '3', false), "
                        "pg_catalog.set_config('standard_conforming_strings', 'on', false), "
                        "pg_catalog.set_config('bytea_output', 'hex', false), "
                        "pg_catalog.set_config('client_encoding', 'UTF8', false)");

  // The restoring session's own settings, kept to be put back at the end; then the file's.
  // Function bodies may name objects that come later in the script; the DROP … IF EXISTS of a
  // first restore say nothing.
  out.line(
      "SELECT pg_catalog.set_config('halcyra.' || s, pg_catalog.current_setting(s), false) "
      "FROM (VALUES " +
      settings_values() + ") AS v(s);");
  for (const auto& setting : kFileSettings)
    out.line(std::string("SET ") + setting[0] + " = " + setting[1] + ";");

  // Schemas.
  for (const auto& row :
       rows_of(c, "SELECT n.nspname AS schema FROM pg_catalog.pg_namespace n WHERE " +
                      kUserNamespaces + " ORDER BY n.nspname"))
    if (is_text(row, "schema"))
      out.line("CREATE SCHEMA IF NOT EXISTS " +
               quote_double_quoted_identifier(text_of(row, "schema")) + ";");

  // Extensions, which bring their own types, functions and tables, in the order they were made
  // (one that needs another follows it). PL/pgSQL is in every database.
  for (const auto& row : rows_of(c,
                                 "SELECT e.extname AS name, n.nspname AS schema FROM "
                                 "pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON "
                                 "n.oid = e.extnamespace WHERE e.extname <> 'plpgsql' ORDER "
                                 "BY e.oid"))
    out.line("CREATE EXTENSION IF NOT EXISTS " +
             quote_double_quoted_identifier(text_of(row, "name")) + " WITH SCHEMA " +
             quote_double_quoted_identifier(text_of(row, "schema")) + ";");

  // What stands on a kind no statement rebuilds is left out with it, and named.
  struct SkippedReset {
    ~SkippedReset() { skipped_oids = "{}"; }
  } skipped_reset;
  const std::vector<std::string> standing = standing_on_skipped(c);

  // Everything is read before the first drop is written: what an earlier restore made goes in
  // the reverse of the order of making, without CASCADE, so a view, a key or a function the
  // user added over the copy is never dropped along (the drop it stands in the way of fails,
  // saying which object needs it).
  const std::vector<View> views = read_views(c);
  const json::Json functions = read_functions(c);
  const KindLines ranges = range_type_lines(c);
  const TypeStatements types = read_types(c, ranges);
  const KindLines collations = collation_lines(c);
  const KindLines text_search = text_search_lines(c);
  const KindLines aggregates = aggregate_lines(c);
  const KindLines operators = operator_lines(c);
  const KindLines casts = cast_lines(c);
  const KindLines transforms = transform_lines(c);
  const KindLines families = operator_family_lines(c);
  Catalogue catalogue;
  read_tables(c, catalogue);
  read_sequences(c, catalogue);
  // Tables, each after those it inherits from or is a partition of.
  std::vector<std::vector<std::size_t>> needs(catalogue.tables.size());
  for (std::size_t i = 0; i < catalogue.tables.size(); ++i)
    for (const std::string& oid : catalogue.tables[i].parent_oids) {
      auto at = catalogue.table_at.find(oid);
      if (at != catalogue.table_at.end()) needs[i].push_back(at->second);
    }
  const std::vector<std::size_t> order = creation_order(needs);

  const std::vector<ViewStep> steps = view_steps(views, functions);
  // Everything made before the rows, in one order of what needs what: collations, functions,
  // types, sequences, text search, tables, aggregates, operators, casts, then the defaults and
  // domain checks that call functions, each once its function stands.
  CreationGraph graph;
  graph.add(collations);
  graph.add(transforms);
  auto add_functions = [&](FunctionPlace place) {
    for (const auto& row : functions) {
      if (!is_text(row, "definition") || place_of(row) != place) continue;
      std::string definition = text_of(row, "definition");
      trim_end(definition);
      const std::string key = "pg_proc/" + text_of(row, "oid");
      graph.add(key, definition + ";");
      // Those that use nothing of the database's own are made again in place.
      if (place != FunctionPlace::before_domains)
        for (const std::string& drop : function_drops(json::Json::array({row}), place))
          graph.add_drop(key, drop);
    }
  };
  add_functions(FunctionPlace::before_domains);
  graph.add(types.creates);
  // Free-standing sequences (those of identity columns come with their columns).
  for (const auto& row : catalogue.sequences) {
    std::string name = pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "name"));
    const std::string key = "pg_class/" + text_of(row, "oid");
    const char* unlogged = text_of(row, "relpersistence") == "u" ? "UNLOGGED " : "";
    graph.add(key, std::string("CREATE ") + unlogged + "SEQUENCE " + name + " AS " +
                       text_of(row, "data_type", "bigint") + " " + sequence_options(row) + ";");
    graph.add(key, setval_line(c, name));
    graph.add_drop(key, "DROP SEQUENCE IF EXISTS " + name + ";");
  }
  add_functions(FunctionPlace::after_domains);
  graph.add(text_search);
  KindLines late_defaults;
  for (std::size_t at : order) {
    const Table& table = catalogue.tables[at];
    const std::string key = "pg_class/" + table.oid;
    graph.add(key, create_table(catalogue, table), static_cast<std::int64_t>(at));
    graph.add_drop(key, "DROP TABLE IF EXISTS " + table.qualified + ";");
    for (const std::string& line : inherited_column_lines(catalogue, table)) graph.add(key, line);
    for (const auto& [column, sequence] : table.identity) {
      if (sequence.unlogged != table.unlogged)
        graph.add(key, "ALTER SEQUENCE " + sequence.qualified +
                           (sequence.unlogged ? " SET UNLOGGED;" : " SET LOGGED;"));
      graph.add(key, sequence.setval);
    }
    for (const Column& column : table.columns)
      for (const std::string& setting : column.settings)
        graph.add(key, "ALTER TABLE ONLY " + table.qualified + " ALTER COLUMN " +
                           quote_double_quoted_identifier(column.name) + " " + setting + ";");
    for (const Column& column : table.columns)
      if (!column.late_default && !column.attrdef.empty())
        graph.add("pg_attrdef/" + column.attrdef, "");
    add_late_defaults(table, late_defaults);
  }
  for (const View& view : views)
    if (view.early) {
      graph.add("pg_class/" + view.oid, create_view(view));
      graph.add_drop("pg_class/" + view.oid, "DROP VIEW IF EXISTS " + view.qualified + ";");
      if (!view.rule.empty()) graph.add("pg_rewrite/" + view.rule, "");
      for (const std::string& oid : view.uses)
        graph.need("pg_class/" + view.oid, "pg_class/" + oid);
    }
  add_functions(FunctionPlace::after_tables);
  graph.add(aggregates);
  graph.add(operators);
  graph.add(casts);
  graph.add(families);
  graph.add(late_defaults);
  graph.add(types.late);
  for (std::size_t at : order)
    for (const std::string& oid : catalogue.tables[at].parent_oids)
      graph.need("pg_class/" + catalogue.tables[at].oid, "pg_class/" + oid);
  graph.read_needs(c, types.default_of);

  auto write_all = [&out](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) out.line(line);
  };
  write_all(foreign_key_drops(c));
  write_all(table_attachment_drops(c));
  write_all(late_use_drops(c));
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (step->view)
      out.line(std::string("DROP ") + (step->view->materialized ? "MATERIALIZED " : "") +
               "VIEW IF EXISTS " + step->view->qualified + ";");
    else
      write_all(function_drops(json::Json::array({*step->function}), FunctionPlace::after_views));
  }
  const std::vector<const CreationGraph::Item*> made_in_order = graph.ordered();
  for (auto item = made_in_order.rbegin(); item != made_in_order.rend(); ++item)
    write_all((*item)->drops);

  const std::int64_t total = static_cast<std::int64_t>(order.size());
  std::int64_t made = 0;
  for (const CreationGraph::Item* item : made_in_order) {
    if (item->table >= 0) {
      const Table& table = catalogue.tables[static_cast<std::size_t>(item->table)];
      progress(++made, total, table.schema + "." + table.name, "structure");
    }
    write_all(item->lines);
  }
  for (const std::string& line : catalogue.owned_by) out.line(line);

  // Rows: each table's own, a partitioned table's through its partitions.
  if (include_data) {
    for (std::int64_t p = 0; p < total; ++p) {
      const Table& table = catalogue.tables[order[static_cast<std::size_t>(p)]];
      progress(p + 1, total, table.schema + "." + table.name, "data");
      if (!table.partitioned) dump_rows(c, table, out);
    }
    write_large_objects(c, out);
  }

  write_constraints(c, out, false);
  for (const ViewStep& step : steps) {
    if (step.view)
      out.line(create_view(*step.view));
    else
      write_functions(json::Json::array({*step.function}), FunctionPlace::after_views, out);
  }
  write_all(view_column_lines(c));
  write_indexes(c, out);
  write_all(statistics_lines(c));
  write_all(table_setting_lines(c));
  write_constraints(c, out, true);
  // Rules after the rows, which they would send elsewhere; row security and its policies after
  // them too, which would hold them back.
  write_all(rule_lines(c));
  write_all(row_security_lines(c));

  // Triggers last: made after the rows, they do not fire on the rows played back. A
  // partition's copy of its parent's trigger comes with the parent's. Then those the source
  // keeps disabled (or firing only as a replica, or always).
  for (const auto& row :
       rows_of(c,
               "SELECT pg_catalog.pg_get_triggerdef(t.oid, true) AS definition FROM "
               "pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid JOIN "
               "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND "
               "t.tgparentid = 0 AND " +
                   kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") + " AND " +
                   of_no_extension("t.oid", "pg_trigger") +
                   " ORDER BY n.nspname, c.relname, t.tgname"))
    if (is_text(row, "definition")) out.line(text_of(row, "definition") + ";");
  write_all(trigger_state_lines(c));
  write_all(comment_lines(c));
  write_all(grant_lines(c));
  write_all(owner_lines(c));
  write_all(owner_right_lines(c));

  // What no statement of the file rebuilds is named in the progress, so the dump says so.
  for (const std::string& what : not_dumped(c)) progress(0, 0, what, "skipped");
  for (const std::string& what : standing) progress(0, 0, what, "skipped");

  // The restoring session's own settings back.
  out.line(
      "SELECT pg_catalog.set_config(s, pg_catalog.current_setting('halcyra.' || s), false) "
      "FROM (VALUES " +
      settings_values() + ") AS v(s);");
  postgres_rows_to_json(c, "COMMIT");
}

}  // namespace halcyra::db_client
