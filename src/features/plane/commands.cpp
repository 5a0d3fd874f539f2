#include "features/plane/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/envelopes.hpp"
#include "app/errors.hpp"
#include "db/job.hpp"
#include "features/plane/save.hpp"
#include "features/plane/store.hpp"
#include "features/requirement/replies.hpp"
#include "util/text.hpp"

namespace halcyra::plane {

namespace {

using ipc::Call;
using json::Json;
using requirement::DataReply;

// The project id without its surrounding white space; none left is refused.
std::string checked_project_id(const std::string& given) {
  std::string trimmed(util::trim_unicode(given));
  if (trimmed.empty()) throw app::CommandError("project_id 不能为空");
  return trimmed;
}

Json plane_save_command(Call& call, std::string given_project_id, std::string kind,
                        std::optional<std::int64_t> id, json::Form<PmFields> fields) {
  std::string project_id = checked_project_id(given_project_id);
  check_pm_kind(kind);
  return db::run_database_job(call.app, [&](db::Connection& c) {
    return json::encode(
        DataReply{true, json::encode(save_pm_record(c, project_id, kind, id, fields.value))});
  });
}

Json plane_ensure_command(Call& call, const std::string& given_project_id,
                          std::optional<std::string> given_name) {
  std::string project_name = given_name.value_or("");
  std::string project_id = checked_project_id(given_project_id);
  return db::run_database_job(call.app, [&](db::Connection& c) {
    return json::encode(DataReply{true, json::encode(ensure_pm_plan(c, project_id, project_name))});
  });
}

Json plane_list_command(Call& call, const std::string& given_project_id, std::string kind,
                        std::optional<bool> given_archived) {
  bool archived = given_archived.value_or(false);
  std::string project_id = checked_project_id(given_project_id);
  if (kind != "*") check_pm_kind(kind);
  return db::run_database_job(call.app, [&](db::Connection& c) {
    return json::encode(
        DataReply{true, json::raw_json(list_pm_records_json(c, project_id, kind, archived))});
  });
}

Json plane_remove_command(Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    remove_pm_record(c, id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

}  // namespace

void register_plane_commands(ipc::CommandTable& table) {
  table.bind("plane_save",
             ipc::reads<std::string, std::string, std::optional<std::int64_t>,
                        json::Form<PmFields>>("projectId", "kind", "id", "fields"),
             plane_save_command);
  table.bind("plane_ensure",
             ipc::reads<std::string, std::optional<std::string>>("projectId", "projectName"),
             plane_ensure_command);
  table.bind(
      "plane_list",
      ipc::reads<std::string, std::string, std::optional<bool>>("projectId", "kind", "archived"),
      plane_list_command);
  table.bind("plane_remove", ipc::reads<std::int64_t>("id"), plane_remove_command);
}

}  // namespace halcyra::plane
