#include "features/db_client/transfer_commands.hpp"

#include "features/db_client/reply.hpp"
#include "features/db_client/transfer.hpp"
#include "ipc/invoke.hpp"

namespace halcyra::db_client {

namespace {

using Id = std::int64_t;

// Runs work(app, context) as blocking work inside the reply frame; work bound to its caller
// (every job that reaches a user's database: dumps, backups, scripts, restores) stops when the
// caller is gone (DbClientContext::caller_gone), its statement ended at the server.
template <class F>
json::Json run_transfer(ipc::Call& call, F work, bool bound_to_caller = false) {
  app::App& app = call.app;
  DbClientContext context{DbSecretStore::of(app), DbCredentialState::of(app),
                          bound_to_caller ? ipc::caller_gone(call) : std::stop_token{}};
  return run_db_client_blocking(
      app, [&app, context, work = std::move(work)]() mutable { return work(app, context); });
}

json::Json dump_database(ipc::Call& call, Id id, const std::string& db_name,
                         const std::string& output_dir, const std::string& mode) {
  return run_transfer(
      call,
      [=](app::App& app, DbClientContext& context) {
        return dump_database_work(app, context, id, db_name, output_dir, mode);
      },
      true);
}

json::Json create_backup(ipc::Call& call, Id id, const std::string& db_name,
                         const std::string& backup_name, const std::string& output_dir,
                         const std::string& comment) {
  return run_transfer(
      call,
      [=](app::App& app, DbClientContext& context) {
        return create_backup_work(app, context, id, db_name, backup_name, output_dir, comment);
      },
      true);
}

json::Json list_backups(ipc::Call& call, Id id, const std::string& db_name) {
  return run_transfer(call, [=](app::App&, DbClientContext&) {
    return list_backup_records(id, db_name);
  });
}

json::Json delete_backup(ipc::Call& call, Id id) {
  return run_transfer(call,
                      [=](app::App&, DbClientContext&) { return delete_backup_record(id); });
}

json::Json get_default_backup_dir(ipc::Call& call) {
  return db_client_ok_reply(default_backup_dir(call.app));
}

json::Json execute_sql_file(ipc::Call& call, Id id, const std::string& db_name,
                            const std::string& file_path) {
  return run_transfer(
      call,
      [=](app::App& app, DbClientContext& context) {
        return execute_sql_file_work(app, context, id, db_name, file_path);
      },
      true);
}

json::Json restore_backup(ipc::Call& call, Id id) {
  return run_transfer(
      call,
      [=](app::App& app, DbClientContext& context) {
        return restore_backup_work(app, context, id);
      },
      true);
}

}  // namespace

void register_db_client_transfer_commands(ipc::CommandTable& table) {
  table.bind("db_client_dump_database",
             ipc::reads<Id, std::string, ipc::Path, std::string>("connectionId", "dbName",
                                                                 "outputDir", "mode"),
             dump_database);
  table.bind("db_client_create_backup",
             ipc::reads<Id, std::string, std::string, ipc::Path, std::string>(
                 "connectionId", "dbName", "backupName", "outputDir", "comment"),
             create_backup);
  table.bind("db_client_list_backups", ipc::reads<Id, std::string>("connectionId", "dbName"),
             list_backups);
  table.bind("db_client_delete_backup", ipc::reads<Id>("backupId"), delete_backup);
  table.bind("db_client_get_default_backup_dir", ipc::reads<>(), get_default_backup_dir);
  table.bind("db_client_execute_sql_file",
             ipc::reads<Id, std::string, ipc::Path>("connectionId", "dbName", "filePath"),
             execute_sql_file);
  table.bind("db_client_restore_backup", ipc::reads<Id>("backupId"), restore_backup);
}

}  // namespace halcyra::db_client
