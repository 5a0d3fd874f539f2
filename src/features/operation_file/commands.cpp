#include "features/operation_file/commands.hpp"

#include <array>
#include <cstddef>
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

using Text = std::optional<std::string>;

Json create_operation_file_command(Call& call, Text operation_id, Text project_id,
                                   Text conversation_id, std::string file_path,
                                   Text file_content) {
  NewOperationFile file{std::move(operation_id), std::move(project_id),
                        std::move(conversation_id), std::move(file_path),
                        std::move(file_content)};
  return db::run_database_job(call.app, [file = std::move(file)](db::Connection& c) {
    return Json{{"success", true}, {"operation_id", create_operation_file(c, file)}};
  });
}

// A list command: the rows whose columns equal the declared arguments, one column per
// argument in the order declared, sorted by order.
template <std::size_t N>
auto list_command(std::array<const char*, N> columns, const char* order) {
  return [columns, order](Call& call, auto... values) {
    static_assert(sizeof...(values) == N, "one column per declared argument");
    OperationFileQuery query{{}, order};
    std::size_t column = 0;
    (query.equal.emplace_back(columns[column++], std::string(std::move(values))), ...);
    return db::run_database_job(call.app, [query = std::move(query)](db::Connection& c) {
      return json::encode(list_operation_files(c, query));
    });
  };
}

Json get_operation_file_by_id(Call& call, std::int64_t id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(operation_file_by_id(c, id)); });
}

Json get_operation_files_stats(Call& call, const std::string& operation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(operation_file_stats(c, operation_id));
  });
}

// update_operation_file_status and update_operation_file_status_only differ only in the key
// that carries the row id.
Json update_operation_file_status_command(Call& call, std::int64_t id,
                                          const std::string& status) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_operation_file_status(c, id, status);
    return Json{{"success", true}};
  });
}

Json update_operation_files_status_by_operation_id_command(Call& call,
                                                          const std::string& operation_id,
                                                          const std::string& status) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{
        {"success", true},
        {"changes", update_operation_files_status_by_operation_id(c, operation_id, status)}};
  });
}

Json delete_operation_file_command(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_operation_file(c, id);
    return Json{{"success", true}};
  });
}

Json delete_operation_files_by_operation_id_command(Call& call,
                                                   const std::string& operation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true},
                {"changes", delete_operation_files_by_operation_id(c, operation_id)}};
  });
}

Json delete_operation_files_by_project_and_conversation_command(
    Call& call, const std::string& project_id, const std::string& conversation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true},
                {"changes", delete_operation_files_by_project_and_conversation(c, project_id,
                                                                               conversation_id)}};
  });
}

Json delete_operation_files_by_project_conversation_and_operation(
    Call& call, const std::string& project_id, const std::string& conversation_id,
    const std::string& operation_id) {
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
  using S = std::string;
  table.bind("create_operation_file",
             ipc::reads<Text, Text, Text, ipc::Path, Text>(
                 "operationId", "projectId", "conversationId", "filePath", "fileContent"),
             create_operation_file_command);
  table.bind("list_operation_files", ipc::reads<S>("conversationId"),
             list_command<1>({"conversation_id"}, kNewestFirst));
  table.bind("get_operation_file_by_id", ipc::reads<std::int64_t>("id"), get_operation_file_by_id);
  table.bind("get_operation_files_by_file_path", ipc::reads<ipc::Path>("filePath"),
             list_command<1>({"file_path"}, kNewestFirst));
  table.bind("get_operation_files_by_status", ipc::reads<S>("status"),
             list_command<1>({"status"}, kNewestFirst));
  table.bind("get_operation_files_by_operation_id_and_status",
             ipc::reads<S, S>("operationId", "status"),
             list_command<2>({"operation_id", "status"}, kOldestFirst));
  table.bind("get_operation_files_by_project_and_conversation",
             ipc::reads<S, S>("projectId", "conversationId"),
             list_command<2>({"project_id", "conversation_id"}, kOldestFirst));
  table.bind("get_operation_files_by_project_conversation_and_status",
             ipc::reads<S, S, S>("projectId", "conversationId", "status"),
             list_command<3>({"project_id", "conversation_id", "status"}, kOldestFirst));
  table.bind("get_operation_files_stats", ipc::reads<S>("operationId"), get_operation_files_stats);
  table.bind("update_operation_file_status",
             ipc::reads<std::int64_t, S>("operationFileId", "status"),
             update_operation_file_status_command);
  table.bind("update_operation_file_status_only", ipc::reads<std::int64_t, S>("id", "status"),
             update_operation_file_status_command);
  table.bind("update_operation_files_status_by_operation_id",
             ipc::reads<S, S>("operationId", "status"),
             update_operation_files_status_by_operation_id_command);
  table.bind("delete_operation_file", ipc::reads<std::int64_t>("id"),
             delete_operation_file_command);
  table.bind("delete_operation_files_by_operation_id", ipc::reads<S>("operationId"),
             delete_operation_files_by_operation_id_command);
  table.bind("delete_operation_files_by_project_and_conversation",
             ipc::reads<S, S>("projectId", "conversationId"),
             delete_operation_files_by_project_and_conversation_command);
  table.bind("delete_operation_files_by_project_conversation_and_operation",
             ipc::reads<S, S, S>("projectId", "conversationId", "operationId"),
             delete_operation_files_by_project_conversation_and_operation);
}

}  // namespace halcyra::operation_file
