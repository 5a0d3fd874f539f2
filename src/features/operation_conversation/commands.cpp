#include "features/operation_conversation/commands.hpp"

#include <optional>
#include <string>

#include "app/envelopes.hpp"
#include "features/operation_conversation/operation_conversation_store.hpp"
#include "db/job.hpp"

namespace halcyra::operation_conversation {

namespace {

using ipc::Call;
using json::Json;

Json create_operation_conversation(Call& call, std::optional<std::string> project_id,
                                   std::optional<std::string> conversation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(insert_operation_conversation_file(c, project_id, conversation_id));
  });
}

// The two status commands differ only in the key that names the operation.
Json update_status(Call& call, std::string operation_id, std::string status) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_operation_conversation_file_status(c, status, operation_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json get_operation_conversation_file(Call& call, std::string project_id,
                                     std::string conversation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_operation_conversation_file_by_project_and_conversation(
        c, project_id, conversation_id));
  });
}

Json get_operation_conversation_file_by_id(Call& call, std::string operation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_operation_conversation_file_by_id(c, operation_id));
  });
}

Json get_operation_conversation_files_by_conversation_id(Call& call, std::string conversation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_operation_conversation_files_by_conversation(c, conversation_id));
  });
}

Json get_operation_conversation_files_by_project_id(Call& call, std::string project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_operation_conversation_files_by_project(c, project_id));
  });
}

Json get_all_operation_conversation_files(Call& call) {
  return db::run_database_job(call.app, [](db::Connection& c) {
    return json::encode(select_all_operation_conversation_files(c));
  });
}

Json delete_operation_conversation_file(Call& call, std::string operation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_operation_conversation_file_by_id(c, operation_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json delete_operation_conversation_files_by_project_conversation_and_operation(
    Call& call, std::string project_id, std::string conversation_id, std::string operation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(delete_operation_conversation_files_from_operation(
        c, project_id, conversation_id, operation_id));
  });
}

}  // namespace

void register_operation_conversation_commands(ipc::CommandTable& table) {
  using Id = std::string;
  using Maybe = std::optional<std::string>;
  table.bind("create_operation_conversation",
             ipc::reads<Maybe, Maybe>("projectId", "conversationId"),
             create_operation_conversation);
  table.bind("update_operation_conversation_status",
             ipc::reads<Id, std::string>("operationId", "status"), update_status);
  table.bind("update_operation_conversation_file_status_by_id",
             ipc::reads<Id, std::string>("id", "status"), update_status);
  table.bind("get_operation_conversation_file", ipc::reads<Id, Id>("projectId", "conversationId"),
             get_operation_conversation_file);
  table.bind("get_operation_conversation_file_by_id", ipc::reads<Id>("id"),
             get_operation_conversation_file_by_id);
  table.bind("get_operation_conversation_files_by_conversation_id",
             ipc::reads<Id>("conversationId"), get_operation_conversation_files_by_conversation_id);
  table.bind("get_operation_conversation_files_by_project_id", ipc::reads<Id>("projectId"),
             get_operation_conversation_files_by_project_id);
  table.bind("get_all_operation_conversation_files", ipc::reads<>(),
             get_all_operation_conversation_files);
  table.bind("delete_operation_conversation_file", ipc::reads<Id>("id"),
             delete_operation_conversation_file);
  table.bind("delete_operation_conversation_files_by_project_conversation_and_operation",
             ipc::reads<Id, Id, Id>("projectId", "conversationId", "operationId"),
             delete_operation_conversation_files_by_project_conversation_and_operation);
}

}  // namespace halcyra::operation_conversation
