// The PostgreSQL dump's object kinds beside tables, views, functions and types: collations,
// range types, text-search dictionaries and configurations, aggregates, operators, casts,
// rules, row-level security with its policies, extended statistics, the state of triggers and
// rules not enabled as made, comments and privileges. Each is written as the statement that
// makes it, from the catalogue, and, where a restore over an earlier one must make it again,
// with the drop (never CASCADE) that the dump's head runs first.
#include <map>
#include <set>

#include "features/db_client/transfer_postgres_shared.hpp"

namespace halcyra::db_client::pg_dump {

namespace {

const std::string kIdent = "pg_catalog.quote_ident";

// "schema"."name" of the row's schema and name fields.
std::string qualified_of(const json::Json& row) {
  return pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "name"));
}

// The relation c (namespace n) as the catalogue queries below write it.
const std::string kRelation = kIdent + "(n.nspname) || '.' || " + kIdent + "(c.relname)";

std::vector<std::string> lines_of(pg_conn* c, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : rows_of(c, sql))
    if (is_text(row, "line")) out.push_back(text_of(row, "line"));
  return out;
}

std::string json_text(const json::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The foreign keys of the dumped tables, which an earlier restore's tables may hold to one
// another: dropped first, so each table can go.
std::vector<std::string> foreign_key_drops(pg_conn* c) {
  std::vector<std::string> drops;
  for (const auto& row :
       rows_of(c,
               "SELECT n.nspname AS schema, c.relname AS table_name, c.relkind, con.conname AS "
               "name FROM pg_catalog.pg_constraint con JOIN pg_catalog.pg_class c ON c.oid = "
               "con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE " +
                   kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
                   " AND con.contype = 'f' AND con.conislocal AND con.conparentid = 0 ORDER BY "
                   "n.nspname, c.relname, con.conname"))
    drops.push_back(
        std::string("ALTER TABLE IF EXISTS ") + (text_of(row, "relkind") == "p" ? "" : "ONLY ") +
        pg_qualified_name(text_of(row, "schema", "public"), text_of(row, "table_name")) +
        " DROP CONSTRAINT IF EXISTS " + quote_double_quoted_identifier(text_of(row, "name")) + ";");
  return drops;
}

// What of an earlier restore calls a function made after the tables (a column's default, a
// check of a table or a domain, a domain's default): taken off first, so that function can go
// before the tables and types it needs. A domain has no ALTER … IF EXISTS: a block asks for
// it first.
std::vector<std::string> late_use_drops(pg_conn* c) {
  const std::string domain_block =
      "'DO $halcyra$BEGIN IF pg_catalog.to_regtype(' || "
      "pg_catalog.quote_literal(pg_catalog.quote_ident(n.nspname) || "
      "'.' || pg_catalog.quote_ident(t.typname)) || ') IS NOT NULL "
      "THEN ALTER DOMAIN ' || pg_catalog.quote_ident(n.nspname) || "
      "'.' || pg_catalog.quote_ident(t.typname)";
  const std::string table =
      "pg_catalog.quote_ident(n.nspname) || '.' || "
      "pg_catalog.quote_ident(r.relname)";
  std::vector<std::string> drops;
  for (const auto& row : rows_of(
           c,
           "SELECT 'ALTER TABLE IF EXISTS ' || CASE WHEN r.relkind = 'p' THEN '' ELSE 'ONLY ' END "
           "|| " +
               table +
               " || ' ALTER COLUMN ' || pg_catalog.quote_ident(a.attname) || ' DROP "
               "DEFAULT;' AS line FROM pg_catalog.pg_attrdef d JOIN pg_catalog.pg_class r ON r.oid "
               "= "
               "d.adrelid JOIN pg_catalog.pg_namespace n ON n.oid = r.relnamespace JOIN "
               "pg_catalog.pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE "
               "a.attgenerated = '' AND " +
               kUserNamespaces + " AND " + calls_late_function("pg_attrdef", "d.oid") +
               " UNION ALL SELECT 'ALTER TABLE IF EXISTS ' || " + table +
               " || ' DROP CONSTRAINT IF EXISTS ' || pg_catalog.quote_ident(k.conname) || ';' FROM "
               "pg_catalog.pg_constraint k JOIN pg_catalog.pg_class r ON r.oid = k.conrelid JOIN "
               "pg_catalog.pg_namespace n ON n.oid = r.relnamespace WHERE k.coninhcount = 0 AND "
               "k.conparentid = 0 AND " +
               kUserNamespaces + " AND " + calls_late_function("pg_constraint", "k.oid") +
               " UNION ALL SELECT " + domain_block +
               " || ' DROP CONSTRAINT IF EXISTS ' || pg_catalog.quote_ident(k.conname) || '; END "
               "IF; END$halcyra$;' FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_type t ON "
               "t.oid = k.contypid JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace "
               "WHERE " +
               kUserNamespaces + " AND " + calls_late_function("pg_constraint", "k.oid") +
               " UNION ALL SELECT " + domain_block +
               " || ' DROP DEFAULT; END IF; END$halcyra$;' FROM pg_catalog.pg_type t JOIN "
               "pg_catalog.pg_namespace n ON n.oid = t.typnamespace WHERE t.typtype = 'd' AND " +
               kUserNamespaces + " AND " + calls_late_function("pg_type", "t.oid")))
    if (is_text(row, "line")) drops.push_back(text_of(row, "line"));
  return drops;
}

KindLines collation_lines(pg_conn* c) {
  KindLines out;
  // The row as JSON: the columns of the locale differ between server versions.
  for (const auto& row :
       rows_of(c,
               "SELECT co.oid, n.nspname AS schema, co.collname AS name, "
               "pg_catalog.to_jsonb(co)::text "
               "AS j FROM pg_catalog.pg_collation co JOIN pg_catalog.pg_namespace n ON n.oid = "
               "co.collnamespace WHERE " +
                   kUserNamespaces + " AND " + of_no_extension("co.oid", "pg_collation") +
                   " ORDER BY co.oid")) {
    json::Json j = json::parse(text_of(row, "j", "{}"));
    const std::string provider = json_text(j, "collprovider");
    if (provider != "c" && provider != "i") continue;
    const std::string name = qualified_of(row);
    std::string text = "CREATE COLLATION " + name + " (provider = ";
    if (provider == "i") {
      std::string locale = json_text(j, "colllocale");
      if (locale.empty()) locale = json_text(j, "colliculocale");
      if (locale.empty()) locale = json_text(j, "collcollate");
      text += "icu, locale = " + string_literal(locale);
      if (const std::string rules = json_text(j, "collicurules"); !rules.empty())
        text += ", rules = " + string_literal(rules);
    } else {
      text += "libc, lc_collate = " + string_literal(json_text(j, "collcollate")) +
              ", lc_ctype = " + string_literal(json_text(j, "collctype"));
    }
    auto deterministic = j.find("collisdeterministic");
    if (deterministic != j.end() && deterministic->is_boolean() && !deterministic->get<bool>())
      text += ", deterministic = false";
    out.add("pg_collation/" + text_of(row, "oid"), text + ");");
    out.drop("pg_collation/" + text_of(row, "oid"), "DROP COLLATION IF EXISTS " + name + ";");
  }
  return out;
}

KindLines range_type_lines(pg_conn* c) {
  KindLines out;
  for (const auto& row : rows_of(
           c,
           "SELECT t.oid, n.nspname AS schema, t.typname AS name, "
           "pg_catalog.format_type(r.rngsubtype, "
           "NULL) AS subtype, CASE WHEN NOT oc.opcdefault THEN " +
               kIdent + "(ocn.nspname) || '.' || " + kIdent +
               "(oc.opcname) END AS opclass, CASE WHEN r.rngcollation <> 0 AND r.rngcollation <> "
               "st.typcollation THEN " +
               kIdent + "(cn.nspname) || '.' || " + kIdent +
               "(co.collname) END AS collation, CASE WHEN r.rngsubdiff <> 0 THEN "
               "r.rngsubdiff::pg_catalog.regproc::text END AS diff, CASE WHEN "
               "(pg_catalog.to_jsonb(r) ->> 'rngmultitypid') IS NOT NULL THEN "
               "pg_catalog.format_type((pg_catalog.to_jsonb(r) ->> 'rngmultitypid')::oid, NULL) "
               "END AS multirange FROM pg_catalog.pg_range r JOIN pg_catalog.pg_type t ON t.oid = "
               "r.rngtypid JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace JOIN "
               "pg_catalog.pg_type st ON st.oid = r.rngsubtype LEFT JOIN pg_catalog.pg_opclass oc "
               "ON oc.oid = r.rngsubopc LEFT JOIN pg_catalog.pg_namespace ocn ON ocn.oid = "
               "oc.opcnamespace LEFT JOIN pg_catalog.pg_collation co ON co.oid = r.rngcollation "
               "LEFT JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace WHERE " +
               kUserNamespaces + " AND " + of_no_extension("t.oid", "pg_type") +
               " ORDER BY t.oid")) {
    const std::string name = qualified_of(row);
    std::string text = "CREATE TYPE " + name + " AS RANGE (SUBTYPE = " + text_of(row, "subtype");
    if (is_text(row, "opclass")) text += ", SUBTYPE_OPCLASS = " + text_of(row, "opclass");
    if (is_text(row, "collation")) text += ", COLLATION = " + text_of(row, "collation");
    if (is_text(row, "diff")) text += ", SUBTYPE_DIFF = " + text_of(row, "diff");
    if (is_text(row, "multirange"))
      text += ", MULTIRANGE_TYPE_NAME = " + text_of(row, "multirange");
    out.add("pg_type/" + text_of(row, "oid"), text + ");");
    out.drop("pg_type/" + text_of(row, "oid"), "DROP TYPE IF EXISTS " + name + ";");
  }
  return out;
}

KindLines text_search_lines(pg_conn* c) {
  KindLines out;
  for (const auto& row :
       rows_of(c, "SELECT d.oid, n.nspname AS schema, d.dictname AS name, " + kIdent +
                      "(tn.nspname) || '.' || " + kIdent +
                      "(tm.tmplname) AS template, d.dictinitoption AS options FROM "
                      "pg_catalog.pg_ts_dict d JOIN pg_catalog.pg_namespace n ON n.oid = "
                      "d.dictnamespace JOIN pg_catalog.pg_ts_template tm ON tm.oid = "
                      "d.dicttemplate JOIN pg_catalog.pg_namespace tn ON tn.oid = "
                      "tm.tmplnamespace WHERE " +
                      kUserNamespaces + " AND " + of_no_extension("d.oid", "pg_ts_dict") +
                      " ORDER BY d.oid")) {
    const std::string name = qualified_of(row);
    std::string text =
        "CREATE TEXT SEARCH DICTIONARY " + name + " (TEMPLATE = " + text_of(row, "template");
    if (!text_of(row, "options").empty()) text += ", " + text_of(row, "options");
    out.add("pg_ts_dict/" + text_of(row, "oid"), text + ");");
    out.drop("pg_ts_dict/" + text_of(row, "oid"),
             "DROP TEXT SEARCH DICTIONARY IF EXISTS " + name + ";");
  }
  for (const auto& row : rows_of(
           c,
           "SELECT cf.oid, n.nspname AS schema, cf.cfgname AS name, " + kIdent +
               "(pn.nspname) || '.' || " +
               kIdent +
               "(p.prsname) AS parser, (SELECT pg_catalog.string_agg(t.alias || ' WITH ' || "
               "m.dicts, E'\\n' ORDER BY m.maptokentype) FROM (SELECT mm.maptokentype, "
               "pg_catalog.string_agg(" +
               kIdent + "(dn.nspname) || '.' || " + kIdent +
               "(dd.dictname), ', ' ORDER BY mm.mapseqno) AS dicts FROM "
               "pg_catalog.pg_ts_config_map mm JOIN pg_catalog.pg_ts_dict dd ON dd.oid = "
               "mm.mapdict JOIN pg_catalog.pg_namespace dn ON dn.oid = dd.dictnamespace WHERE "
               "mm.mapcfg = cf.oid GROUP BY mm.maptokentype) m JOIN "
               "pg_catalog.ts_token_type(cf.cfgparser) t ON t.tokid = m.maptokentype) AS "
               "mappings FROM pg_catalog.pg_ts_config cf JOIN pg_catalog.pg_namespace n ON n.oid "
               "= cf.cfgnamespace JOIN pg_catalog.pg_ts_parser p ON p.oid = cf.cfgparser JOIN "
               "pg_catalog.pg_namespace pn ON pn.oid = p.prsnamespace WHERE " +
               kUserNamespaces + " AND " + of_no_extension("cf.oid", "pg_ts_config") +
               " ORDER BY cf.oid")) {
    const std::string name = qualified_of(row);
    const std::string key = "pg_ts_config/" + text_of(row, "oid");
    out.add(key, "CREATE TEXT SEARCH CONFIGURATION " + name + " (PARSER = " +
                     text_of(row, "parser") + ");");
    for (const std::string& mapping : pieces_of(text_of(row, "mappings"), '\n'))
      out.add(key, "ALTER TEXT SEARCH CONFIGURATION " + name + " ADD MAPPING FOR " + mapping + ";");
    out.drop(key, "DROP TEXT SEARCH CONFIGURATION IF EXISTS " + name + ";");
  }
  return out;
}

KindLines aggregate_lines(pg_conn* c) {
  KindLines out;
  auto function = [](const char* column, const char* alias) {
    return std::string("CASE WHEN a.") + column + " <> 0 THEN a." + column +
           "::pg_catalog.regproc::text END AS " + alias + ", ";
  };
  for (const auto& row :
       rows_of(c,
               "SELECT p.oid, n.nspname AS schema, p.proname AS name, "
               "pg_catalog.pg_get_function_arguments(p.oid) AS args, "
               "pg_catalog.pg_get_function_identity_arguments(p.oid) AS identity, a.aggkind, " +
                   function("aggtransfn", "sfunc") + function("aggfinalfn", "finalfunc") +
                   function("aggcombinefn", "combinefunc") + function("aggserialfn", "serialfunc") +
                   function("aggdeserialfn", "deserialfunc") + function("aggmtransfn", "msfunc") +
                   function("aggminvtransfn", "minvfunc") + function("aggmfinalfn", "mfinalfunc") +
                   "pg_catalog.format_type(a.aggtranstype, NULL) AS stype, a.aggtransspace AS "
                   "sspace, a.aggfinalextra, a.aggfinalmodify, a.agginitval, CASE WHEN "
                   "a.aggmtranstype <> 0 THEN pg_catalog.format_type(a.aggmtranstype, NULL) END AS "
                   "mstype, a.aggmtransspace AS msspace, a.aggmfinalextra, a.aggmfinalmodify, "
                   "a.aggminitval, (SELECT " +
                   kIdent +
                   "(opn.nspname) || '.' || o.oprname FROM pg_catalog.pg_operator o JOIN "
                   "pg_catalog.pg_namespace opn ON opn.oid = o.oprnamespace WHERE o.oid = "
                   "a.aggsortop) AS sortop, p.proparallel FROM pg_catalog.pg_aggregate a JOIN "
                   "pg_catalog.pg_proc p ON p.oid = a.aggfnoid JOIN pg_catalog.pg_namespace n ON "
                   "n.oid = p.pronamespace WHERE " +
                   kUserNamespaces + " AND " + of_no_extension("p.oid", "pg_proc") +
                   " ORDER BY p.oid")) {
    const std::string name = qualified_of(row);
    auto modify = [](const std::string& code) {
      return code == "s" ? "SHAREABLE" : code == "w" ? "READ_WRITE" : "READ_ONLY";
    };
    std::string args = text_of(row, "args");
    std::string text = "CREATE AGGREGATE " + name + "(" + (args.empty() ? "*" : args) +
                       ") (SFUNC = " + text_of(row, "sfunc") + ", STYPE = " + text_of(row, "stype");
    if (text_of(row, "sspace", "0") != "0") text += ", SSPACE = " + text_of(row, "sspace");
    if (is_text(row, "finalfunc")) {
      text += ", FINALFUNC = " + text_of(row, "finalfunc");
      if (is_true(row, "aggfinalextra")) text += ", FINALFUNC_EXTRA";
      text += std::string(", FINALFUNC_MODIFY = ") + modify(text_of(row, "aggfinalmodify"));
    }
    if (is_text(row, "combinefunc")) text += ", COMBINEFUNC = " + text_of(row, "combinefunc");
    if (is_text(row, "serialfunc")) text += ", SERIALFUNC = " + text_of(row, "serialfunc");
    if (is_text(row, "deserialfunc")) text += ", DESERIALFUNC = " + text_of(row, "deserialfunc");
    if (is_text(row, "agginitval"))
      text += ", INITCOND = " + string_literal(text_of(row, "agginitval"));
    if (is_text(row, "msfunc")) {
      text += ", MSFUNC = " + text_of(row, "msfunc") + ", MINVFUNC = " + text_of(row, "minvfunc") +
              ", MSTYPE = " + text_of(row, "mstype");
      if (text_of(row, "msspace", "0") != "0") text += ", MSSPACE = " + text_of(row, "msspace");
      if (is_text(row, "mfinalfunc")) {
        text += ", MFINALFUNC = " + text_of(row, "mfinalfunc");
        if (is_true(row, "aggmfinalextra")) text += ", MFINALFUNC_EXTRA";
        text += std::string(", MFINALFUNC_MODIFY = ") + modify(text_of(row, "aggmfinalmodify"));
      }
      if (is_text(row, "aggminitval"))
        text += ", MINITCOND = " + string_literal(text_of(row, "aggminitval"));
    }
    if (is_text(row, "sortop")) text += ", SORTOP = " + text_of(row, "sortop");
    const std::string parallel = text_of(row, "proparallel");
    if (parallel == "s") text += ", PARALLEL = SAFE";
    if (parallel == "r") text += ", PARALLEL = RESTRICTED";
    if (text_of(row, "aggkind") == "h") text += ", HYPOTHETICAL";
    out.add("pg_proc/" + text_of(row, "oid"), text + ");");
    const std::string identity = text_of(row, "identity");
    out.drop("pg_proc/" + text_of(row, "oid"), "DROP AGGREGATE IF EXISTS " + name + "(" +
                        (identity.empty() ? "*" : identity) + ");");
  }
  return out;
}

KindLines operator_lines(pg_conn* c) {
  KindLines out;
  auto other = [](const char* column, const char* alias) {
    return std::string("(SELECT 'OPERATOR(' || ") + kIdent +
           "(xn.nspname) || '.' || x.oprname || ')' FROM pg_catalog.pg_operator x JOIN "
           "pg_catalog.pg_namespace xn ON xn.oid = x.oprnamespace WHERE x.oid = o." +
           column + ") AS " + alias + ", ";
  };
  for (const auto& row :
       rows_of(c,
               "SELECT o.oid, n.nspname AS schema, o.oprname AS name, CASE WHEN o.oprleft <> 0 "
               "THEN "
               "pg_catalog.format_type(o.oprleft, NULL) END AS l, CASE WHEN o.oprright <> 0 "
               "THEN pg_catalog.format_type(o.oprright, NULL) END AS r, "
               "o.oprcode::pg_catalog.regproc::text AS fn, " +
                   other("oprcom", "com") + other("oprnegate", "neg") +
                   "CASE WHEN o.oprrest <> 0 THEN o.oprrest::pg_catalog.regproc::text END AS "
                   "rest, CASE WHEN o.oprjoin <> 0 THEN o.oprjoin::pg_catalog.regproc::text END "
                   "AS jn, o.oprcanmerge, o.oprcanhash FROM pg_catalog.pg_operator o JOIN "
                   "pg_catalog.pg_namespace n ON n.oid = o.oprnamespace WHERE o.oprcode <> 0 AND " +
                   kUserNamespaces + " AND " + of_no_extension("o.oid", "pg_operator") +
                   " ORDER BY o.oid")) {
    const std::string name = quote_double_quoted_identifier(text_of(row, "schema", "public")) +
                             "." + text_of(row, "name");
    std::string text = "CREATE OPERATOR " + name + " (FUNCTION = " + text_of(row, "fn");
    if (is_text(row, "l")) text += ", LEFTARG = " + text_of(row, "l");
    if (is_text(row, "r")) text += ", RIGHTARG = " + text_of(row, "r");
    if (is_text(row, "com")) text += ", COMMUTATOR = " + text_of(row, "com");
    if (is_text(row, "neg")) text += ", NEGATOR = " + text_of(row, "neg");
    if (is_text(row, "rest")) text += ", RESTRICT = " + text_of(row, "rest");
    if (is_text(row, "jn")) text += ", JOIN = " + text_of(row, "jn");
    if (is_true(row, "oprcanhash")) text += ", HASHES";
    if (is_true(row, "oprcanmerge")) text += ", MERGES";
    out.add("pg_operator/" + text_of(row, "oid"), text + ");");
    out.drop("pg_operator/" + text_of(row, "oid"),
             "DROP OPERATOR IF EXISTS " + name + " (" + text_of(row, "l", "NONE") +
                        ", " + text_of(row, "r", "NONE") + ");");
  }
  return out;
}

KindLines transform_lines(pg_conn* c) {
  KindLines out;
  for (const auto& row : rows_of(
           c,
           "SELECT tr.oid, pg_catalog.format_type(tr.trftype, NULL) AS type, " + kIdent +
               "(l.lanname) AS language, CASE WHEN tr.trffromsql <> 0 THEN "
               "tr.trffromsql::pg_catalog.regprocedure::text END AS from_sql, CASE WHEN "
               "tr.trftosql <> 0 THEN tr.trftosql::pg_catalog.regprocedure::text END AS to_sql "
               "FROM pg_catalog.pg_transform tr JOIN pg_catalog.pg_language l ON l.oid = "
               "tr.trflang WHERE tr.oid >= 16384 AND " +
               of_no_extension("tr.oid", "pg_transform") + " ORDER BY tr.oid")) {
    const std::string what =
        "FOR " + text_of(row, "type") + " LANGUAGE " + text_of(row, "language");
    std::string ways;
    if (is_text(row, "from_sql")) ways = "FROM SQL WITH FUNCTION " + text_of(row, "from_sql");
    if (is_text(row, "to_sql"))
      ways += (ways.empty() ? "" : ", ") + std::string("TO SQL WITH FUNCTION ") +
              text_of(row, "to_sql");
    // Made again in place: the functions of an earlier restore use it.
    out.add("pg_transform/" + text_of(row, "oid"),
            "CREATE OR REPLACE TRANSFORM " + what + " (" + ways + ");");
  }
  return out;
}

// An operator family with no operator class (whose CREATE OPERATOR CLASS, made in C, is not
// rebuilt) is made on its own, with the operators and functions added to it.
const std::string kFamilyWithoutClass =
    "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_opclass oc WHERE oc.opcfamily = f.oid)";

KindLines operator_family_lines(pg_conn* c) {
  KindLines out;
  for (const auto& row : rows_of(
           c,
           "SELECT f.oid, " + kIdent + "(n.nspname) || '.' || " + kIdent +
               "(f.opfname) || ' USING ' || " + kIdent +
               "(a.amname) AS family, (SELECT pg_catalog.string_agg(o.oid || ' OPERATOR ' || "
               "o.amopstrategy || ' ' || o.amopopr::pg_catalog.regoperator::text || CASE WHEN "
               "o.amoppurpose = 'o' THEN ' FOR ORDER BY ' || (SELECT " +
               kIdent + "(sn.nspname) || '.' || " + kIdent +
               "(sf.opfname) FROM pg_catalog.pg_opfamily sf JOIN pg_catalog.pg_namespace sn ON "
               "sn.oid = sf.opfnamespace WHERE sf.oid = o.amopsortfamily) ELSE '' END, E'\\n' "
               "ORDER BY o.amopstrategy, o.oid) FROM pg_catalog.pg_amop o WHERE o.amopfamily = "
               "f.oid) AS operators, (SELECT pg_catalog.string_agg(p.oid || ' FUNCTION ' || "
               "p.amprocnum || ' (' || pg_catalog.format_type(p.amproclefttype, NULL) || ', ' || "
               "pg_catalog.format_type(p.amprocrighttype, NULL) || ') ' || "
               "p.amproc::pg_catalog.regprocedure::text, E'\\n' ORDER BY p.amprocnum, p.oid) "
               "FROM pg_catalog.pg_amproc p WHERE p.amprocfamily = f.oid) AS functions FROM "
               "pg_catalog.pg_opfamily f JOIN pg_catalog.pg_namespace n ON n.oid = "
               "f.opfnamespace JOIN pg_catalog.pg_am a ON a.oid = f.opfmethod WHERE f.oid >= "
               "16384 AND " +
               kFamilyWithoutClass + " AND " + kUserNamespaces + " AND " +
               of_no_extension("f.oid", "pg_opfamily") + " ORDER BY f.oid")) {
    const std::string key = "pg_opfamily/" + text_of(row, "oid");
    const std::string family = text_of(row, "family");
    out.add(key, "CREATE OPERATOR FAMILY " + family + ";");
    auto members = [&](const char* field, const char* catalogue) {
      for (const std::string& member : pieces_of(text_of(row, field), '\n')) {
        const std::size_t blank = member.find(' ');
        if (blank == std::string::npos) continue;
        out.add(key, "ALTER OPERATOR FAMILY " + family + " ADD " + member.substr(blank + 1) + ";");
        out.add(std::string(catalogue) + "/" + member.substr(0, blank), "");
      }
    };
    members("operators", "pg_amop");
    members("functions", "pg_amproc");
    out.drop(key, "DROP OPERATOR FAMILY IF EXISTS " + family + ";");
  }
  return out;
}

KindLines cast_lines(pg_conn* c) {
  KindLines out;
  // The casts of the database's own (the built-in ones have the oids below 16384), not those an
  // extension or a type brings.
  for (const auto& row :
       rows_of(c,
               "SELECT k.oid, pg_catalog.format_type(k.castsource, NULL) AS source, "
               "pg_catalog.format_type(k.casttarget, NULL) AS target, CASE WHEN k.castfunc <> 0 "
               "THEN k.castfunc::pg_catalog.regprocedure::text END AS fn, k.castcontext, "
               "k.castmethod FROM pg_catalog.pg_cast k WHERE k.oid >= 16384 AND " +
                   of_no_extension("k.oid", "pg_cast") +
                   " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend i WHERE i.classid = "
                   "'pg_catalog.pg_cast'::pg_catalog.regclass AND i.objid = k.oid AND "
                   "i.deptype = 'i') ORDER BY k.oid")) {
    const std::string pair = "(" + text_of(row, "source") + " AS " + text_of(row, "target") + ")";
    const std::string method = text_of(row, "castmethod");
    std::string text = "CREATE CAST " + pair +
                       (method == "f"   ? " WITH FUNCTION " + text_of(row, "fn")
                        : method == "i" ? std::string(" WITH INOUT")
                                        : std::string(" WITHOUT FUNCTION"));
    const std::string context = text_of(row, "castcontext");
    if (context == "a") text += " AS ASSIGNMENT";
    if (context == "i") text += " AS IMPLICIT";
    out.add("pg_cast/" + text_of(row, "oid"), text + ";");
    out.drop("pg_cast/" + text_of(row, "oid"), "DROP CAST IF EXISTS " + pair + ";");
  }
  return out;
}

namespace {
// The rules of tables and views (not a view's own query), for a query whose relation is c.
// (Built for each dump: what it skips is left out.)
std::string rules_from() {
  return "FROM pg_catalog.pg_rewrite r JOIN pg_catalog.pg_class c ON c.oid = r.ev_class JOIN "
         "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE NOT (r.rulename = '_RETURN' "
         "AND c.relkind IN ('v', 'm')) AND " +
         kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") + " AND " +
         of_no_extension("r.oid", "pg_rewrite");
}
std::string policies_from() {
  return "FROM pg_catalog.pg_policy p JOIN pg_catalog.pg_class c ON c.oid = p.polrelid JOIN "
         "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE " +
         kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") + " AND " +
         of_no_extension("p.oid", "pg_policy");
}
}  // namespace

std::vector<std::string> table_attachment_drops(pg_conn* c) {
  // A rule or a policy may name another table, which then cannot go before it.
  return lines_of(c, "SELECT 'DROP RULE IF EXISTS ' || " + kIdent + "(r.rulename) || ' ON ' || " +
                         kRelation + " || ';' AS line " + rules_from() +
                         " AND c.relkind IN ('r', 'p') UNION ALL SELECT 'DROP POLICY IF EXISTS ' "
                         "|| " +
                         kIdent + "(p.polname) || ' ON ' || " + kRelation + " || ';' " + policies_from());
}

std::vector<std::string> rule_lines(pg_conn* c) {
  std::vector<std::string> out;
  for (const auto& row :
       rows_of(c, "SELECT pg_catalog.pg_get_ruledef(r.oid, true) AS definition, r.rulename, " +
                      kRelation + " AS relation " + rules_from() +
                      " ORDER BY n.nspname, c.relname, r.rulename")) {
    std::string definition = text_of(row, "definition");
    while (!definition.empty() && (definition.back() == '\n' || definition.back() == ' '))
      definition.pop_back();
    if (!definition.empty() && definition.back() != ';') definition += ";";
    if (definition.empty()) continue;
    // A table's rule renamed to the name of a view's query: made under another name (the
    // server makes none of that name on a table), then renamed as the source's was.
    const std::string made_as = "CREATE RULE \"_RETURN\" AS";
    if (text_of(row, "rulename") == "_RETURN" && definition.rfind(made_as, 0) == 0) {
      out.push_back("CREATE RULE halcyra_renamed_rule AS" + definition.substr(made_as.size()));
      out.push_back("ALTER RULE halcyra_renamed_rule ON " + text_of(row, "relation") +
                    " RENAME TO \"_RETURN\";");
      continue;
    }
    out.push_back(definition);
  }
  return out;
}

std::vector<std::string> row_security_lines(pg_conn* c) {
  std::vector<std::string> out = lines_of(
      c, "SELECT 'ALTER TABLE ' || " + kRelation +
             " || CASE WHEN c.relrowsecurity THEN ' ENABLE' ELSE ' DISABLE' END || ' ROW LEVEL "
             "SECURITY' || CASE WHEN c.relforcerowsecurity THEN ', FORCE ROW LEVEL SECURITY' "
             "ELSE '' END || ';' AS line FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace "
             "n ON n.oid = c.relnamespace WHERE (c.relrowsecurity OR c.relforcerowsecurity) AND "
             "c.relkind IN ('r', 'p') AND " +
             kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
             " ORDER BY n.nspname, c.relname");
  std::vector<std::string> policies = lines_of(
      c, "SELECT 'CREATE POLICY ' || " + kIdent + "(p.polname) || ' ON ' || " + kRelation +
             " || CASE WHEN p.polpermissive THEN '' ELSE ' AS RESTRICTIVE' END || ' FOR ' || CASE "
             "p.polcmd WHEN 'r' THEN 'SELECT' WHEN 'a' THEN 'INSERT' WHEN 'w' THEN 'UPDATE' WHEN "
             "'d' THEN 'DELETE' ELSE 'ALL' END || ' TO ' || (SELECT pg_catalog.string_agg(CASE "
             "WHEN o = 0 THEN 'PUBLIC' ELSE " +
             kIdent +
             "(pg_catalog.pg_get_userbyid(o)) END, ', ') FROM pg_catalog.unnest(p.polroles) o) || "
             "COALESCE(' USING (' || pg_catalog.pg_get_expr(p.polqual, p.polrelid) || ')', '') || "
             "COALESCE(' WITH CHECK (' || pg_catalog.pg_get_expr(p.polwithcheck, p.polrelid) || "
             "')', '') || ';' AS line " +
             policies_from() + " ORDER BY n.nspname, c.relname, p.polname");
  out.insert(out.end(), policies.begin(), policies.end());
  return out;
}

std::vector<std::string> statistics_lines(pg_conn* c) {
  std::vector<std::string> out;
  for (const auto& row :
       rows_of(c,
               "SELECT pg_catalog.pg_get_statisticsobjdef(s.oid) AS definition FROM "
               "pg_catalog.pg_statistic_ext s JOIN pg_catalog.pg_namespace n ON n.oid = "
               "s.stxnamespace WHERE " +
                   kUserNamespaces + " AND " + of_no_extension("s.oid", "pg_statistic_ext") +
                   " ORDER BY s.oid"))
    if (is_text(row, "definition")) out.push_back(text_of(row, "definition") + ";");
  return out;
}

std::vector<std::string> trigger_state_lines(pg_conn* c) {
  auto state = [](const char* column, const char* what) {
    return std::string("CASE ") + column + " WHEN 'D' THEN ' DISABLE " + what +
           " ' WHEN 'R' THEN ' ENABLE REPLICA " + what + " ' WHEN 'A' THEN ' ENABLE ALWAYS " +
           what + " ' WHEN 'O' THEN ' ENABLE " + what + " ' END";
  };
  // A partition's copy of its parent's trigger in a state of its own, after the parent's
  // (whose change reaches its partitions), the deepest last.
  std::vector<std::string> partitions = lines_of(
      c, "SELECT 'ALTER TABLE ' || " + kRelation + " || " + state("t.tgenabled", "TRIGGER") +
             " || " + kIdent +
             "(t.tgname) || ';' AS line FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_trigger "
             "pt ON pt.oid = t.tgparentid JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid JOIN "
             "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND "
             "t.tgenabled <> pt.tgenabled AND " +
             kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
             " ORDER BY (SELECT count(*) FROM pg_catalog.pg_partition_ancestors(c.oid)), 1");
  std::vector<std::string> out = lines_of(
      c, "SELECT 'ALTER TABLE ' || " + kRelation + " || " + state("t.tgenabled", "TRIGGER") +
             " || " + kIdent +
             "(t.tgname) || ';' AS line FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c "
             "ON c.oid = t.tgrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
             "WHERE NOT t.tgisinternal AND t.tgparentid = 0 AND t.tgenabled <> 'O' AND " +
             kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
             " UNION ALL SELECT 'ALTER TABLE ' || " + kRelation + " || " +
             state("r.ev_enabled", "RULE") + " || " + kIdent + "(r.rulename) || ';' " + rules_from() +
             " AND c.relkind IN ('r', 'p') AND r.ev_enabled <> 'O'");
  out.insert(out.end(), partitions.begin(), partitions.end());
  return out;
}

std::vector<std::string> table_setting_lines(pg_conn* c) {
  // Each once its indexes stand.
  return lines_of(
      c, "SELECT 'ALTER TABLE ONLY ' || " + kRelation +
             " || ' REPLICA IDENTITY ' || CASE c.relreplident WHEN 'n' THEN 'NOTHING' WHEN 'f' "
             "THEN 'FULL' ELSE 'USING INDEX ' || " +
             kIdent +
             "((SELECT ic.relname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ic ON "
             "ic.oid = i.indexrelid WHERE i.indrelid = c.oid AND i.indisreplident)) END || ';' AS "
             "line FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
             "c.relnamespace WHERE c.relkind IN ('r', 'p', 'm') AND c.relreplident IN ('n', 'f', "
             "'i') AND (c.relreplident <> 'i' OR EXISTS (SELECT 1 FROM pg_catalog.pg_index i "
             "WHERE i.indrelid = c.oid AND i.indisreplident)) AND " +
             kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
             " UNION ALL SELECT 'ALTER TABLE ONLY ' || " + kRelation + " || ' CLUSTER ON ' || " +
             kIdent +
             "(ic.relname) || ';' FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid "
             "= i.indrelid JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid JOIN "
             "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE i.indisclustered AND " +
             kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
             // A view's column defaults, which only inserts through it use.
             " UNION ALL SELECT 'ALTER VIEW ' || " + kRelation + " || ' ALTER COLUMN ' || " +
             kIdent +
             "(a.attname) || ' SET DEFAULT ' || pg_catalog.pg_get_expr(d.adbin, d.adrelid) || "
             "';' FROM pg_catalog.pg_attrdef d JOIN pg_catalog.pg_class c ON c.oid = d.adrelid "
             "JOIN pg_catalog.pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum "
             "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'v' AND " +
             kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class"));
}

std::vector<std::string> comment_lines(pg_conn* c) {
  std::vector<std::string> out;
  for (const auto& row : rows_of(
           c,
           "SELECT o.type, o.identity, d.description FROM pg_catalog.pg_description d, LATERAL "
           "pg_catalog.pg_identify_object(d.classoid, d.objoid, d.objsubid) o WHERE d.objoid >= "
           "16384 AND d.classoid <> 'pg_catalog.pg_extension'::pg_catalog.regclass AND "
           "(o.schema IS NULL OR (o.schema " +
               std::string(kUserSchemas) +
               " AND o.schema NOT LIKE 'pg_toast%' AND o.schema NOT LIKE 'pg_temp%')) AND NOT "
               "EXISTS (SELECT 1 FROM pg_catalog.pg_depend x WHERE x.classid = d.classoid AND "
               "x.objid = d.objoid AND x.deptype = 'e') ORDER BY d.classoid, d.objoid, "
               "d.objsubid")) {
    std::string type = text_of(row, "type");
    std::string identity = text_of(row, "identity");
    std::string keyword;
    if (type.size() > 7 && type.compare(type.size() - 7, 7, " column") == 0) {
      keyword = "COLUMN";
    } else if (type == "table constraint") {
      keyword = "CONSTRAINT";
    } else if (type == "domain constraint") {
      keyword = "CONSTRAINT";
      if (auto on = identity.find(" on "); on != std::string::npos)
        identity.replace(on, 4, " ON DOMAIN ");
    } else if (type == "composite type") {
      keyword = "TYPE";
    } else if (type == "statistics object") {
      keyword = "STATISTICS";
    } else {
      static const std::vector<std::string> kKinds = {"table",
                                                      "view",
                                                      "materialized view",
                                                      "index",
                                                      "sequence",
                                                      "function",
                                                      "procedure",
                                                      "aggregate",
                                                      "type",
                                                      "domain",
                                                      "schema",
                                                      "trigger",
                                                      "rule",
                                                      "policy",
                                                      "operator",
                                                      "cast",
                                                      "collation",
                                                      "text search configuration",
                                                      "text search dictionary"};
      bool known = false;
      for (const std::string& kind : kKinds) known = known || kind == type;
      if (!known) continue;
      keyword = type;
      for (char& ch : keyword)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    // An aggregate of no arguments is named with (*).
    if (type == "aggregate" && identity.size() > 2 &&
        identity.compare(identity.size() - 2, 2, "()") == 0)
      identity.insert(identity.size() - 1, "*");
    if (type == "trigger" || type == "rule" || type == "policy") {
      if (auto on = identity.find(" on "); on != std::string::npos) identity.replace(on, 4, " ON ");
    }
    out.push_back("COMMENT ON " + keyword + " " + identity + " IS " +
                  string_literal(text_of(row, "description")) + ";");
  }
  return out;
}

std::vector<std::string> grant_lines(pg_conn* c) {
  // What each object's owner granted to other roles (the owner's own rights are the copy's
  // owner's); a routine's EXECUTE taken from PUBLIC is taken again.
  const std::string grantee =
      "CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE " + kIdent +
      "(pg_catalog.pg_get_userbyid(a.grantee)) END || CASE WHEN a.is_grantable THEN ' WITH "
      "GRANT OPTION' ELSE '' END || ';'";
  const std::string routine = "'ROUTINE ' || " + kIdent + "(n.nspname) || '.' || " + kIdent +
                              "(p.proname) || '(' || "
                              "pg_catalog.pg_get_function_identity_arguments(p.oid) || ')'";
  // Schema public as the source has it where that differs from what a new database gives
  // it; types' and domains' rights (a new one's PUBLIC may use it); rights given on the
  // system's own tables and columns beyond those they come with.
  const std::string public_changed =
      "n.nspname = 'public' AND n.nspacl IS DISTINCT FROM (SELECT i.initprivs FROM "
      "pg_catalog.pg_init_privs i WHERE i.classoid = 'pg_catalog.pg_namespace'::pg_catalog.regclass "
      "AND i.objoid = n.oid AND i.objsubid = 0)";
  const std::string type_name = kIdent + "(n.nspname) || '.' || " + kIdent + "(t.typname)";
  const std::string user_types =
      "FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace";
  const std::string dumped_type =
      " t.typacl IS NOT NULL AND (t.typtype IN ('e', 'd', 'r', 'm') OR (t.typtype = 'c' AND "
      "EXISTS (SELECT 1 FROM pg_catalog.pg_class r WHERE r.oid = t.typrelid AND r.relkind = "
      "'c'))) AND " +
      kUserNamespaces + " AND " + of_no_extension("t.oid", "pg_type");
  const std::string system_column =
      "FROM pg_catalog.pg_attribute t JOIN pg_catalog.pg_class c ON c.oid = t.attrelid JOIN "
      "pg_catalog.pg_namespace n ON n.oid = c.relnamespace, LATERAL "
      "pg_catalog.aclexplode(t.attacl) a WHERE n.nspname = 'pg_catalog' AND t.attacl IS NOT "
      "NULL AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_init_privs i, LATERAL "
      "pg_catalog.aclexplode(i.initprivs) e WHERE i.classoid = "
      "'pg_catalog.pg_class'::pg_catalog.regclass AND i.objoid = c.oid AND i.objsubid = "
      "t.attnum AND e.grantee = a.grantee AND e.privilege_type = a.privilege_type)";
  std::vector<std::string> out = lines_of(
      c, "SELECT 'REVOKE ALL ON SCHEMA public FROM PUBLIC;' AS line FROM "
         "pg_catalog.pg_namespace n WHERE " +
             public_changed +
             " UNION ALL SELECT 'GRANT ' || a.privilege_type || ' ON SCHEMA public TO ' || " +
             grantee +
             " FROM pg_catalog.pg_namespace n, LATERAL pg_catalog.aclexplode(n.nspacl) a WHERE "
             "a.grantee <> n.nspowner AND " +
             public_changed + " UNION ALL SELECT 'REVOKE ALL ON TYPE ' || " + type_name +
             " || ' FROM PUBLIC;' " + user_types + " WHERE" + dumped_type +
             " UNION ALL SELECT 'GRANT ' || a.privilege_type || ' ON TYPE ' || " + type_name +
             " || ' TO ' || " + grantee + " " + user_types +
             ", LATERAL pg_catalog.aclexplode(t.typacl) a WHERE a.grantee <> t.typowner AND" +
             dumped_type + " UNION ALL SELECT 'GRANT ' || a.privilege_type || ' (' || " + kIdent +
             "(t.attname) || ') ON TABLE ' || " + kRelation + " || ' TO ' || " + grantee + " " +
             system_column);
  std::vector<std::string> rest = lines_of(
      c,
      "SELECT 'GRANT ' || a.privilege_type || ' ON ' || CASE WHEN c.relkind = 'S' THEN "
      "'SEQUENCE ' ELSE 'TABLE ' END || " +
          kRelation + " || ' TO ' || " + grantee +
          " AS line FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
          "c.relnamespace, LATERAL pg_catalog.aclexplode(c.relacl) a WHERE c.relkind IN ('r', "
          "'p', 'v', 'm', 'S') AND a.grantee <> c.relowner AND " +
          kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
          " UNION ALL SELECT 'GRANT ' || a.privilege_type || ' (' || " + kIdent +
          "(t.attname) || ') ON TABLE ' || " + kRelation + " || ' TO ' || " + grantee +
          " FROM pg_catalog.pg_attribute t JOIN pg_catalog.pg_class c ON c.oid = t.attrelid JOIN "
          "pg_catalog.pg_namespace n ON n.oid = c.relnamespace, LATERAL "
          "pg_catalog.aclexplode(t.attacl) a WHERE t.attnum > 0 AND NOT t.attisdropped AND "
          "a.grantee <> c.relowner AND " +
          kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
          " UNION ALL SELECT 'GRANT ' || a.privilege_type || ' ON SCHEMA ' || " + kIdent +
          "(n.nspname) || ' TO ' || " + grantee +
          " FROM pg_catalog.pg_namespace n, LATERAL pg_catalog.aclexplode(n.nspacl) a WHERE "
          "a.grantee <> n.nspowner AND n.oid >= 16384 AND " +
          kUserNamespaces + " UNION ALL SELECT 'REVOKE EXECUTE ON ' || " + routine +
          " || ' FROM PUBLIC;' FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON "
          "n.oid = p.pronamespace WHERE p.proacl IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
          "pg_catalog.aclexplode(p.proacl) e WHERE e.grantee = 0) AND " +
          kUserNamespaces + " AND " + of_no_extension("p.oid", "pg_proc") +
          " UNION ALL SELECT 'GRANT ' || a.privilege_type || ' ON ' || " + routine +
          " || ' TO ' || " + grantee +
          " FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace, "
          "LATERAL pg_catalog.aclexplode(p.proacl) a WHERE a.grantee <> p.proowner AND "
          "a.grantee <> 0 AND " +
          kUserNamespaces + " AND " + of_no_extension("p.oid", "pg_proc"));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<std::string> owner_right_lines(pg_conn* c) {
  // The rights an owner took from itself: all taken, then those it kept given back.
  const std::string kept =
      "(SELECT pg_catalog.string_agg(a.privilege_type, ', ' ORDER BY a.privilege_type) FROM "
      "pg_catalog.aclexplode(c.relacl) a WHERE a.grantee = c.relowner)";
  const std::string full =
      "(SELECT pg_catalog.string_agg(a.privilege_type, ', ' ORDER BY a.privilege_type) FROM "
      "pg_catalog.aclexplode(pg_catalog.acldefault(CASE WHEN c.relkind = 'S' THEN 's' ELSE 'r' "
      "END::\"char\", c.relowner)) a)";
  const std::string kind = "CASE WHEN c.relkind = 'S' THEN 'SEQUENCE ' ELSE 'TABLE ' END";
  const std::string owner = kIdent + "(pg_catalog.pg_get_userbyid(c.relowner))";
  return lines_of(c, "SELECT 'REVOKE ALL ON ' || " + kind + " || " + kRelation +
                         " || ' FROM ' || " + owner + " || ';' || CASE WHEN " + kept +
                         " IS NULL THEN '' ELSE E'\\nGRANT ' || " + kept + " || ' ON ' || " + kind +
                         " || " + kRelation + " || ' TO ' || " + owner +
                         " || ';' END AS line FROM pg_catalog.pg_class c JOIN "
                         "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN "
                         "('r', 'p', 'v', 'm', 'S') AND c.relacl IS NOT NULL AND " +
                         kept + " IS DISTINCT FROM " + full + " AND " + kUserNamespaces + " AND " +
                         of_no_extension("c.oid", "pg_class"));
}

std::vector<std::string> not_dumped(pg_conn* c) {
  auto own = [](const char* oid, const char* catalogue) { return of_no_extension(oid, catalogue); };
  const std::string named = "n.nspname || '.' || ";
  std::vector<std::string> out;
  for (const auto& row : rows_of(
           c,
           "SELECT 'foreign table ' || " + named +
               "c.relname AS what FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
               "n.oid = c.relnamespace WHERE c.relkind = 'f' AND " +
               kUserNamespaces + " AND " + own("c.oid", "pg_class") +
               " UNION ALL SELECT 'foreign server ' || s.srvname FROM "
               "pg_catalog.pg_foreign_server s WHERE " +
               own("s.oid", "pg_foreign_server") +
               " UNION ALL SELECT 'foreign-data wrapper ' || w.fdwname FROM "
               "pg_catalog.pg_foreign_data_wrapper w WHERE " +
               own("w.oid", "pg_foreign_data_wrapper") +
               " UNION ALL SELECT 'event trigger ' || e.evtname FROM pg_catalog.pg_event_trigger e "
               "WHERE " +
               own("e.oid", "pg_event_trigger") +
               " UNION ALL SELECT 'publication ' || p.pubname FROM pg_catalog.pg_publication p "
               "UNION ALL SELECT 'subscription ' || s.subname FROM pg_catalog.pg_subscription s "
               "WHERE s.subdbid = (SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname = "
               "pg_catalog.current_database()) UNION ALL SELECT 'base type ' || " +
               named +
               "t.typname FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = "
               "t.typnamespace WHERE t.typtype IN ('b', 'p') AND t.typcategory <> 'A' AND t.oid >= "
               "16384 AND " +
               kUserNamespaces + " AND " + own("t.oid", "pg_type") +
               " UNION ALL SELECT 'text search parser ' || " + named +
               "p.prsname FROM pg_catalog.pg_ts_parser p JOIN pg_catalog.pg_namespace n ON n.oid = "
               "p.prsnamespace WHERE " +
               kUserNamespaces + " AND " + own("p.oid", "pg_ts_parser") +
               " UNION ALL SELECT 'text search template ' || " + named +
               "p.tmplname FROM pg_catalog.pg_ts_template p JOIN pg_catalog.pg_namespace n ON "
               "n.oid = p.tmplnamespace WHERE " +
               kUserNamespaces + " AND " + own("p.oid", "pg_ts_template") +
               " UNION ALL SELECT 'operator class ' || " + named +
               "o.opcname FROM pg_catalog.pg_opclass o JOIN pg_catalog.pg_namespace n ON n.oid = "
               "o.opcnamespace WHERE o.oid >= 16384 AND " +
               kUserNamespaces + " AND " + own("o.oid", "pg_opclass") +
               " UNION ALL SELECT 'access method ' || a.amname FROM pg_catalog.pg_am a WHERE "
               "a.oid >= 16384 AND " +
               own("a.oid", "pg_am") + " UNION ALL SELECT 'conversion ' || " + named +
               "v.conname FROM pg_catalog.pg_conversion v JOIN pg_catalog.pg_namespace n ON n.oid "
               "= v.connamespace WHERE " +
               kUserNamespaces + " AND " + own("v.oid", "pg_conversion") +
               " UNION ALL SELECT "
               "'default privileges of ' || pg_catalog.pg_get_userbyid(d.defaclrole) FROM "
               "pg_catalog.pg_default_acl d UNION ALL SELECT 'canonical function of range type ' "
               "|| " +
               named +
               "t.typname FROM pg_catalog.pg_range r JOIN pg_catalog.pg_type t ON t.oid = "
               "r.rngtypid JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace WHERE "
               "r.rngcanonical <> 0 AND " +
               kUserNamespaces + " AND " + own("t.oid", "pg_type")))
    if (is_text(row, "what")) out.push_back(text_of(row, "what"));
  return out;
}

std::vector<std::string> standing_on_skipped(pg_conn* c) {
  skipped_oids = "{}";
  // The objects of kinds no statement rebuilds that others may stand on, with their names.
  std::map<std::string, std::string> origin;  // oid -> the skipped object it stands on
  std::vector<std::string> frontier;
  const std::string own_type = of_no_extension("t.oid", "pg_type");
  for (const auto& row : rows_of(
           c,
           "SELECT t.oid, 'base type ' || n.nspname || '.' || t.typname AS what FROM "
           "pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace WHERE "
           "t.typtype IN ('b', 'p') AND t.typcategory <> 'A' AND t.oid >= 16384 AND " +
               kUserNamespaces + " AND " + own_type +
               " UNION ALL SELECT o.oid, 'operator class ' || n.nspname || '.' || o.opcname FROM "
               "pg_catalog.pg_opclass o JOIN pg_catalog.pg_namespace n ON n.oid = o.opcnamespace "
               "WHERE o.oid >= 16384 AND " +
               kUserNamespaces + " AND " + of_no_extension("o.oid", "pg_opclass") +
               " UNION ALL SELECT f.oid, 'operator family ' || n.nspname || '.' || f.opfname FROM "
               "pg_catalog.pg_opfamily f JOIN pg_catalog.pg_namespace n ON n.oid = "
               "f.opfnamespace WHERE f.oid >= 16384 AND NOT " +
               kFamilyWithoutClass + " AND " +
               kUserNamespaces + " AND " + of_no_extension("f.oid", "pg_opfamily") +
               " UNION ALL SELECT a.oid, 'access method ' || a.amname FROM pg_catalog.pg_am a "
               "WHERE a.oid >= 16384 AND " +
               of_no_extension("a.oid", "pg_am") +
               " UNION ALL SELECT c.oid, 'foreign table ' || n.nspname || '.' || c.relname FROM "
               "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
               "WHERE c.relkind = 'f' AND " +
               kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
               " UNION ALL SELECT s.oid, 'foreign server ' || s.srvname FROM "
               "pg_catalog.pg_foreign_server s WHERE " +
               of_no_extension("s.oid", "pg_foreign_server") +
               "")) {
    origin[text_of(row, "oid")] = text_of(row, "what");
    frontier.push_back(text_of(row, "oid"));
  }
  if (frontier.empty()) return {};
  // What stands on them, at any remove.
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& row :
       rows_of(c, "SELECT d.refobjid AS r, d.objid AS o, d.deptype = 'i' AS i FROM "
                  "pg_catalog.pg_depend d WHERE "
                  "d.refobjid >= 16384 AND d.objid >= 16384 AND d.deptype IN ('n', 'a', 'i')"))
  {
    dependents[text_of(row, "r")].push_back(text_of(row, "o"));
    // An object stands on its internal parts too (a view on its query's rule).
    if (text_of(row, "i") == "t") dependents[text_of(row, "o")].push_back(text_of(row, "r"));
  }
  const std::set<std::string> seeds(frontier.begin(), frontier.end());
  std::string array;
  while (!frontier.empty()) {
    const std::string at = frontier.back();
    frontier.pop_back();
    for (const std::string& oid : dependents[at]) {
      if (origin.count(oid)) continue;
      origin[oid] = origin[at];
      frontier.push_back(oid);
      array += (array.empty() ? "" : ",") + oid;
    }
  }
  if (array.empty()) return {};
  skipped_oids = "{" + array + "}";
  // One line each of what a user names: relations, routines, types, operators, casts,
  // constraints, triggers, policies.
  std::vector<std::string> out;
  for (const auto& row : rows_of(
           c,
           "SELECT s.oid, pg_catalog.pg_describe_object(k.oid, s.oid, 0) AS what FROM "
           "pg_catalog.unnest('" +
               skipped_oids +
               "'::pg_catalog.oid[]) AS s(oid) JOIN pg_catalog.pg_class k ON k.relname IN "
               "('pg_class', 'pg_proc', 'pg_type', 'pg_operator', 'pg_cast', 'pg_constraint', "
               "'pg_trigger', 'pg_policy') AND k.relnamespace = "
               "'pg_catalog'::pg_catalog.regnamespace WHERE EXISTS (SELECT 1 FROM "
               "pg_catalog.pg_depend d WHERE d.classid = k.oid AND d.objid = s.oid) AND NOT "
               "EXISTS (SELECT 1 FROM pg_catalog.pg_type t WHERE k.relname = 'pg_type' AND t.oid "
               "= s.oid AND (t.typcategory = 'A' OR t.typrelid <> 0)) AND NOT EXISTS (SELECT 1 "
               "FROM pg_catalog.pg_class r WHERE k.relname = 'pg_class' AND r.oid = s.oid AND "
               "r.relkind = 't') ORDER BY 2"))
    if (is_text(row, "what"))
      out.push_back(text_of(row, "what") + " (needs " + origin[text_of(row, "oid")] + ")");
  return out;
}

std::vector<std::string> owner_lines(pg_conn* c) {
  // Only what belongs to another role than the one dumping: a dump of one's own database
  // restored by oneself says nothing of owners, a superuser's dump of a database of several
  // owners gives each object back to its owner. A sequence of a serial or identity column goes
  // with its table.
  const std::string other =
      " <> (SELECT u.oid FROM pg_catalog.pg_roles u WHERE u.rolname = "
      "CURRENT_USER)";
  const std::string owner = " || ' OWNER TO ' || " + kIdent + "(pg_catalog.pg_get_userbyid(";
  return lines_of(
      c,
      "SELECT 'ALTER SCHEMA ' || " + kIdent + "(n.nspname)" + owner +
          "n.nspowner)) || ';' AS line FROM pg_catalog.pg_namespace n WHERE n.nspname <> 'public' "
          "AND n.nspowner" +
          other + " AND " + kUserNamespaces +
          " UNION ALL SELECT 'ALTER ' || CASE c.relkind WHEN 'v' THEN 'VIEW ' WHEN 'm' THEN "
          "'MATERIALIZED VIEW ' WHEN 'S' THEN 'SEQUENCE ' ELSE 'TABLE ' END || " +
          kRelation + owner +
          "c.relowner)) || ';' FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid "
          "= c.relnamespace WHERE c.relkind IN ('r', 'p', 'v', 'm', 'S') AND c.relowner" +
          other + " AND " + kUserNamespaces + " AND " + of_no_extension("c.oid", "pg_class") +
          " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = "
          "'pg_catalog.pg_class'::pg_catalog.regclass AND d.objid = c.oid AND d.deptype IN ('a', "
          "'i')) UNION ALL SELECT 'ALTER ROUTINE ' || " +
          kIdent + "(n.nspname) || '.' || " + kIdent +
          "(p.proname) || '(' || pg_catalog.pg_get_function_identity_arguments(p.oid) || ')'" +
          owner +
          "p.proowner)) || ';' FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid "
          "= p.pronamespace WHERE p.proowner" +
          other + " AND " + kUserNamespaces + " AND " + of_no_extension("p.oid", "pg_proc") +
          " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend i WHERE i.classid = "
          "'pg_catalog.pg_proc'::pg_catalog.regclass AND i.objid = p.oid AND i.deptype = 'i') "
          "UNION ALL SELECT CASE WHEN t.typtype = 'd' THEN 'ALTER DOMAIN ' ELSE 'ALTER TYPE ' END "
          "|| " +
          kIdent + "(n.nspname) || '.' || " + kIdent + "(t.typname)" + owner +
          "t.typowner)) || ';' FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid "
          "= t.typnamespace WHERE (t.typtype IN ('e', 'd', 'r') OR (t.typtype = 'c' AND EXISTS "
          "(SELECT 1 FROM pg_catalog.pg_class r WHERE r.oid = t.typrelid AND r.relkind = 'c'))) "
          "AND t.typowner" +
          other + " AND " + kUserNamespaces + " AND " + of_no_extension("t.oid", "pg_type"));
}

void write_large_objects(pg_conn* c, DumpOutput& out) {
  // Each under its own oid (a table's oid column names it), one object read at a time; one
  // of an earlier restore goes first, so a second play gives the same.
  // With its comment, its rights where they were ever set (the owner's own too: the owner
  // given afterwards takes them over) and its owner where that is another role than the
  // dumping one.
  for (const auto& row : rows_of(
           c,
           "SELECT m.oid, pg_catalog.obj_description(m.oid, 'pg_largeobject') AS comment, (SELECT "
           "pg_catalog.string_agg('GRANT ' || a.privilege_type || ' ON LARGE OBJECT ' || m.oid || "
           "' TO ' || CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE " +
               kIdent +
               "(pg_catalog.pg_get_userbyid(a.grantee)) END || CASE WHEN a.is_grantable THEN ' "
               "WITH GRANT OPTION' ELSE '' END || ';', E'\\n') FROM "
               "pg_catalog.aclexplode(m.lomacl) a) AS grants, CASE "
               "WHEN m.lomowner <> (SELECT u.oid FROM pg_catalog.pg_roles u WHERE u.rolname = "
               "CURRENT_USER) THEN " +
               kIdent +
               "(pg_catalog.pg_get_userbyid(m.lomowner)) END AS owner FROM "
               "pg_catalog.pg_largeobject_metadata m ORDER BY m.oid")) {
    const std::string oid = text_of(row, "oid");
    if (oid.empty()) continue;
    json::Json data = rows_of(c, "SELECT pg_catalog.lo_get(" + oid + ") AS data");
    out.line("SELECT pg_catalog.lo_unlink(l.oid) FROM pg_catalog.pg_largeobject_metadata l "
             "WHERE l.oid = " + oid + ";");
    out.line("SELECT pg_catalog.lo_from_bytea(" + oid + ", " +
             string_literal(data.empty() ? std::string() : text_of(data[0], "data")) +
             "::bytea);");
    if (is_text(row, "comment"))
      out.line("COMMENT ON LARGE OBJECT " + oid + " IS " + string_literal(text_of(row, "comment")) +
               ";");
    for (const std::string& grant : pieces_of(text_of(row, "grants"), '\n')) out.line(grant);
    if (is_text(row, "owner"))
      out.line("ALTER LARGE OBJECT " + oid + " OWNER TO " + text_of(row, "owner") + ";");
  }
}

}  // namespace halcyra::db_client::pg_dump
