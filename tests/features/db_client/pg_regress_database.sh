#!/usr/bin/env bash
# Builds PostgreSQL's own regression database from the suite's SQL files (the schedule's order,
# test_setup first) with psql, for the dump's real-material test. Reused when it stands: the
# database carries a comment naming the suite folder and the files left out, and is built again
# only when that comment differs.
#
#   pg_regress_database.sh REGRESS_DIR DATABASE
#
# The server is the one of PGHOST, PGPORT, PGUSER, PGPASSWORD (a superuser). Left out: the
# tablespace test (it needs a folder on the server's machine), the files that load the
# suite's C library regress.so, which is not installed here, and those that crash the server. Prints the files run and left out.
set -euo pipefail
regress=${1:?regression folder}
database=${2:?database name}

left_out=(tablespace
  # They load regress.so (its C functions and types).
  alter_generic attribute_version compression_pglz conversion create_function_c create_type
  create_view encoding foreign_data indirect_toast lock misc misc_functions triggers
  # They crash a PostgreSQL 15 server older than the suite (they test later fixes).
  aggregates create_index foreign_key portals_inflight rowtypes hash_part)
# test_setup also loads regress.so, for a few helper functions; the rest of it is what every
# other file needs, so it runs and those functions are missing.

marker="halcyra regression database: $regress; left out: ${left_out[*]}"
psql_quiet=(psql -X -q -v ON_ERROR_STOP=1 -d postgres -At)
current=$("${psql_quiet[@]}" -c "SELECT pg_catalog.shobj_description(oid, 'pg_database') FROM pg_catalog.pg_database WHERE datname = '$database'")
if [[ "$current" == "$marker" ]]; then
  echo "reused: $database"
  exit 0
fi

files=()
while read -r kind rest; do
  [[ "$kind" == "test:" ]] || continue
  for name in $rest; do
    skip=0
    for out in "${left_out[@]}"; do [[ "$name" == "$out" ]] && skip=1; done
    ((skip)) || files+=("$name")
  done
done <"$regress/parallel_schedule"

"${psql_quiet[@]}" -c "DROP DATABASE IF EXISTS \"$database\" WITH (FORCE)"
# As pg_regress makes it: template0, UTF-8, the C locale the expected outputs are written in.
"${psql_quiet[@]}" -c "CREATE DATABASE \"$database\" TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"
"${psql_quiet[@]}" -c "ALTER DATABASE \"$database\" SET lc_messages TO 'C'; ALTER DATABASE \"$database\" SET lc_monetary TO 'C'; ALTER DATABASE \"$database\" SET lc_numeric TO 'C'; ALTER DATABASE \"$database\" SET lc_time TO 'C'; ALTER DATABASE \"$database\" SET bytea_output TO 'hex'; ALTER DATABASE \"$database\" SET timezone_abbreviations TO 'Default'"

export PG_ABS_SRCDIR=$regress PG_ABS_BUILDDIR=${TMPDIR:-/tmp} PG_LIBDIR=/nonexistent PG_DLSUFFIX=.so
export PGTZ=PST8PDT PGDATESTYLE='Postgres, MDY' PGOPTIONS='-c intervalstyle=postgres_verbose'
cd "$regress"
for name in "${files[@]}"; do
  # Each file as pg_regress runs it; its own errors are part of the suite. PG_REGRESS_LOG names
  # a folder for each file's output.
  log=/dev/null
  [[ -n "${PG_REGRESS_LOG:-}" ]] && log=$PG_REGRESS_LOG/$name.out
  timeout 120 psql -X -a -q -d "$database" -f "sql/$name.sql" >"$log" 2>&1 || true
  if ! psql -X -q -d postgres -Atc "SELECT 1" >/dev/null 2>&1; then
    echo "the server went down in $name" >&2
    exit 1
  fi
done
"${psql_quiet[@]}" -c "COMMENT ON DATABASE \"$database\" IS '${marker//\'/\'\'}'"
echo "built: $database from ${#files[@]} files; left out: ${left_out[*]}"
