// One call's connection to a user's database for a run of statements (the query console, an
// executed script): opened under the caller's leaving and bound to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "features/db_client/connection_book.hpp"
#include "features/db_client/servers.hpp"
#include "features/db_client/work.hpp"

namespace halcyra::db_client {

// Whichever of the connections the record's type opens; the others stay empty.
struct CallConnection {
  std::optional<MysqlConnectParams> mysql_params;  // for MySQL's KILL QUERY
  MysqlConnection mysql;
  PostgresConnection postgres;
  std::optional<PostgresConnectParams> postgres_params;  // for ending its session
  std::chrono::milliseconds postgres_read_limit = kPostgresReadLimit;
  RedisConnection redis;
  db::Connection sqlite;
};

// Opens the connection of `summary` (of type "mysql", "postgresql", "redis" or "sqlite"), its
// connect ended by the caller's leaving (`gone`): a connect that fails once the caller is gone
// throws kCallerGone.
CallConnection open_call_connection(DbClientContext& context, const ConnectionSummary& summary,
                                    std::int64_t connection_id,
                                    const std::optional<std::string>& db_name,
                                    std::stop_token gone);

// SQL text (or a Redis query's command text) cut into statements as the connection's session
// reads it: the dialect of `type`, with the session's reading of a backslash in quoted text
// (MariaDB's NO_BACKSLASH_ESCAPES, PostgreSQL's standard_conforming_strings).
std::vector<std::string> split_for_connection(const std::string& type, CallConnection& connection,
                                              std::string_view text);

// Whether the connection's session reads a backslash in '…' as an escape, as it tells its
// client: MariaDB's server status, PostgreSQL's standard_conforming_strings.
bool session_reads_escapes(const std::string& type, CallConnection& connection);

// The connection cut at once and its statement ended at its server once `gone` is raised
// (servers.hpp's cut_when_caller_gone). Declare it after the connection.
CallerGoneCut cut_when_caller_gone(std::stop_token gone, CallConnection& connection);

}  // namespace halcyra::db_client
