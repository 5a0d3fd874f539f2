#include "features/operation_file/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/operation_file/operation_file_store.hpp"
#include "db/job.hpp"

namespace halcyra::operation_file {

namespace {

using ipc::Call;
using json::Json;

Json create_operation_file_command(Call& call) {
  NewOperationFile file;
  file.operation_id = call.args.get<std::optional<std::string>>("operationId");
  file.project_id = call.args.get<std::optional<std::string>>("projectId");
  file.conversation_id = call.args.get<std::optional<std::string>>("conversationId");
  file.file_path = call.args.get<std::string>("filePath");
  file.file_content = call.args.get<std::optional<std::string>>("fileContent");
  return db::run_database_job(call.app, [file = std::move(file)](db::Connection& c) {
    return Json{{"success", true}, {"operation_id", create_operation_file(c, file)}};
  });
}

struct ListKey {
  const char* argument;
  const char* column;
};

// A list command: the rows whose columns equal the arguments, in the order given.
ipc::Handler list_command(std::vector<ListKey> keys, const char* order) {
  return [keys = std::move(keys), order](Call& call) {
    OperationFileQuery query{{}, order};
    for (const ListKey& key : keys)
      query.equal.emplace_back(key.column, call.args.get<std::string>(key.argument));
    return db::run_database_job(call.app, [query = std::move(query)](db::Connection& c) {
      return json::encode(list_operation_files(c, query));
    });
  };
}

Json get_operation_file_by_id(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(operation_file_by_id(c, id)); });
}

Json get_operation_files_stats(Call& call) {
  auto operation_id = call.args.get<std::string>("operationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(operation_file_stats(c, operation_id));
  });
}

// update_operation_file_status and update_operation_file_status_only differ only in the key
// that carries the row id.
ipc::Handler status_command(const char* id_key) {
  return [id_key](Call& call) {
    auto id = call.args.get<std::int64_t>(id_key);
    auto status = call.args.get<std::string>("status");
    return db::run_database_job(call.app, [=](db::Connection& c) {
      update_operation_file_status(c, id, status);
      return Json{{"success", true}};
    });
  };
}

Json update_operation_files_status_by_operation_id_command(Call& call) {
  auto operation_id = call.args.get<std::string>("operationId");
  auto status = call.args.get<std::string>("status");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{
        {"success", true},
        {"changes", update_operation_files_status_by_operation_id(c, operation_id, status)}};
  });
}

Json delete_operation_file_command(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_operation_file(c, id);
    return Json{{"success", true}};
  });
}

Json delete_operation_files_by_operation_id_command(Call& call) {
  auto operation_id = call.args.get<std::string>("operationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true},
                {"changes", delete_operation_files_by_operation_id(c, operation_id)}};
  });
}

Json delete_operation_files_by_project_and_conversation_command(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  auto conversation_id = call.args.get<std::string>("conversationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true},
                {"changes", delete_operation_files_by_project_and_conversation(c, project_id,
                                                                               conversation_id)}};
  });
}

Json delete_operation_files_by_project_conversation_and_operation(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  auto conversation_id = call.args.get<std::string>("conversationId");
  auto operation_id = call.args.get<std::string>("operationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true},
                {"deletedCount", delete_operation_files_from_operation(
                                     c, project_id, conversation_id, operation_id)}};
  });
}

}  // namespace

void register_operation_file_commands(ipc::CommandTable& table) {
  constexpr const char* kNewestFirst = "created_at DESC";
  constexpr const char* kOldestFirst = "created_at ASC";
  table.bind("create_operation_file", create_operation_file_command);
  table.bind("list_operation_files",
             list_command({{"conversationId", "conversation_id"}}, kNewestFirst));
  table.bind("get_operation_file_by_id", get_operation_file_by_id);
  table.bind("get_operation_files_by_file_path",
             list_command({{"filePath", "file_path"}}, kNewestFirst));
  table.bind("get_operation_files_by_status", list_command({{"status", "status"}}, kNewestFirst));
  table.bind("get_operation_files_by_operation_id_and_status",
             list_command({{"operationId", "operation_id"}, {"status", "status"}}, kOldestFirst));
  table.bind("get_operation_files_by_project_and_conversation",
             list_command({{"projectId", "project_id"}, {"conversationId", "conversation_id"}},
                          kOldestFirst));
  table.bind("get_operation_files_by_project_conversation_and_status",
             list_command({{"projectId", "project_id"},
                           {"conversationId", "conversation_id"},
                           {"status", "status"}},
                          kOldestFirst));
  table.bind("get_operation_files_stats", get_operation_files_stats);
  table.bind("update_operation_file_status", status_command("operationFileId"));
  table.bind("update_operation_file_status_only", status_command("id"));
  table.bind("update_operation_files_status_by_operation_id",
             update_operation_files_status_by_operation_id_command);
  table.bind("delete_operation_file", delete_operation_file_command);
  table.bind("delete_operation_files_by_operation_id",
             delete_operation_files_by_operation_id_command);
  table.bind("delete_operation_files_by_project_and_conversation",
             delete_operation_files_by_project_and_conversation_command);
  table.bind("delete_operation_files_by_project_conversation_and_operation",
             delete_operation_files_by_project_conversation_and_operation);
}

}  // namespace halcyra::operation_file
