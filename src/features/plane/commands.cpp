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

Json plane_save_command(Call& call) {
  auto given_project_id = call.args.get<std::string>("projectId");
  auto kind = call.args.get<std::string>("kind");
  auto id = call.args.get<std::optional<std::int64_t>>("id");
  auto fields = call.args.get<Json>("fields");
  std::string project_id = checked_project_id(given_project_id);
  check_pm_kind(kind);
  return db::run_database_job(call.app, [&](db::Connection& c) {
    return json::encode(
        DataReply{true, json::encode(save_pm_record(c, project_id, kind, id, fields))});
  });
}

Json plane_ensure_command(Call& call) {
  auto given_project_id = call.args.get<std::string>("projectId");
  auto project_name = call.args.get<std::optional<std::string>>("projectName").value_or("");
  std::string project_id = checked_project_id(given_project_id);
  return db::run_database_job(call.app, [&](db::Connection& c) {
    return json::encode(DataReply{true, json::encode(ensure_pm_plan(c, project_id, project_name))});
  });
}

Json plane_list_command(Call& call) {
  auto given_project_id = call.args.get<std::string>("projectId");
  auto kind = call.args.get<std::string>("kind");
  auto archived = call.args.get<std::optional<bool>>("archived").value_or(false);
  std::string project_id = checked_project_id(given_project_id);
  if (kind != "*") check_pm_kind(kind);
  return db::run_database_job(call.app, [&](db::Connection& c) {
    return json::encode(
        DataReply{true, json::raw_json(list_pm_records_json(c, project_id, kind, archived))});
  });
}

Json plane_remove_command(Call& call) {
  auto id = call.args.get<std::int64_t>("id");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    remove_pm_record(c, id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

}  // namespace

void register_plane_commands(ipc::CommandTable& table) {
  table.bind("plane_save", plane_save_command);
  table.bind("plane_ensure", plane_ensure_command);
  table.bind("plane_list", plane_list_command);
  table.bind("plane_remove", plane_remove_command);
}

}  // namespace halcyra::plane
