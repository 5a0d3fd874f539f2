#include "features/db_client/commands.hpp"

#include "db/database.hpp"
#include "features/db_client/connection_book.hpp"
#include "features/db_client/credentials.hpp"
#include "features/db_client/local_store.hpp"
#include "features/db_client/reply.hpp"
#include "features/db_client/streamed_result.hpp"
#include "features/db_client/transfer_commands.hpp"
#include "features/db_client/work.hpp"
#include "ipc/invoke.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::db_client {

namespace {

using Id = std::int64_t;

// Runs work(context) as blocking work inside the reply frame.
template <class F>
json::Json run_work(ipc::Call& call, F work) {
  DbClientContext context{DbSecretStore::of(call.app), DbCredentialState::of(call.app),
                          ipc::caller_gone(call)};
  return run_db_client_blocking(
      call.app, [context, work = std::move(work)]() mutable { return work(context); });
}

// Runs work(connection, secrets) under the main database's lock inside the reply frame.
template <class F>
json::Json run_store(ipc::Call& call, F work) {
  DbSecretStore& secrets = DbSecretStore::of(call.app);
  return run_db_client_blocking(call.app, [&secrets, work = std::move(work)]() mutable {
    return db::with_database([&](db::Connection& db) { return work(db, secrets); });
  });
}

json::Json success_object() {
  json::Json data = json::Json::object();
  data["success"] = true;
  return data;
}

// Connections

json::Json list_connections_command(ipc::Call& call) {
  return run_store(call, [](db::Connection& db, DbSecretStore&) {
    return db_client_ok_reply(list_connections(db));
  });
}

json::Json get_connection_by_id(ipc::Call& call, Id id) {
  return run_store(call, [id](db::Connection& db, DbSecretStore& secrets) {
    auto record = load_connection_by_id(db, secrets, id);
    return db_client_ok_reply(record ? redact_connection_password(std::move(*record)) : nullptr);
  });
}

json::Json list_charsets_command(ipc::Call& call) {
  return run_store(call, [](db::Connection& db, DbSecretStore&) {
    return db_client_ok_reply(list_charsets(db));
  });
}

json::Json reload_redacted(DbSecretStore& secrets, Id id) {
  auto record =
      db::with_database([&](db::Connection& db) { return load_connection_by_id(db, secrets, id); });
  return db_client_ok_reply(record ? redact_connection_password(std::move(*record)) : nullptr);
}

json::Json create_connection(ipc::Call& call, const json::TypedForm<ConnectionForm>& form) {
  return run_work(call, [payload = json::encode(form)](DbClientContext& context) {
    Id id = db::with_database(
        [&](db::Connection& db) { return insert_connection(db, context.secrets, payload); });
    return reload_redacted(context.secrets, id);
  });
}

json::Json update_connection(ipc::Call& call, Id id, const json::TypedForm<ConnectionForm>& form) {
  return run_work(call, [id, payload = json::encode(form)](DbClientContext& context) {
    auto current = db::with_database(
        [&](db::Connection& db) { return load_connection_by_id(db, context.secrets, id); });
    if (!current) throw util::Error("Connection not found");
    db::with_database([&](db::Connection& db) {
      update_connection_row(db, context.secrets, id, payload, *current);
      return 0;
    });
    context.credentials.forget(id);
    return reload_redacted(context.secrets, id);
  });
}

json::Json delete_connection(ipc::Call& call, Id id) {
  return run_work(call, [id](DbClientContext& context) {
    db::with_database([&](db::Connection& db) {
      delete_connection_row(db, id);
      context.credentials.forget(id);  // still under the main database's lock
      return 0;
    });
    return db_client_ok_reply(success_object());
  });
}

json::Json test_connection(ipc::Call& call, const ProbePayload& probe) {
  return run_db_client_blocking(
      call.app, [payload = probe.form ? json::encode(*probe.form) : json::Json(nullptr),
                 gone = ipc::caller_gone(call)] {
        return test_connection_work(payload, gone);
      });
}

// Credentials (synchronous)

template <class F>
json::Json with_credentials(ipc::Call& call, F fn) {
  try {
    return db_client_ok_reply(fn(DbCredentialState::of(call.app)));
  } catch (const util::Error&) {
    return credential_cache_unavailable_reply();
  }
}

json::Json has_connection_credential(ipc::Call& call, Id id) {
  return with_credentials(call,
                          [id](DbCredentialState& cache) { return json::Json(cache.has(id)); });
}

json::Json set_connection_credential(ipc::Call& call, Id id, std::string password) {
  return with_credentials(call, [&](DbCredentialState& cache) {
    cache.set(id, std::move(password));
    return success_object();
  });
}

json::Json clear_connection_credential(ipc::Call& call, Id id) {
  return with_credentials(call, [id](DbCredentialState& cache) {
    cache.forget(id);
    return success_object();
  });
}

// Queries and catalogue

json::Json run_query(ipc::Call& call, Id id, const std::optional<std::string>& db_name,
                     const std::string& sql_text) {
  StreamedResult stream(call.outlet, &call.args.payload());
  return stream.conclude(run_work(call, [&](DbClientContext& context) {
    return db_run_query(context, id, db_name, sql_text, &stream);
  }));
}

json::Json get_databases(ipc::Call& call, Id id) {
  return run_work(call, [id](DbClientContext& context) { return db_get_databases(context, id); });
}

json::Json get_tables(ipc::Call& call, Id id, const std::string& db_name) {
  return run_work(call,
                  [=](DbClientContext& context) { return db_get_tables(context, id, db_name); });
}

json::Json get_db_objects(ipc::Call& call, Id id, const std::string& db_name) {
  // The type decides the work; a failed load takes the tables road, which reports it.
  std::optional<std::string> type;
  try {
    DbSecretStore& secrets = DbSecretStore::of(call.app);
    auto record = db::with_database(
        [&](db::Connection& db) { return load_connection_by_id(db, secrets, id); });
    if (record) type = json_text_member(*record, "type");
  } catch (const std::exception&) {
  }
  return run_work(call, [=](DbClientContext& context) {
    return db_get_db_objects(context, type, id, db_name);
  });
}

json::Json get_table_columns(ipc::Call& call, Id id, const std::string& db_name,
                             const std::string& table_name,
                             const std::optional<std::string>& schema) {
  return run_work(call, [=](DbClientContext& context) {
    return db_table_columns(context, id, db_name, table_name, schema);
  });
}

json::Json get_table_preview(ipc::Call& call, Id id, const std::string& db_name,
                             const std::string& table_name, std::optional<Id> limit,
                             const std::optional<std::string>& schema) {
  return run_work(call, [=](DbClientContext& context) {
    return db_table_preview(context, id, db_name, table_name, limit, schema);
  });
}

// History and saved queries

json::Json list_query_history_command(ipc::Call& call, Id id, std::optional<Id> limit) {
  return run_store(call, [=](db::Connection& db, DbSecretStore&) {
    return db_client_ok_reply(list_query_history(db, id, limit));
  });
}

json::Json clear_query_history_command(ipc::Call& call, Id id) {
  return run_store(call, [=](db::Connection& db, DbSecretStore&) {
    clear_query_history(db, id);
    return db_client_ok_reply(success_object());
  });
}

json::Json list_saved_queries_command(ipc::Call& call, Id id, const std::string& db_name) {
  return run_store(call, [=](db::Connection& db, DbSecretStore&) {
    return db_client_ok_reply(list_saved_queries(db, id, db_name));
  });
}

json::Json save_query_command(ipc::Call& call, Id id, const std::string& db_name,
                              const std::string& name, const std::string& sql_text) {
  return run_store(call, [=](db::Connection& db, DbSecretStore&) {
    return db_client_ok_reply(save_query(db, id, db_name, name, sql_text));
  });
}

json::Json delete_saved_query_command(ipc::Call& call, Id id) {
  return run_store(call, [=](db::Connection& db, DbSecretStore&) {
    delete_saved_query(db, id);
    return db_client_ok_reply(success_object());
  });
}

// Database users

std::string checked_username(const std::string& username) {
  std::string trimmed(util::trim_unicode(username));
  if (trimmed.empty()) throw util::Error("username 不能为空");
  return trimmed;
}

json::Json list_db_users_command(ipc::Call& call, Id id) {
  return run_store(call, [=](db::Connection& db, DbSecretStore& secrets) {
    return db_client_ok_reply(list_db_users(db, secrets, id));
  });
}

json::Json find_user(DbSecretStore& secrets, Id id) {
  auto user =
      db::with_database([&](db::Connection& db) { return find_db_user_by_id(db, secrets, id); });
  return user ? std::move(*user) : json::Json(nullptr);
}

json::Json create_db_user_command(ipc::Call& call, Id id, const std::string& username,
                                  const std::optional<std::string>& password, bool is_admin) {
  return run_work(call, [=](DbClientContext& context) {
    std::string name = checked_username(username);
    Id user_id = db::with_database([&](db::Connection& db) {
      return insert_db_user(db, context.secrets, id, name, password, is_admin);
    });
    json::Json user = find_user(context.secrets, user_id);
    if (user.is_null()) throw util::Error("创建用户失败");
    return db_client_ok_reply(std::move(user));
  });
}

json::Json update_db_user_command(ipc::Call& call, Id user_id, const std::string& username,
                                  const std::optional<std::string>& password, bool is_admin) {
  return run_work(call, [=](DbClientContext& context) {
    std::string name = checked_username(username);
    if (find_user(context.secrets, user_id).is_null()) throw util::Error("User not found");
    db::with_database([&](db::Connection& db) {
      update_db_user(db, context.secrets, user_id, name, password, is_admin);
      return 0;
    });
    json::Json user = find_user(context.secrets, user_id);
    if (user.is_null()) throw util::Error("更新用户失败");
    return db_client_ok_reply(std::move(user));
  });
}

json::Json delete_db_user_command(ipc::Call& call, Id user_id) {
  return run_work(call, [=](DbClientContext& context) {
    if (find_user(context.secrets, user_id).is_null()) throw util::Error("User not found");
    db::with_database([&](db::Connection& db) {
      delete_db_user(db, user_id);
      return 0;
    });
    return db_client_ok_reply(success_object());
  });
}

}  // namespace

