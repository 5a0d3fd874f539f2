// The blocking work of the commands that reach a user's database: each opens its own
// connection, answers a finished reply (success or failure envelope) or throws util::Error
// with the failure text, and drops the connection before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "features/db_client/connection_book.hpp"
#include "features/db_client/credentials.hpp"
#include "json/json.hpp"

namespace halcyra::db_client {

struct DbClientContext {
  DbSecretStore& secrets;
  DbCredentialState& credentials;
  // Raised once the caller is gone (ipc::ReplyOutlet::caller_gone): a server's connection is
  // cut at once, whatever its reply does.
  std::stop_token caller_gone{};
};

// The connection's summary, read under the main database's lock.
ConnectionSummary read_summary(DbClientContext& context, std::int64_t id);

// A caller gone (caller_gone raised) ends the test at once.
json::Json test_connection_work(const json::Json& payload, std::stop_token caller_gone = {});
class StreamedResult;
// With a stream, the rows of a run of one statement may go out as they are read; the command's
// value is then StreamedResult::conclude of the reply.
json::Json db_run_query(DbClientContext& context, std::int64_t connection_id,
                        const std::optional<std::string>& db_name, const std::string& sql_text,
                        StreamedResult* stream = nullptr);

json::Json db_get_databases(DbClientContext& context, std::int64_t connection_id);
json::Json db_get_tables(DbClientContext& context, std::int64_t connection_id,
                         const std::string& db_name);
// The object works by type ("postgresql", "mysql", "redis"); other types answer through the
// tables work with every entry marked "table".
json::Json db_get_db_objects(DbClientContext& context, const std::optional<std::string>& type,
                             std::int64_t connection_id, const std::string& db_name);
json::Json db_table_columns(DbClientContext& context, std::int64_t connection_id,
                            const std::string& db_name, const std::string& table_name,
                            const std::optional<std::string>& schema);
json::Json db_table_preview(DbClientContext& context, std::int64_t connection_id,
                            const std::string& db_name, const std::string& table_name,
                            std::optional<std::int64_t> limit,
                            const std::optional<std::string>& schema);

// Row-to-entry conversions of the column catalogues.
json::Json mysql_column_entry_from_row(json::Json row);
json::Json postgres_column_entry_from_row(json::Json row);
json::Json sqlite_column_entry_from_row(const json::Json& row);

}  // namespace halcyra::db_client
