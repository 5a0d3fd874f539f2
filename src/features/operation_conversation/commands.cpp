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

Json create_operation_conversation(Call& call) {
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  auto conversation_id = call.args.get<std::optional<std::string>>("conversationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(insert_operation_conversation_file(c, project_id, conversation_id));
  });
}

// The two status commands differ only in the key that names the operation.
ipc::Handler status_update(const char* id_key) {
  return [id_key](Call& call) {
    auto operation_id = call.args.get<std::string>(id_key);
    auto status = call.args.get<std::string>("status");
    return db::run_database_job(call.app, [=](db::Connection& c) {
      update_operation_conversation_file_status(c, status, operation_id);
      return app::write_success_error_reply(app::ErrorReply::ok());
    });
  };
}

Json get_operation_conversation_file(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  auto conversation_id = call.args.get<std::string>("conversationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_operation_conversation_file_by_project_and_conversation(
        c, project_id, conversation_id));
  });
}

Json get_operation_conversation_file_by_id(Call& call) {
  auto operation_id = call.args.get<std::string>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_operation_conversation_file_by_id(c, operation_id));
  });
}

Json get_operation_conversation_files_by_conversation_id(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_operation_conversation_files_by_conversation(c, conversation_id));
  });
}

Json get_operation_conversation_files_by_project_id(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_operation_conversation_files_by_project(c, project_id));
  });
}

Json get_all_operation_conversation_files(Call& call) {
  return db::run_database_job(call.app, [](db::Connection& c) {
    return json::encode(select_all_operation_conversation_files(c));
  });
}

Json delete_operation_conversation_file(Call& call) {
  auto operation_id = call.args.get<std::string>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_operation_conversation_file_by_id(c, operation_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json delete_operation_conversation_files_by_project_conversation_and_operation(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  auto conversation_id = call.args.get<std::string>("conversationId");
  auto operation_id = call.args.get<std::string>("operationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(delete_operation_conversation_files_from_operation(
        c, project_id, conversation_id, operation_id));
  });
}

}  // namespace

void register_operation_conversation_commands(ipc::CommandTable& table) {
  table.bind("create_operation_conversation", create_operation_conversation);
  table.bind("update_operation_conversation_status", status_update("operationId"));
  table.bind("update_operation_conversation_file_status_by_id", status_update("id"));
  table.bind("get_operation_conversation_file", get_operation_conversation_file);
  table.bind("get_operation_conversation_file_by_id", get_operation_conversation_file_by_id);
  table.bind("get_operation_conversation_files_by_conversation_id",
             get_operation_conversation_files_by_conversation_id);
  table.bind("get_operation_conversation_files_by_project_id",
             get_operation_conversation_files_by_project_id);
  table.bind("get_all_operation_conversation_files", get_all_operation_conversation_files);
  table.bind("delete_operation_conversation_file", delete_operation_conversation_file);
  table.bind("delete_operation_conversation_files_by_project_conversation_and_operation",
             delete_operation_conversation_files_by_project_conversation_and_operation);
}

}  // namespace halcyra::operation_conversation
