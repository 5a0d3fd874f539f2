#include "features/file_history/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "features/file_history/file_history_store.hpp"
#include "db/job.hpp"

namespace halcyra::file_history {

namespace {

using ipc::Call;
using json::Json;

constexpr std::int64_t kDefaultListLimit = 2;
constexpr std::int64_t kDefaultKeepCount = 10;

Json success() {
  return Json{{"success", true}};
}

Json get_file_history_command(Call& call, std::int64_t file_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(file_history(c, file_id)); });
}

Json get_latest_file_content(Call& call, std::int64_t file_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(latest_content(c, file_id)); });
}

Json get_history_by_id(Call& call, std::int64_t history_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"historyItem", json::encode(history_by_id(c, history_id))}};
  });
}

Json get_file_history_list(Call& call, std::int64_t file_id,
                           std::optional<std::int64_t> given_limit) {
  auto limit = given_limit.value_or(kDefaultListLimit);
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"history", json::encode(file_history_list(c, file_id, limit))}};
  });
}

// get_file_history_count and get_history_count are one command under two names.
Json get_history_count(Call& call, std::int64_t file_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"count", history_count(c, file_id)}};
  });
}

Json create_file_history_command(Call& call, std::int64_t file_id, const std::string& content,
                                 const std::optional<std::string>& project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true},
                {"historyId", create_file_history(c, file_id, content, project_id)}};
  });
}

Json update_file_content_command(Call& call, std::int64_t file_id, const std::string& new_content) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return update_file_content(c, file_id, new_content); });
}

Json restore_file_to_history_command(Call& call, std::int64_t file_id, std::int64_t history_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    restore_file_to_history(c, file_id, history_id);
    return success();
  });
}

Json restore_to_second_last_history_command(Call& call, std::int64_t file_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    restore_to_second_last_history(c, file_id);
    return success();
  });
}

// delete_history and delete_history_by_id are one command under two names.
Json delete_history_command(Call& call, std::int64_t history_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_history(c, history_id);
    return success();
  });
}

Json delete_all_history_by_file_id_command(Call& call, std::int64_t file_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_all_history_by_file_id(c, file_id);
    return success();
  });
}

Json get_second_last_history(Call& call, std::int64_t file_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"history", json::encode(second_last_history(c, file_id))}};
  });
}

Json cleanup_file_history_command(Call& call, std::int64_t file_id,
                                  std::optional<std::int64_t> keep_count) {
  auto keep = keep_count.value_or(kDefaultKeepCount);
  return db::run_database_job(call.app, [=](db::Connection& c) {
    cleanup_file_history(c, file_id, keep);
    return success();
  });
}

}  // namespace

void register_file_history_commands(ipc::CommandTable& table) {
  table.bind("get_file_history", ipc::reads<std::int64_t>("fileId"), get_file_history_command);
  table.bind("get_latest_file_content", ipc::reads<std::int64_t>("fileId"),
             get_latest_file_content);
  table.bind("get_history_by_id", ipc::reads<std::int64_t>("historyId"), get_history_by_id);
  table.bind("get_file_history_list",
             ipc::reads<std::int64_t, std::optional<std::int64_t>>("fileId", "limit"),
             get_file_history_list);
  table.bind("get_file_history_count", ipc::reads<std::int64_t>("fileId"), get_history_count);
  table.bind("get_history_count", ipc::reads<std::int64_t>("fileId"), get_history_count);
  table.bind("create_file_history",
             ipc::reads<std::int64_t, std::string, std::optional<std::string>>("fileId", "content",
                                                                               "projectId"),
             create_file_history_command);
  table.bind("update_file_content", ipc::reads<std::int64_t, std::string>("fileId", "newContent"),
             update_file_content_command);
  table.bind("restore_file_to_history",
             ipc::reads<std::int64_t, std::int64_t>("fileId", "historyId"),
             restore_file_to_history_command);
  table.bind("restore_to_second_last_history", ipc::reads<std::int64_t>("fileId"),
             restore_to_second_last_history_command);
  table.bind("delete_history", ipc::reads<std::int64_t>("historyId"), delete_history_command);
  table.bind("delete_history_by_id", ipc::reads<std::int64_t>("historyId"), delete_history_command);
  table.bind("delete_all_history_by_file_id", ipc::reads<std::int64_t>("fileId"),
             delete_all_history_by_file_id_command);
  table.bind("get_second_last_history", ipc::reads<std::int64_t>("fileId"),
             get_second_last_history);
  table.bind("cleanup_file_history",
             ipc::reads<std::int64_t, std::optional<std::int64_t>>("fileId", "keepCount"),
             cleanup_file_history_command);
}

}  // namespace halcyra::file_history
