#include "features/planner_tab/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/envelopes.hpp"
#include "db/job.hpp"
#include "features/planner_tab/store.hpp"
#include "features/requirement/replies.hpp"
#include "util/text.hpp"

namespace halcyra::planner_tab {

namespace {

using ipc::Call;
using json::Json;
using requirement::DataReply;

Json get_planner_tabs_command(Call& call, std::optional<std::string> project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(DataReply{true, json::raw_json(list_planner_tabs_json(c, project_id))});
  });
}

Json create_planner_tab_command(Call& call, std::string name, std::optional<std::string> project_id,
                                std::optional<std::int64_t> sort_order) {
  std::string trimmed(util::trim_unicode(name));
  if (trimmed.empty())
    return app::write_success_error_reply(app::ErrorReply::fail("Tab名称不能为空"));
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(DataReply{
        true, json::encode(create_planner_tab(c, trimmed, project_id, sort_order.value_or(0)))});
  });
}

Json update_planner_tab_command(Call& call, std::int64_t id, std::optional<std::string> name,
                                std::optional<std::int64_t> sort_order) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(DataReply{true, json::encode(update_planner_tab(c, id, name, sort_order))});
  });
}

Json delete_planner_tab_command(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_planner_tab(c, id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

}  // namespace

void register_planner_tab_commands(ipc::CommandTable& table) {
  table.bind("get_planner_tabs", ipc::reads<std::optional<std::string>>("projectId"),
             get_planner_tabs_command);
  table.bind("create_planner_tab",
             ipc::reads<std::string, std::optional<std::string>, std::optional<std::int64_t>>(
                 "name", "projectId", "sortOrder"),
             create_planner_tab_command);
  table.bind("update_planner_tab",
             ipc::reads<std::int64_t, std::optional<std::string>, std::optional<std::int64_t>>(
                 "id", "name", "sortOrder"),
             update_planner_tab_command);
  table.bind("delete_planner_tab", ipc::reads<std::int64_t>("id"), delete_planner_tab_command);
}

}  // namespace halcyra::planner_tab
