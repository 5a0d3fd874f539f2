#!/usr/bin/env bash
# The servers' own clients on the queries of db_client_bench, output to /dev/null, with wall
# time and peak memory (GNU time's %e and %M). Needs scripts/test-services start.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck disable=SC1090
source "${TEST_SERVICES_ENV:-$root/build/test-services.env}"
timed() { /usr/bin/time -f "$1: %e s, peak %M KiB" "${@:2}" >/dev/null; }
timed mariadb mariadb --no-defaults -h127.0.0.1 -P"$HALCYRA_TEST_MYSQL_PORT" -u"$HALCYRA_TEST_MYSQL_USER" \
  -p"$HALCYRA_TEST_MYSQL_PASSWORD" mysql -e \
  "SELECT seq AS id, seq * 2 AS doubled, CONCAT('name-', seq) AS name, seq / 3 AS third, 'constant text' AS note FROM seq_1_to_1000000"
PGPASSWORD=$HALCYRA_TEST_POSTGRES_PASSWORD timed "psql -A" psql -X -A -h 127.0.0.1 -p "$HALCYRA_TEST_POSTGRES_PORT" \
  -U "$HALCYRA_TEST_POSTGRES_USER" postgres -c \
  "SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, 'constant text' AS note FROM generate_series(1, 1000000) g"
timed sqlite3 sqlite3 :memory: \
  "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 1000000) SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, 'constant text' AS note FROM s"
# The benchmark runs the query on a database file, whose temporary tables go to disk: the same
# again on an empty file, for a like-for-like figure.
sqlite_file=$(mktemp --suffix=.db)
trap 'rm -f "$sqlite_file"' EXIT
timed "sqlite3 (file)" sqlite3 "$sqlite_file" \
  "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 1000000) SELECT g AS id, g * 2 AS doubled, 'name-' || g AS name, g / 3.0 AS third, 'constant text' AS note FROM s"
timed redis-cli redis-cli -p "$HALCYRA_TEST_REDIS_PORT" -a "$HALCYRA_TEST_REDIS_PASSWORD" --no-auth-warning \
  -n 9 LRANGE big 0 -1