void register_db_client_commands(ipc::CommandTable& table) {
  table.bind("db_client_list_connections", ipc::reads<>(), list_connections_command);
  table.bind("db_client_get_connection_by_id", ipc::reads<Id>("connectionId"),
             get_connection_by_id);
  table.bind("db_client_list_charsets", ipc::reads<>(), list_charsets_command);
  table.bind("db_client_create_connection", ipc::reads<json::TypedForm<ConnectionForm>>("payload"),
             create_connection);
  table.bind("db_client_update_connection",
             ipc::reads<Id, json::TypedForm<ConnectionForm>>("connectionId", "payload"),
             update_connection);
  table.bind("db_client_delete_connection", ipc::reads<Id>("connectionId"), delete_connection);
  table.bind("db_client_test_connection", ipc::reads<ProbePayload>("payload"),
             test_connection);
  table.bind("db_client_has_connection_credential", ipc::reads<Id>("connectionId"),
             has_connection_credential);
  table.bind("db_client_set_connection_credential",
             ipc::reads<Id, std::string>("connectionId", "password"), set_connection_credential);
  table.bind("db_client_clear_connection_credential", ipc::reads<Id>("connectionId"),
             clear_connection_credential);
  table.bind(
      "db_client_run_query",
      ipc::reads<Id, std::optional<std::string>, std::string>("connectionId", "dbName", "sqlText"),
      run_query);
  table.bind("db_client_get_databases", ipc::reads<Id>("connectionId"), get_databases);
  table.bind("db_client_get_tables", ipc::reads<Id, std::string>("connectionId", "dbName"),
             get_tables);
  table.bind("db_client_get_db_objects", ipc::reads<Id, std::string>("connectionId", "dbName"),
             get_db_objects);
  table.bind("db_client_get_table_columns",
             ipc::reads<Id, std::string, std::string, std::optional<std::string>>(
                 "connectionId", "dbName", "tableName", "schema"),
             get_table_columns);
  table.bind(
      "db_client_get_table_preview",
      ipc::reads<Id, std::string, std::string, std::optional<Id>, std::optional<std::string>>(
          "connectionId", "dbName", "tableName", "limit", "schema"),
      get_table_preview);
  table.bind("db_client_list_query_history",
             ipc::reads<Id, std::optional<Id>>("connectionId", "limit"),
             list_query_history_command);
  table.bind("db_client_clear_query_history", ipc::reads<Id>("connectionId"),
             clear_query_history_command);
  table.bind("db_client_list_saved_queries", ipc::reads<Id, std::string>("connectionId", "dbName"),
             list_saved_queries_command);
  table.bind("db_client_save_query",
             ipc::reads<Id, std::string, std::string, std::string>("connectionId", "dbName", "name",
                                                                   "sqlText"),
             save_query_command);
  table.bind("db_client_delete_saved_query", ipc::reads<Id>("id"), delete_saved_query_command);
  table.bind("db_client_list_db_users", ipc::reads<Id>("connectionId"), list_db_users_command);
  table.bind("db_client_create_db_user",
             ipc::reads<Id, std::string, std::optional<std::string>, bool>(
                 "connectionId", "username", "password", "isAdmin"),
             create_db_user_command);
  table.bind("db_client_update_db_user",
             ipc::reads<Id, std::string, std::optional<std::string>, bool>("userId", "username",
                                                                           "password", "isAdmin"),
             update_db_user_command);
  table.bind("db_client_delete_db_user", ipc::reads<Id>("userId"), delete_db_user_command);
  register_db_client_transfer_commands(table);
}

}  // namespace halcyra::db_client
